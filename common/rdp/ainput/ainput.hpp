// Advanced-input dynamic channel ("FreeRDP::Advanced::Input"): the server's version PDU and
// the client's mouse-event PDU. Little-endian throughout, a u16 PDU type first.
#pragma once

#include <cstdint>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"

namespace rdp::ainput {

inline constexpr std::string_view kChannelName = "FreeRDP::Advanced::Input";

inline constexpr std::uint16_t kPduVersion = 0x0001;
inline constexpr std::uint16_t kPduMouse = 0x0002;

// Mouse-event flag bits.
inline constexpr std::uint64_t kFlagWheel = 0x0001;
inline constexpr std::uint64_t kFlagHWheel = 0x0002;
inline constexpr std::uint64_t kFlagMove = 0x0004;
inline constexpr std::uint64_t kFlagDown = 0x0008;
inline constexpr std::uint64_t kFlagRel = 0x0010;
inline constexpr std::uint64_t kFlagButton1 = 0x1000;
inline constexpr std::uint64_t kFlagButton2 = 0x2000;
inline constexpr std::uint64_t kFlagButton3 = 0x4000;

struct VersionPdu {
  std::uint32_t major = 1;
  std::uint32_t minor = 0;
};

// A client mouse event: a timestamp, the flag word and two signed coordinates.
struct MouseEventPdu {
  std::uint64_t time = 0;
  std::uint64_t flags = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const MouseEventPdu&) const = default;
};

// The 10-byte version PDU: type 1, major u32, minor u32.
base::Bytes encode_version(const VersionPdu& v);
base::Result<VersionPdu> decode_version(base::ByteView pdu);
// type 2, time u64, flags u64, x i32, y i32 (26 bytes; trailing bytes are ignored).
base::Bytes encode_mouse_event(const MouseEventPdu& e);
// A PDU of another type, or a short one, is an error.
base::Result<MouseEventPdu> decode_mouse_event(base::ByteView pdu);

}  // namespace rdp::ainput
