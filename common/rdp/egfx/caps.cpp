#include "common/rdp/egfx/caps.hpp"

#include <fmt/format.h>

#include "common/rdp/core/pdu_error.hpp"

namespace rdp::egfx {
namespace {

constexpr std::string_view kWhat = "RDPGFX_CAPSET";

// The capsDataLength of a known version.
std::uint32_t data_length_of(std::uint32_t version) {
  return version == RDPGFX_CAPVERSION_101 ? 16 : 4;
}

}  // namespace

bool is_known_version(std::uint32_t version) {
  switch (version) {
    case RDPGFX_CAPVERSION_8:
    case RDPGFX_CAPVERSION_81:
    case RDPGFX_CAPVERSION_10:
    case RDPGFX_CAPVERSION_101:
    case RDPGFX_CAPVERSION_102:
    case RDPGFX_CAPVERSION_103:
    case RDPGFX_CAPVERSION_104:
    case RDPGFX_CAPVERSION_105:
    case RDPGFX_CAPVERSION_106:
    case RDPGFX_CAPVERSION_106_ALT:
    case RDPGFX_CAPVERSION_107:
      return true;
    default:
      return false;
  }
}

std::uint32_t capability_flags_of(std::uint32_t version) {
  switch (version) {
    case RDPGFX_CAPVERSION_8:
      return RDPGFX_CAPS_FLAG_THINCLIENT | RDPGFX_CAPS_FLAG_SMALL_CACHE;
    case RDPGFX_CAPVERSION_81:
      return RDPGFX_CAPS_FLAG_THINCLIENT | RDPGFX_CAPS_FLAG_SMALL_CACHE |
             RDPGFX_CAPS_FLAG_AVC420_ENABLED;
    case RDPGFX_CAPVERSION_10:
    case RDPGFX_CAPVERSION_102:
      return RDPGFX_CAPS_FLAG_SMALL_CACHE | RDPGFX_CAPS_FLAG_AVC_DISABLED;
    case RDPGFX_CAPVERSION_103:
      return RDPGFX_CAPS_FLAG_AVC_DISABLED | RDPGFX_CAPS_FLAG_AVC_THINCLIENT;
    case RDPGFX_CAPVERSION_104:
    case RDPGFX_CAPVERSION_105:
    case RDPGFX_CAPVERSION_106:
    case RDPGFX_CAPVERSION_106_ALT:
      return RDPGFX_CAPS_FLAG_SMALL_CACHE | RDPGFX_CAPS_FLAG_AVC_DISABLED |
             RDPGFX_CAPS_FLAG_AVC_THINCLIENT;
    case RDPGFX_CAPVERSION_107:
      return RDPGFX_CAPS_FLAG_SMALL_CACHE | RDPGFX_CAPS_FLAG_AVC_DISABLED |
             RDPGFX_CAPS_FLAG_AVC_THINCLIENT | RDPGFX_CAPS_FLAG_SCALEDMAP_DISABLE;
    default:
      return 0;
  }
}

std::string version_name(std::uint32_t version) {
  switch (version) {
    case RDPGFX_CAPVERSION_8:
      return "8";
    case RDPGFX_CAPVERSION_81:
      return "8.1";
    case RDPGFX_CAPVERSION_10:
      return "10";
    case RDPGFX_CAPVERSION_101:
      return "10.1";
    case RDPGFX_CAPVERSION_102:
      return "10.2";
    case RDPGFX_CAPVERSION_103:
      return "10.3";
    case RDPGFX_CAPVERSION_104:
      return "10.4";
    case RDPGFX_CAPVERSION_105:
      return "10.5";
    case RDPGFX_CAPVERSION_106:
    case RDPGFX_CAPVERSION_106_ALT:
      return "10.6";
    case RDPGFX_CAPVERSION_107:
      return "10.7";
    default:
      return fmt::format("0x{:08x}", version);
  }
}

void write_capability_set(base::ByteWriter& w, const CapabilitySet& set) {
  w.u32le(set.version);
  if (set.raw) {
    w.u32le(static_cast<std::uint32_t>(set.raw->size()));
    w.bytes(*set.raw);
  } else if (set.version == RDPGFX_CAPVERSION_101) {
    w.u32le(16);
    w.zeros(16);
  } else {
    w.u32le(4);
    w.u32le(set.flags);
  }
}

base::Result<CapabilitySet> read_capability_set(base::ByteReader& r) {
  CapabilitySet set;
  set.version = r.u32le("version");
  std::uint32_t length = r.u32le("capsDataLength");
  KX_TRY(r.status());
  if (length > kMaxCapsDataLength)
    return invalid_field(kWhat, "capsDataLength", fmt::format("{} is too large", length));
  base::ByteView data = r.bytes(length, "capsData");
  KX_TRY(r.status());
  if (is_known_version(set.version) && length == data_length_of(set.version)) {
    if (set.version != RDPGFX_CAPVERSION_101) {
      base::ByteReader d(data, kWhat);
      set.flags = d.u32le("flags");
    }
  } else {
    set.raw = base::Bytes(data.begin(), data.end());
  }
  return set;
}

}  // namespace rdp::egfx
