// Graphics pipeline capability sets (RDPGFX_CAPSET of MS-RDPEGFX): versions 8, 8.1 and
// 10 to 10.7, each a version, a data length and (except 10.1) one flags word.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"

namespace rdp::egfx {

inline constexpr std::uint32_t RDPGFX_CAPVERSION_8 = 0x00080004;
inline constexpr std::uint32_t RDPGFX_CAPVERSION_81 = 0x00080105;
inline constexpr std::uint32_t RDPGFX_CAPVERSION_10 = 0x000A0002;
inline constexpr std::uint32_t RDPGFX_CAPVERSION_101 = 0x000A0100;
inline constexpr std::uint32_t RDPGFX_CAPVERSION_102 = 0x000A0200;
inline constexpr std::uint32_t RDPGFX_CAPVERSION_103 = 0x000A0301;
inline constexpr std::uint32_t RDPGFX_CAPVERSION_104 = 0x000A0400;
inline constexpr std::uint32_t RDPGFX_CAPVERSION_105 = 0x000A0502;
inline constexpr std::uint32_t RDPGFX_CAPVERSION_106 = 0x000A0600;
// Some peers advertise version 10.6 with this value; it carries the same flags word.
inline constexpr std::uint32_t RDPGFX_CAPVERSION_106_ALT = 0x000A0601;
inline constexpr std::uint32_t RDPGFX_CAPVERSION_107 = 0x000A0701;

// Capability flags (which version defines which flag: capability_flags_of).
inline constexpr std::uint32_t RDPGFX_CAPS_FLAG_THINCLIENT = 0x00000001;
inline constexpr std::uint32_t RDPGFX_CAPS_FLAG_SMALL_CACHE = 0x00000002;
inline constexpr std::uint32_t RDPGFX_CAPS_FLAG_AVC420_ENABLED = 0x00000010;
inline constexpr std::uint32_t RDPGFX_CAPS_FLAG_AVC_DISABLED = 0x00000020;
inline constexpr std::uint32_t RDPGFX_CAPS_FLAG_AVC_THINCLIENT = 0x00000040;
inline constexpr std::uint32_t RDPGFX_CAPS_FLAG_SCALEDMAP_DISABLE = 0x00000080;
// Our own convention between our client and server, in the version 8.1 set only: the client
// would like HEVC instead of H.264 in the AVC420 commands. MS-RDPEGFX gives the bit no meaning.
inline constexpr std::uint32_t kCapsFlagHevcWish = 0x40000000;

struct CapabilitySet {
  std::uint32_t version = 0;
  // The flags word; 0 for version 10.1 (whose 16 data bytes are reserved) and for raw sets.
  std::uint32_t flags = 0;
  // The capsData of a set of an unknown version, or of a known version with a data length
  // other than its own, kept as received and written back unchanged.
  std::optional<base::Bytes> raw;
  bool operator==(const CapabilitySet&) const = default;
};

// True for the versions listed above.
bool is_known_version(std::uint32_t version);
// The flags MS-RDPEGFX defines for a version (0 for 10.1 and unknown versions).
std::uint32_t capability_flags_of(std::uint32_t version);
// "8.1", "10.7", or the value in hex.
std::string version_name(std::uint32_t version);

// The largest capsDataLength accepted (a set is a few bytes; this bounds a hostile PDU).
inline constexpr std::uint32_t kMaxCapsDataLength = 1'024;
// The most sets a Caps Advertise PDU may carry.
inline constexpr std::uint16_t kMaxCapsSets = 64;

void write_capability_set(base::ByteWriter& w, const CapabilitySet& set);
base::Result<CapabilitySet> read_capability_set(base::ByteReader& r);

}  // namespace rdp::egfx
