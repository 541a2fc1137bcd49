// Capability sets of the Demand Active and Confirm Active PDUs (TS_*_CAPABILITYSET): one plain
// struct per set either side sends; sets we do not model are kept as raw bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "common/rdp/core/bitmap_codecs.hpp"

namespace rdp::core {

// capabilitySetType values.
enum class CapabilitySetType : std::uint16_t {
  General = 1,
  Bitmap = 2,
  Order = 3,
  BitmapCache = 4,
  Control = 5,
  Activation = 7,
  Pointer = 8,
  Share = 9,
  ColorCache = 10,
  Sound = 12,
  Input = 13,
  Font = 14,
  Brush = 15,
  GlyphCache = 16,
  OffscreenCache = 17,
  BitmapCacheHostSupport = 18,
  BitmapCacheRev2 = 19,
  VirtualChannel = 20,
  DrawNineGridCache = 21,
  DrawGdiPlus = 22,
  Rail = 23,
  Window = 24,
  DesktopComposition = 25,
  MultifragmentUpdate = 26,
  LargePointer = 27,
  SurfaceCommands = 28,
  BitmapCodecs = 29,
  FrameAcknowledge = 30,
};

// General: osMajorType values (OSMAJORTYPE_*) and extraFlags bits.
enum class MajorPlatformType : std::uint16_t {
  Unspecified = 0,
  Windows = 1,
  Os2 = 2,
  Macintosh = 3,
  Unix = 4,
  Ios = 5,
  Osx = 6,
  Android = 7,
  ChromeOs = 8,
};
enum class MinorPlatformType : std::uint16_t {
  Unspecified = 0,
  Windows31x = 1,
  Windows95 = 2,
  WindowsNt = 3,
  Os2V21 = 4,
  PowerPc = 5,
  Macintosh = 6,
  NativeXServer = 7,
  PseudoXServer = 8,
  WindowsRt = 9,
};
// The constant names without prefix ("WINDOWS", "WINDOWS_NT" …), "UNKNOWN" for other values.
std::string_view major_platform_name(std::uint16_t v);
std::string_view minor_platform_name(std::uint16_t v);

constexpr std::uint16_t kProtocolVersion = 0x0200;  // TS_CAPS_PROTOCOLVERSION
constexpr std::uint16_t kExtraFastPathOutputSupported = 0x0001;
constexpr std::uint16_t kExtraNoBitmapCompressionHdr = 0x0400;
constexpr std::uint16_t kExtraLongCredentialsSupported = 0x0004;
constexpr std::uint16_t kExtraAutoReconnectSupported = 0x0008;
constexpr std::uint16_t kExtraEncSaltedChecksum = 0x0010;

struct GeneralCapability {
  std::uint16_t os_major_type = 0;
  std::uint16_t os_minor_type = 0;
  std::uint16_t protocol_version = kProtocolVersion;
  std::uint16_t general_compression_types = 0;
  std::uint16_t extra_flags = 0;
  std::uint16_t update_capability_flag = 0;
  std::uint16_t remote_unshare_flag = 0;
  std::uint16_t general_compression_level = 0;
  std::uint8_t refresh_rect_support = 0;
  std::uint8_t suppress_output_support = 0;
  bool operator==(const GeneralCapability&) const = default;
};

struct BitmapCapability {
  std::uint16_t preferred_bits_per_pixel = 32;
  std::uint16_t receive1_bit_per_pixel = 1;
  std::uint16_t receive4_bits_per_pixel = 1;
  std::uint16_t receive8_bits_per_pixel = 1;
  std::uint16_t desktop_width = 0;
  std::uint16_t desktop_height = 0;
  std::uint16_t desktop_resize_flag = 0;
  std::uint16_t bitmap_compression_flag = 1;
  std::uint8_t high_color_flags = 0;
  std::uint8_t drawing_flags = 0;
  std::uint16_t multiple_rectangle_support = 1;
  bool operator==(const BitmapCapability&) const = default;
};

struct OrderCapability {
  std::array<std::uint8_t, 16> terminal_descriptor{};
  std::uint16_t desktop_save_x_granularity = 1;
  std::uint16_t desktop_save_y_granularity = 20;
  std::uint16_t maximum_order_level = 1;
  std::uint16_t number_fonts = 0;
  std::uint16_t order_flags = 0;
  std::array<std::uint8_t, 32> order_support{};
  std::uint16_t text_flags = 0;
  std::uint16_t order_support_ex_flags = 0;
  std::uint32_t desktop_save_size = 0;
  std::uint16_t text_ansi_code_page = 0;
  bool operator==(const OrderCapability&) const = default;
};

// TS_BITMAPCACHE_CAPABILITYSET (revision 1).
struct BitmapCacheCapability {
  struct Cache {
    std::uint16_t entries = 0;
    std::uint16_t maximum_cell_size = 0;
    bool operator==(const Cache&) const = default;
  };
  std::array<Cache, 3> caches{};
  bool operator==(const BitmapCacheCapability&) const = default;
};

struct BitmapCacheRev2Capability {
  struct CellInfo {
    std::uint32_t num_entries = 0;  // 31 bits
    bool persistent = false;        // the k bit
    bool operator==(const CellInfo&) const = default;
  };
  std::uint16_t cache_flags =
      0;  // PERSISTENT_KEYS_EXPECTED_FLAG 0x1, ALLOW_CACHE_WAITING_LIST_FLAG 0x2
  std::uint8_t num_cell_caches = 0;
  std::array<CellInfo, 5> cell_info{};
  bool operator==(const BitmapCacheRev2Capability&) const = default;
};

struct ControlCapability {
  std::uint16_t control_flags = 0;
  std::uint16_t remote_detach_flag = 0;
  std::uint16_t control_interest = 2;  // CONTROLPRIORITY_NEVER
  std::uint16_t detach_interest = 2;
  bool operator==(const ControlCapability&) const = default;
};

struct WindowActivationCapability {
  std::uint16_t help_key_flag = 0;
  std::uint16_t help_key_index_flag = 0;
  std::uint16_t help_extended_key_flag = 0;
  std::uint16_t window_manager_key_flag = 0;
  bool operator==(const WindowActivationCapability&) const = default;
};

struct PointerCapability {
  std::uint16_t color_pointer_flag = 1;
  std::uint16_t color_pointer_cache_size = 0;
  std::optional<std::uint16_t> pointer_cache_size;  // absent in the 8-byte form
  bool operator==(const PointerCapability&) const = default;
};

struct ShareCapability {
  std::uint16_t node_id = 0;
  bool operator==(const ShareCapability&) const = default;
};

struct ColorCacheCapability {
  std::uint16_t color_table_cache_size = 6;
  bool operator==(const ColorCacheCapability&) const = default;
};

struct SoundCapability {
  std::uint16_t sound_flags = 0;  // SOUND_BEEPS_FLAG 0x1
  bool operator==(const SoundCapability&) const = default;
};

// Input: inputFlags bits.
constexpr std::uint16_t kInputFlagScancodes = 0x0001;
constexpr std::uint16_t kInputFlagMouseX = 0x0004;
constexpr std::uint16_t kInputFlagFastPathInput = 0x0008;
constexpr std::uint16_t kInputFlagUnicode = 0x0010;
constexpr std::uint16_t kInputFlagFastPathInput2 = 0x0020;
constexpr std::uint16_t kInputFlagUnused1 = 0x0040;
constexpr std::uint16_t kInputFlagMouseRelative = 0x0080;
constexpr std::uint16_t kInputFlagQoeTimestamps = 0x0200;

struct InputCapability {
  std::uint16_t input_flags = 0;
  std::uint32_t keyboard_layout = 0;
  std::uint32_t keyboard_type = 0;
  std::uint32_t keyboard_sub_type = 0;
  std::uint32_t keyboard_function_key = 0;
  std::array<std::uint8_t, 64> ime_file_name{};  // UTF-16LE, NUL padded
  bool operator==(const InputCapability&) const = default;
};

struct FontCapability {
  std::uint16_t font_support_flags = 1;  // FONTSUPPORT_FONTLIST
  bool operator==(const FontCapability&) const = default;
};

struct BrushCapability {
  std::uint32_t brush_support_level = 0;  // BRUSH_DEFAULT 0, BRUSH_COLOR_8x8 1, BRUSH_COLOR_FULL 2
  bool operator==(const BrushCapability&) const = default;
};

struct GlyphCacheCapability {
  struct CacheDefinition {
    std::uint16_t entries = 0;
    std::uint16_t maximum_cell_size = 0;
    bool operator==(const CacheDefinition&) const = default;
  };
  std::array<CacheDefinition, 10> glyph_cache{};
  std::uint32_t frag_cache = 0;
  std::uint16_t glyph_support_level = 0;  // GLYPH_SUPPORT_NONE
  bool operator==(const GlyphCacheCapability&) const = default;
};

struct OffscreenCacheCapability {
  std::uint32_t offscreen_support_level = 0;
  std::uint16_t offscreen_cache_size = 0;
  std::uint16_t offscreen_cache_entries = 0;
  bool operator==(const OffscreenCacheCapability&) const = default;
};

struct BitmapCacheHostSupportCapability {
  std::uint8_t cache_version = 1;  // TS_BITMAPCACHE_REV2
  bool operator==(const BitmapCacheHostSupportCapability&) const = default;
};

struct VirtualChannelCapability {
  std::uint32_t flags = 0;  // VCCAPS_NO_COMPR 0, VCCAPS_COMPR_SC 1, VCCAPS_COMPR_CS_8K 2
  std::optional<std::uint32_t> chunk_size;  // VCChunkSize, absent in the 8-byte form
  bool operator==(const VirtualChannelCapability&) const = default;
};

struct MultifragmentUpdateCapability {
  std::uint32_t max_request_size = 0;
  bool operator==(const MultifragmentUpdateCapability&) const = default;
};

struct LargePointerCapability {
  std::uint16_t support_flags = 0;  // LARGE_POINTER_FLAG_96x96 0x1, LARGE_POINTER_FLAG_384x384 0x2
  bool operator==(const LargePointerCapability&) const = default;
};

constexpr std::uint32_t kSurfCmdSetSurfaceBits = 0x02;
constexpr std::uint32_t kSurfCmdFrameMarker = 0x10;
constexpr std::uint32_t kSurfCmdStreamSurfaceBits = 0x40;

struct SurfaceCommandsCapability {
  std::uint32_t cmd_flags = 0;
  bool operator==(const SurfaceCommandsCapability&) const = default;
};

struct FrameAcknowledgeCapability {
  std::uint32_t max_unacknowledged_frame_count = 0;
  bool operator==(const FrameAcknowledgeCapability&) const = default;
};

// A set we do not model: its type and the bytes after the 4-byte header, re-encoded unchanged.
struct UnknownCapability {
  std::uint16_t type = 0;
  base::Bytes data;
  bool operator==(const UnknownCapability&) const = default;
};

using CapabilitySet =
    std::variant<GeneralCapability, BitmapCapability, OrderCapability, BitmapCacheCapability,
                 BitmapCacheRev2Capability, ControlCapability, WindowActivationCapability,
                 PointerCapability, ShareCapability, ColorCacheCapability, SoundCapability,
                 InputCapability, FontCapability, BrushCapability, GlyphCacheCapability,
                 OffscreenCacheCapability, BitmapCacheHostSupportCapability,
                 VirtualChannelCapability, MultifragmentUpdateCapability, LargePointerCapability,
                 SurfaceCommandsCapability, BitmapCodecsCapability, FrameAcknowledgeCapability,
                 UnknownCapability>;

// The capabilitySetType of a set.
std::uint16_t capability_type(const CapabilitySet& set);
// A readable name of the set ("General", "Bitmap Codecs", "Unknown(0x0017)" …).
std::string capability_name(const CapabilitySet& set);

// Appends one set with its header (capabilitySetType, lengthCapability). Fails only when the
// set is longer than 65,535 bytes.
base::Status encode_capability_set(const CapabilitySet& set, base::ByteWriter& w);
// The encoded size of one set, header included.
size_t capability_set_size(const CapabilitySet& set);

// Decodes one set (header included) from the reader. A set whose lengthCapability runs past the
// input or whose body is shorter than its fixed fields is an error naming the set and field.
base::Result<CapabilitySet> read_capability_set(base::ByteReader& r);
// Decodes exactly `count` sets from `data`.
base::Result<std::vector<CapabilitySet>> decode_capability_sets(base::ByteView data, size_t count);
// Appends all sets; returns the combined size written.
base::Result<size_t> encode_capability_sets(std::span<const CapabilitySet> sets,
                                            base::ByteWriter& w);

// The first set of type T in the list, or nullptr.
template <class T>
const T* find_capability(std::span<const CapabilitySet> sets) {
  for (const auto& s : sets)
    if (const T* p = std::get_if<T>(&s)) return p;
  return nullptr;
}
template <class T>
T* find_capability(std::vector<CapabilitySet>& sets) {
  for (auto& s : sets)
    if (T* p = std::get_if<T>(&s)) return p;
  return nullptr;
}

}  // namespace rdp::core
