#include "common/rdp/disp/disp.hpp"

#include "common/rdp/core/pdu_error.hpp"

namespace rdp::disp {
namespace {

constexpr std::uint32_t kMonitorSize = 40;

// Reads the header and checks the type and that Length covers what it claims.
base::Result<base::ByteReader> open(base::ByteView pdu, std::uint32_t type, std::string_view what) {
  base::ByteReader r(pdu, what);
  std::uint32_t t = r.u32le("Type");
  std::uint32_t len = r.u32le("Length");
  if (!r.ok()) return r.error();
  if (t != type) return invalid_field(what, "Type", fmt::format("unexpected type {}", t));
  if (len < 8 || len > pdu.size()) return invalid_field(what, "Length", fmt::format("invalid length {}", len));
  return base::ByteReader(pdu.subspan(8, len - 8), what);
}

}  // namespace

base::Bytes encode_caps(const CapsPdu& caps) {
  base::ByteWriter w;
  w.u32le(DISPLAYCONTROL_PDU_TYPE_CAPS);
  w.u32le(20);
  w.u32le(caps.max_num_monitors);
  w.u32le(caps.max_monitor_area_factor_a);
  w.u32le(caps.max_monitor_area_factor_b);
  return w.take();
}

base::Result<CapsPdu> decode_caps(base::ByteView pdu) {
  auto r = KX_TRY(open(pdu, DISPLAYCONTROL_PDU_TYPE_CAPS, "DISPLAYCONTROL_CAPS_PDU"));
  CapsPdu c;
  c.max_num_monitors = r.u32le("MaxNumMonitors");
  c.max_monitor_area_factor_a = r.u32le("MaxMonitorAreaFactorA");
  c.max_monitor_area_factor_b = r.u32le("MaxMonitorAreaFactorB");
  KX_TRY(r.status());
  return c;
}

base::Bytes encode_monitor_layout(const MonitorLayoutPdu& layout) {
  base::ByteWriter w;
  w.u32le(DISPLAYCONTROL_PDU_TYPE_MONITOR_LAYOUT);
  w.u32le(static_cast<std::uint32_t>(16 + kMonitorSize * layout.monitors.size()));
  w.u32le(kMonitorSize);
  w.u32le(static_cast<std::uint32_t>(layout.monitors.size()));
  for (auto& m : layout.monitors) {
    w.u32le(m.flags);
    w.i32le(m.left);
    w.i32le(m.top);
    w.u32le(m.width);
    w.u32le(m.height);
    w.u32le(m.physical_width);
    w.u32le(m.physical_height);
    w.u32le(m.orientation);
    w.u32le(m.desktop_scale_factor);
    w.u32le(m.device_scale_factor);
  }
  return w.take();
}

base::Result<MonitorLayoutPdu> decode_monitor_layout(base::ByteView pdu) {
  constexpr std::string_view what = "DISPLAYCONTROL_MONITOR_LAYOUT_PDU";
  auto r = KX_TRY(open(pdu, DISPLAYCONTROL_PDU_TYPE_MONITOR_LAYOUT, what));
  std::uint32_t size = r.u32le("MonitorLayoutSize");
  std::uint32_t count = r.u32le("NumMonitors");
  KX_TRY(r.status());
  if (size != kMonitorSize) return invalid_field(what, "MonitorLayoutSize", fmt::format("invalid size {}", size));
  if (count > kMaxMonitors) return invalid_field(what, "NumMonitors", fmt::format("too many monitors ({})", count));
  MonitorLayoutPdu out;
  out.monitors.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    MonitorLayoutEntry m;
    m.flags = r.u32le("Flags");
    m.left = r.i32le("Left");
    m.top = r.i32le("Top");
    m.width = r.u32le("Width");
    m.height = r.u32le("Height");
    m.physical_width = r.u32le("PhysicalWidth");
    m.physical_height = r.u32le("PhysicalHeight");
    m.orientation = r.u32le("Orientation");
    m.desktop_scale_factor = r.u32le("DesktopScaleFactor");
    m.device_scale_factor = r.u32le("DeviceScaleFactor");
    KX_TRY(r.status());
    out.monitors.push_back(m);
  }
  return out;
}

}  // namespace rdp::disp
