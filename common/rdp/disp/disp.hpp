// Display-control dynamic channel (MS-RDPEDISP): DISPLAYCONTROL_CAPS_PDU from the server and
// DISPLAYCONTROL_MONITOR_LAYOUT_PDU from the client, both behind an 8-byte header.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"

namespace rdp::disp {

inline constexpr std::string_view kChannelName = "Microsoft::Windows::RDS::DisplayControl";
inline constexpr std::uint32_t DISPLAYCONTROL_PDU_TYPE_MONITOR_LAYOUT = 0x00000002;
inline constexpr std::uint32_t DISPLAYCONTROL_PDU_TYPE_CAPS = 0x00000005;
inline constexpr std::uint32_t DISPLAYCONTROL_MONITOR_PRIMARY = 0x00000001;
// The most monitors a layout may carry; larger counts are refused rather than allocated.
inline constexpr std::uint32_t kMaxMonitors = 16;

struct CapsPdu {
  std::uint32_t max_num_monitors = 1;
  std::uint32_t max_monitor_area_factor_a = 3840;
  std::uint32_t max_monitor_area_factor_b = 2400;
};

struct MonitorLayoutEntry {
  std::uint32_t flags = 0;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t physical_width = 0;
  std::uint32_t physical_height = 0;
  std::uint32_t orientation = 0;
  std::uint32_t desktop_scale_factor = 0;
  std::uint32_t device_scale_factor = 0;
  bool is_primary() const { return flags & DISPLAYCONTROL_MONITOR_PRIMARY; }
};

struct MonitorLayoutPdu {
  std::vector<MonitorLayoutEntry> monitors;
};

base::Bytes encode_caps(const CapsPdu& caps);
base::Result<CapsPdu> decode_caps(base::ByteView pdu);
base::Bytes encode_monitor_layout(const MonitorLayoutPdu& layout);
base::Result<MonitorLayoutPdu> decode_monitor_layout(base::ByteView pdu);

}  // namespace rdp::disp
