#include "common/rdp/core/capabilities.hpp"

#include <algorithm>

namespace rdp::core {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

template <size_t N>
void read_array(base::ByteReader& r, std::array<std::uint8_t, N>& out, std::string_view field) {
  auto v = r.bytes(N, field);
  if (v.size() == N) std::copy(v.begin(), v.end(), out.begin());
}

// ---- bodies: one write_body / read_body pair per modelled set --------------------------------

void write_body(const GeneralCapability& c, base::ByteWriter& w) {
  w.u16le(c.os_major_type);
  w.u16le(c.os_minor_type);
  w.u16le(c.protocol_version);
  w.u16le(0);  // pad2octetsA
  w.u16le(c.general_compression_types);
  w.u16le(c.extra_flags);
  w.u16le(c.update_capability_flag);
  w.u16le(c.remote_unshare_flag);
  w.u16le(c.general_compression_level);
  w.u8(c.refresh_rect_support);
  w.u8(c.suppress_output_support);
}
void read_body(base::ByteReader& r, GeneralCapability& c) {
  c.os_major_type = r.u16le("osMajorType");
  c.os_minor_type = r.u16le("osMinorType");
  c.protocol_version = r.u16le("protocolVersion");
  r.skip(2, "pad2octetsA");
  c.general_compression_types = r.u16le("generalCompressionTypes");
  c.extra_flags = r.u16le("extraFlags");
  c.update_capability_flag = r.u16le("updateCapabilityFlag");
  c.remote_unshare_flag = r.u16le("remoteUnshareFlag");
  c.general_compression_level = r.u16le("generalCompressionLevel");
  // Old peers end the set before these two bytes.
  if (r.remaining() >= 1) c.refresh_rect_support = r.u8("refreshRectSupport");
  if (r.remaining() >= 1) c.suppress_output_support = r.u8("suppressOutputSupport");
}

void write_body(const BitmapCapability& c, base::ByteWriter& w) {
  w.u16le(c.preferred_bits_per_pixel);
  w.u16le(c.receive1_bit_per_pixel);
  w.u16le(c.receive4_bits_per_pixel);
  w.u16le(c.receive8_bits_per_pixel);
  w.u16le(c.desktop_width);
  w.u16le(c.desktop_height);
  w.u16le(0);  // pad2octets
  w.u16le(c.desktop_resize_flag);
  w.u16le(c.bitmap_compression_flag);
  w.u8(c.high_color_flags);
  w.u8(c.drawing_flags);
  w.u16le(c.multiple_rectangle_support);
  w.u16le(0);  // pad2octetsB
}
void read_body(base::ByteReader& r, BitmapCapability& c) {
  c.preferred_bits_per_pixel = r.u16le("preferredBitsPerPixel");
  c.receive1_bit_per_pixel = r.u16le("receive1BitPerPixel");
  c.receive4_bits_per_pixel = r.u16le("receive4BitsPerPixel");
  c.receive8_bits_per_pixel = r.u16le("receive8BitsPerPixel");
  c.desktop_width = r.u16le("desktopWidth");
  c.desktop_height = r.u16le("desktopHeight");
  r.skip(2, "pad2octets");
  c.desktop_resize_flag = r.u16le("desktopResizeFlag");
  c.bitmap_compression_flag = r.u16le("bitmapCompressionFlag");
  c.high_color_flags = r.u8("highColorFlags");
  c.drawing_flags = r.u8("drawingFlags");
  c.multiple_rectangle_support = r.u16le("multipleRectangleSupport");
  if (r.remaining() >= 2) r.skip(2, "pad2octetsB");
}

void write_body(const OrderCapability& c, base::ByteWriter& w) {
  w.bytes(c.terminal_descriptor);
  w.u32le(0);  // pad4octetsA
  w.u16le(c.desktop_save_x_granularity);
  w.u16le(c.desktop_save_y_granularity);
  w.u16le(0);  // pad2octetsA
  w.u16le(c.maximum_order_level);
  w.u16le(c.number_fonts);
  w.u16le(c.order_flags);
  w.bytes(c.order_support);
  w.u16le(c.text_flags);
  w.u16le(c.order_support_ex_flags);
  w.u32le(0);  // pad4octetsB
  w.u32le(c.desktop_save_size);
  w.u16le(0);  // pad2octetsC
  w.u16le(0);  // pad2octetsD
  w.u16le(c.text_ansi_code_page);
  w.u16le(0);  // pad2octetsE
}
void read_body(base::ByteReader& r, OrderCapability& c) {
  read_array(r, c.terminal_descriptor, "terminalDescriptor");
  r.skip(4, "pad4octetsA");
  c.desktop_save_x_granularity = r.u16le("desktopSaveXGranularity");
  c.desktop_save_y_granularity = r.u16le("desktopSaveYGranularity");
  r.skip(2, "pad2octetsA");
  c.maximum_order_level = r.u16le("maximumOrderLevel");
  c.number_fonts = r.u16le("numberFonts");
  c.order_flags = r.u16le("orderFlags");
  read_array(r, c.order_support, "orderSupport");
  c.text_flags = r.u16le("textFlags");
  c.order_support_ex_flags = r.u16le("orderSupportExFlags");
  r.skip(4, "pad4octetsB");
  c.desktop_save_size = r.u32le("desktopSaveSize");
  r.skip(4, "pad2octetsC/D");
  c.text_ansi_code_page = r.u16le("textANSICodePage");
  r.skip(2, "pad2octetsE");
}

void write_body(const BitmapCacheCapability& c, base::ByteWriter& w) {
  w.zeros(24);  // pad1 .. pad6
  for (const auto& cache : c.caches) {
    w.u16le(cache.entries);
    w.u16le(cache.maximum_cell_size);
  }
}
void read_body(base::ByteReader& r, BitmapCacheCapability& c) {
  r.skip(24, "pad1-pad6");
  for (auto& cache : c.caches) {
    cache.entries = r.u16le("Cache*Entries");
    cache.maximum_cell_size = r.u16le("Cache*MaximumCellSize");
  }
}

void write_body(const BitmapCacheRev2Capability& c, base::ByteWriter& w) {
  w.u16le(c.cache_flags);
  w.u8(0);  // pad2
  w.u8(c.num_cell_caches);
  for (const auto& ci : c.cell_info)
    w.u32le((ci.num_entries & 0x7FFFFFFFu) | (ci.persistent ? 0x80000000u : 0u));
  w.zeros(12);  // Pad3
}
void read_body(base::ByteReader& r, BitmapCacheRev2Capability& c) {
  c.cache_flags = r.u16le("CacheFlags");
  r.skip(1, "pad2");
  c.num_cell_caches = r.u8("NumCellCaches");
  for (auto& ci : c.cell_info) {
    std::uint32_t v = r.u32le("BitmapCacheCellInfo");
    ci.num_entries = v & 0x7FFFFFFFu;
    ci.persistent = (v & 0x80000000u) != 0;
  }
  r.skip(12, "Pad3");
}

void write_body(const ControlCapability& c, base::ByteWriter& w) {
  w.u16le(c.control_flags);
  w.u16le(c.remote_detach_flag);
  w.u16le(c.control_interest);
  w.u16le(c.detach_interest);
}
void read_body(base::ByteReader& r, ControlCapability& c) {
  c.control_flags = r.u16le("controlFlags");
  c.remote_detach_flag = r.u16le("remoteDetachFlag");
  c.control_interest = r.u16le("controlInterest");
  c.detach_interest = r.u16le("detachInterest");
}

void write_body(const WindowActivationCapability& c, base::ByteWriter& w) {
  w.u16le(c.help_key_flag);
  w.u16le(c.help_key_index_flag);
  w.u16le(c.help_extended_key_flag);
  w.u16le(c.window_manager_key_flag);
}
void read_body(base::ByteReader& r, WindowActivationCapability& c) {
  c.help_key_flag = r.u16le("helpKeyFlag");
  c.help_key_index_flag = r.u16le("helpKeyIndexFlag");
  c.help_extended_key_flag = r.u16le("helpExtendedKeyFlag");
  c.window_manager_key_flag = r.u16le("windowManagerKeyFlag");
}

void write_body(const PointerCapability& c, base::ByteWriter& w) {
  w.u16le(c.color_pointer_flag);
  w.u16le(c.color_pointer_cache_size);
  if (c.pointer_cache_size) w.u16le(*c.pointer_cache_size);
}
void read_body(base::ByteReader& r, PointerCapability& c) {
  c.color_pointer_flag = r.u16le("colorPointerFlag");
  c.color_pointer_cache_size = r.u16le("colorPointerCacheSize");
  if (r.remaining() >= 2) c.pointer_cache_size = r.u16le("pointerCacheSize");
}

void write_body(const ShareCapability& c, base::ByteWriter& w) {
  w.u16le(c.node_id);
  w.u16le(0);
}
void read_body(base::ByteReader& r, ShareCapability& c) {
  c.node_id = r.u16le("nodeId");
  r.skip(2, "pad2octets");
}

void write_body(const ColorCacheCapability& c, base::ByteWriter& w) {
  w.u16le(c.color_table_cache_size);
  w.u16le(0);
}
void read_body(base::ByteReader& r, ColorCacheCapability& c) {
  c.color_table_cache_size = r.u16le("colorTableCacheSize");
  r.skip(2, "pad2octets");
}

void write_body(const SoundCapability& c, base::ByteWriter& w) {
  w.u16le(c.sound_flags);
  w.u16le(0);
}
void read_body(base::ByteReader& r, SoundCapability& c) {
  c.sound_flags = r.u16le("soundFlags");
  r.skip(2, "pad2octetsA");
}

void write_body(const InputCapability& c, base::ByteWriter& w) {
  w.u16le(c.input_flags);
  w.u16le(0);
  w.u32le(c.keyboard_layout);
  w.u32le(c.keyboard_type);
  w.u32le(c.keyboard_sub_type);
  w.u32le(c.keyboard_function_key);
  w.bytes(c.ime_file_name);
}
void read_body(base::ByteReader& r, InputCapability& c) {
  c.input_flags = r.u16le("inputFlags");
  r.skip(2, "pad2octetsA");
  c.keyboard_layout = r.u32le("keyboardLayout");
  c.keyboard_type = r.u32le("keyboardType");
  c.keyboard_sub_type = r.u32le("keyboardSubType");
  c.keyboard_function_key = r.u32le("keyboardFunctionKey");
  read_array(r, c.ime_file_name, "imeFileName");
}

void write_body(const FontCapability& c, base::ByteWriter& w) {
  w.u16le(c.font_support_flags);
  w.u16le(0);
}
void read_body(base::ByteReader& r, FontCapability& c) {
  // Some peers send the 4-byte header alone.
  if (r.remaining() >= 2) c.font_support_flags = r.u16le("fontSupportFlags");
  if (r.remaining() >= 2) r.skip(2, "pad2octets");
}

void write_body(const BrushCapability& c, base::ByteWriter& w) { w.u32le(c.brush_support_level); }
void read_body(base::ByteReader& r, BrushCapability& c) {
  c.brush_support_level = r.u32le("brushSupportLevel");
}

void write_body(const GlyphCacheCapability& c, base::ByteWriter& w) {
  for (const auto& d : c.glyph_cache) {
    w.u16le(d.entries);
    w.u16le(d.maximum_cell_size);
  }
  w.u32le(c.frag_cache);
  w.u16le(c.glyph_support_level);
  w.u16le(0);
}
void read_body(base::ByteReader& r, GlyphCacheCapability& c) {
  for (auto& d : c.glyph_cache) {
    d.entries = r.u16le("GlyphCache.CacheEntries");
    d.maximum_cell_size = r.u16le("GlyphCache.CacheMaximumCellSize");
  }
  c.frag_cache = r.u32le("FragCache");
  c.glyph_support_level = r.u16le("GlyphSupportLevel");
  r.skip(2, "pad2octets");
}

void write_body(const OffscreenCacheCapability& c, base::ByteWriter& w) {
  w.u32le(c.offscreen_support_level);
  w.u16le(c.offscreen_cache_size);
  w.u16le(c.offscreen_cache_entries);
}
void read_body(base::ByteReader& r, OffscreenCacheCapability& c) {
  c.offscreen_support_level = r.u32le("offscreenSupportLevel");
  c.offscreen_cache_size = r.u16le("offscreenCacheSize");
  c.offscreen_cache_entries = r.u16le("offscreenCacheEntries");
}

void write_body(const BitmapCacheHostSupportCapability& c, base::ByteWriter& w) {
  w.u8(c.cache_version);
  w.u8(0);
  w.u16le(0);
}
void read_body(base::ByteReader& r, BitmapCacheHostSupportCapability& c) {
  c.cache_version = r.u8("cacheVersion");
  r.skip(3, "pad1/pad2");
}

void write_body(const VirtualChannelCapability& c, base::ByteWriter& w) {
  w.u32le(c.flags);
  if (c.chunk_size) w.u32le(*c.chunk_size);
}
void read_body(base::ByteReader& r, VirtualChannelCapability& c) {
  c.flags = r.u32le("flags");
  if (r.remaining() >= 4) c.chunk_size = r.u32le("VCChunkSize");
}

void write_body(const MultifragmentUpdateCapability& c, base::ByteWriter& w) {
  w.u32le(c.max_request_size);
}
void read_body(base::ByteReader& r, MultifragmentUpdateCapability& c) {
  c.max_request_size = r.u32le("MaxRequestSize");
}

void write_body(const LargePointerCapability& c, base::ByteWriter& w) { w.u16le(c.support_flags); }
void read_body(base::ByteReader& r, LargePointerCapability& c) {
  c.support_flags = r.u16le("largePointerSupportFlags");
}

void write_body(const SurfaceCommandsCapability& c, base::ByteWriter& w) {
  w.u32le(c.cmd_flags);
  w.u32le(0);  // reserved
}
void read_body(base::ByteReader& r, SurfaceCommandsCapability& c) {
  c.cmd_flags = r.u32le("cmdFlags");
  if (r.remaining() >= 4) r.skip(4, "reserved");
}

void write_body(const FrameAcknowledgeCapability& c, base::ByteWriter& w) {
  w.u32le(c.max_unacknowledged_frame_count);
}
void read_body(base::ByteReader& r, FrameAcknowledgeCapability& c) {
  c.max_unacknowledged_frame_count = r.u32le("maxUnacknowledgedFrameCount");
}

// ---- type table -----------------------------------------------------------------------------

template <class T>
struct Traits;
#define KX_CAP(T, TYPE, NAME)                                          \
  template <>                                                          \
  struct Traits<T> {                                                   \
    static constexpr CapabilitySetType type = CapabilitySetType::TYPE; \
    static constexpr std::string_view name = NAME;                     \
  };
KX_CAP(GeneralCapability, General, "General capability set")
KX_CAP(BitmapCapability, Bitmap, "Bitmap capability set")
KX_CAP(OrderCapability, Order, "Order capability set")
KX_CAP(BitmapCacheCapability, BitmapCache, "Bitmap Cache capability set")
KX_CAP(BitmapCacheRev2Capability, BitmapCacheRev2, "Bitmap Cache Rev. 2 capability set")
KX_CAP(ControlCapability, Control, "Control capability set")
KX_CAP(WindowActivationCapability, Activation, "Window Activation capability set")
KX_CAP(PointerCapability, Pointer, "Pointer capability set")
KX_CAP(ShareCapability, Share, "Share capability set")
KX_CAP(ColorCacheCapability, ColorCache, "Color Table Cache capability set")
KX_CAP(SoundCapability, Sound, "Sound capability set")
KX_CAP(InputCapability, Input, "Input capability set")
KX_CAP(FontCapability, Font, "Font capability set")
KX_CAP(BrushCapability, Brush, "Brush capability set")
KX_CAP(GlyphCacheCapability, GlyphCache, "Glyph Cache capability set")
KX_CAP(OffscreenCacheCapability, OffscreenCache, "Offscreen Bitmap Cache capability set")
KX_CAP(BitmapCacheHostSupportCapability, BitmapCacheHostSupport,
       "Bitmap Cache Host Support capability set")
KX_CAP(VirtualChannelCapability, VirtualChannel, "Virtual Channel capability set")
KX_CAP(MultifragmentUpdateCapability, MultifragmentUpdate, "Multifragment Update capability set")
KX_CAP(LargePointerCapability, LargePointer, "Large Pointer capability set")
KX_CAP(SurfaceCommandsCapability, SurfaceCommands, "Surface Commands capability set")
KX_CAP(BitmapCodecsCapability, BitmapCodecs, "Bitmap Codecs capability set")
KX_CAP(FrameAcknowledgeCapability, FrameAcknowledge, "Frame Acknowledge capability set")
#undef KX_CAP

template <class T>
base::Result<CapabilitySet> decode_as(base::ByteView body) {
  base::ByteReader r(body, Traits<T>::name);
  T c{};
  read_body(r, c);
  if (!r.ok()) return r.error();
  return CapabilitySet{std::move(c)};
}

base::Status write_set_body(const CapabilitySet& set, base::ByteWriter& w) {
  return std::visit(Overload{
                        [&](const UnknownCapability& c) -> base::Status {
                          w.bytes(c.data);
                          return {};
                        },
                        [&](const BitmapCodecsCapability& c) -> base::Status {
                          return encode_bitmap_codecs(c, w);
                        },
                        [&](const auto& c) -> base::Status {
                          write_body(c, w);
                          return {};
                        },
                    },
                    set);
}

}  // namespace

std::string_view major_platform_name(std::uint16_t v) {
  static constexpr std::string_view names[] = {
      "UNSPECIFIED", "WINDOWS", "OS2", "MACINTOSH", "UNIX", "IOS", "OSX", "ANDROID", "CHROMEOS"};
  return v < std::size(names) ? names[v] : "UNKNOWN";
}

std::string_view minor_platform_name(std::uint16_t v) {
  static constexpr std::string_view names[] = {
      "UNSPECIFIED", "WINDOWS_31X", "WINDOWS_95",     "WINDOWS_NT",     "OS2_V21",
      "POWER_PC",    "MACINTOSH",   "NATIVE_XSERVER", "PSEUDO_XSERVER", "WINDOWS_RT"};
  return v < std::size(names) ? names[v] : "UNKNOWN";
}

std::uint16_t capability_type(const CapabilitySet& set) {
  return std::visit(
      Overload{
          [](const UnknownCapability& c) { return c.type; },
          [](const auto& c) {
            return static_cast<std::uint16_t>(Traits<std::decay_t<decltype(c)>>::type);
          },
      },
      set);
}

std::string capability_name(const CapabilitySet& set) {
  return std::visit(
      Overload{
          [](const UnknownCapability& c) { return fmt::format("Unknown(0x{:04X})", c.type); },
          [](const auto& c) {
            auto n = Traits<std::decay_t<decltype(c)>>::name;
            return std::string(n.substr(0, n.size() - std::string_view(" capability set").size()));
          },
      },
      set);
}

size_t capability_set_size(const CapabilitySet& set) {
  base::Bytes scratch;
  base::ByteWriter w(scratch);
  (void)write_set_body(set, w);
  return 4 + scratch.size();
}

base::Status encode_capability_set(const CapabilitySet& set, base::ByteWriter& w) {
  const size_t start = w.size();
  w.u16le(capability_type(set));
  w.u16le(0);  // lengthCapability, patched below
  if (auto st = write_set_body(set, w); !st) {
    w.buffer().resize(start);
    return st;
  }
  const size_t len = w.size() - start;
  if (len > 0xFFFF) {
    w.buffer().resize(start);
    return base::Error::msg("{}: lengthCapability: {} exceeds 65535", capability_name(set), len);
  }
  w.patch_u16le(start + 2, static_cast<std::uint16_t>(len));
  return {};
}

base::Result<CapabilitySet> read_capability_set(base::ByteReader& r) {
  std::uint16_t type = r.u16le("capabilitySetType");
  std::uint16_t length = r.u16le("lengthCapability");
  if (r.ok() && length < 4)
    r.fail("lengthCapability", fmt::format("{} is shorter than the header", length));
  auto body = r.bytes(length >= 4 ? length - 4u : 0u, "capabilityData");
  if (!r.ok()) return r.error();
  switch (static_cast<CapabilitySetType>(type)) {
    case CapabilitySetType::General:
      return decode_as<GeneralCapability>(body);
    case CapabilitySetType::Bitmap:
      return decode_as<BitmapCapability>(body);
    case CapabilitySetType::Order:
      return decode_as<OrderCapability>(body);
    case CapabilitySetType::BitmapCache:
      return decode_as<BitmapCacheCapability>(body);
    case CapabilitySetType::BitmapCacheRev2:
      return decode_as<BitmapCacheRev2Capability>(body);
    case CapabilitySetType::Control:
      return decode_as<ControlCapability>(body);
    case CapabilitySetType::Activation:
      return decode_as<WindowActivationCapability>(body);
    case CapabilitySetType::Pointer:
      return decode_as<PointerCapability>(body);
    case CapabilitySetType::Share:
      return decode_as<ShareCapability>(body);
    case CapabilitySetType::ColorCache:
      return decode_as<ColorCacheCapability>(body);
    case CapabilitySetType::Sound:
      return decode_as<SoundCapability>(body);
    case CapabilitySetType::Input:
      return decode_as<InputCapability>(body);
    case CapabilitySetType::Font:
      return decode_as<FontCapability>(body);
    case CapabilitySetType::Brush:
      return decode_as<BrushCapability>(body);
    case CapabilitySetType::GlyphCache:
      return decode_as<GlyphCacheCapability>(body);
    case CapabilitySetType::OffscreenCache:
      return decode_as<OffscreenCacheCapability>(body);
    case CapabilitySetType::BitmapCacheHostSupport:
      return decode_as<BitmapCacheHostSupportCapability>(body);
    case CapabilitySetType::VirtualChannel:
      return decode_as<VirtualChannelCapability>(body);
    case CapabilitySetType::MultifragmentUpdate:
      return decode_as<MultifragmentUpdateCapability>(body);
    case CapabilitySetType::LargePointer:
      return decode_as<LargePointerCapability>(body);
    case CapabilitySetType::SurfaceCommands:
      return decode_as<SurfaceCommandsCapability>(body);
    case CapabilitySetType::FrameAcknowledge:
      return decode_as<FrameAcknowledgeCapability>(body);
    case CapabilitySetType::BitmapCodecs: {
      auto c = decode_bitmap_codecs(body);
      if (!c) return std::move(c).take_error();
      return CapabilitySet{std::move(c).value()};
    }
    default:
      return CapabilitySet{UnknownCapability{type, base::Bytes(body.begin(), body.end())}};
  }
}

base::Result<std::vector<CapabilitySet>> decode_capability_sets(base::ByteView data, size_t count) {
  base::ByteReader r(data, "capabilitySets");
  std::vector<CapabilitySet> sets;
  // Every set takes at least its 4-byte header, so the input bounds the count.
  sets.reserve(std::min(count, data.size() / 4));
  for (size_t i = 0; i < count; ++i) {
    auto s = read_capability_set(r);
    if (!s)
      return std::move(s).take_error().context(
          fmt::format("capability set {} of {}", i + 1, count));
    sets.push_back(std::move(s).value());
  }
  return sets;
}

base::Result<size_t> encode_capability_sets(std::span<const CapabilitySet> sets,
                                            base::ByteWriter& w) {
  const size_t start = w.size();
  for (const auto& s : sets) KX_TRY(encode_capability_set(s, w));
  return w.size() - start;
}

}  // namespace rdp::core
