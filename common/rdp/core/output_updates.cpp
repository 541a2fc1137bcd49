#include "common/rdp/core/output_updates.hpp"

#include <algorithm>

namespace rdp::core {

namespace {

constexpr std::uint16_t kUpdateTypeBitmap = 0x0001;
constexpr std::uint16_t kUpdateTypePalette = 0x0002;

template <class T>
base::Result<T> done(base::ByteReader& r, T v) {
  if (!r.ok()) return r.error();
  return v;
}

bool has_compr_header(std::uint16_t flags) {
  return (flags & kBitmapCompression) && !(flags & kNoBitmapCompressionHdr);
}

void read_color_pointer(base::ByteReader& r, ColorPointerUpdate& p) {
  p.cache_index = r.u16le("cacheIndex");
  p.hot_x = r.u16le("hotSpot.xPos");
  p.hot_y = r.u16le("hotSpot.yPos");
  p.width = r.u16le("width");
  p.height = r.u16le("height");
  std::uint16_t and_len = r.u16le("lengthAndMask");
  std::uint16_t xor_len = r.u16le("lengthXorMask");
  auto x = r.bytes(xor_len, "xorMaskData");
  auto a = r.bytes(and_len, "andMaskData");
  p.xor_mask.assign(x.begin(), x.end());
  p.and_mask.assign(a.begin(), a.end());
  // An optional pad byte may follow; it carries nothing.
}

base::Status write_color_pointer(const ColorPointerUpdate& p, base::ByteWriter& w) {
  if (p.xor_mask.size() > 0xFFFF || p.and_mask.size() > 0xFFFF)
    return base::Error::msg("Color Pointer Update: mask lengths {}/{} exceed 65535",
                            p.xor_mask.size(), p.and_mask.size());
  w.u16le(p.cache_index);
  w.u16le(p.hot_x);
  w.u16le(p.hot_y);
  w.u16le(p.width);
  w.u16le(p.height);
  w.u16le(static_cast<std::uint16_t>(p.and_mask.size()));
  w.u16le(static_cast<std::uint16_t>(p.xor_mask.size()));
  w.bytes(p.xor_mask);
  w.bytes(p.and_mask);
  return {};
}

}  // namespace

base::Status encode_bitmap_update(const BitmapUpdate& u, base::ByteWriter& w) {
  if (u.rectangles.size() > 0xFFFF)
    return base::Error::msg("Bitmap Update: numberRectangles: {} exceeds 65535",
                            u.rectangles.size());
  for (const auto& b : u.rectangles)
    if (b.data.size() + 8 > 0xFFFF)
      return base::Error::msg("Bitmap Update: bitmapLength: {} bytes exceed 65535", b.data.size());
  w.u16le(kUpdateTypeBitmap);
  w.u16le(static_cast<std::uint16_t>(u.rectangles.size()));
  for (const auto& b : u.rectangles) {
    std::uint16_t flags = b.flags;
    const bool header = b.compressed_header.has_value() && (flags & kBitmapCompression);
    if (!header && (flags & kBitmapCompression)) flags |= kNoBitmapCompressionHdr;
    w.u16le(b.dest_left);
    w.u16le(b.dest_top);
    w.u16le(b.dest_right);
    w.u16le(b.dest_bottom);
    w.u16le(b.width);
    w.u16le(b.height);
    w.u16le(b.bits_per_pixel);
    w.u16le(flags);
    w.u16le(static_cast<std::uint16_t>(b.data.size() + (header ? 8 : 0)));
    if (header) {
      w.u16le(0);  // cbCompFirstRowSize
      w.u16le(b.compressed_header->main_body_size);
      w.u16le(b.compressed_header->scan_width);
      w.u16le(b.compressed_header->uncompressed_size);
    }
    w.bytes(b.data);
  }
  return {};
}

base::Result<BitmapUpdate> decode_bitmap_update(base::ByteView data) {
  base::ByteReader r(data, "Bitmap Update");
  BitmapUpdate u;
  std::uint16_t type = r.u16le("updateType");
  if (r.ok() && type != kUpdateTypeBitmap)
    r.fail("updateType", fmt::format("{} is not UPDATETYPE_BITMAP", type));
  std::uint16_t count = r.u16le("numberRectangles");
  if (r.ok() && count > r.remaining() / 18)
    r.fail("numberRectangles", fmt::format("{} rectangles do not fit", count));
  for (unsigned i = 0; i < count && r.ok(); ++i) {
    BitmapData b;
    b.dest_left = r.u16le("destLeft");
    b.dest_top = r.u16le("destTop");
    b.dest_right = r.u16le("destRight");
    b.dest_bottom = r.u16le("destBottom");
    b.width = r.u16le("width");
    b.height = r.u16le("height");
    b.bits_per_pixel = r.u16le("bitsPerPixel");
    b.flags = r.u16le("flags");
    std::uint16_t len = r.u16le("bitmapLength");
    auto body = r.sub(len, "bitmapDataStream");
    if (has_compr_header(b.flags)) {
      body.skip(2, "cbCompFirstRowSize");
      BitmapCompressedHeader h;
      h.main_body_size = body.u16le("cbCompMainBodySize");
      h.scan_width = body.u16le("cbScanWidth");
      h.uncompressed_size = body.u16le("cbUncompressedSize");
      b.compressed_header = h;
    }
    auto rest = body.rest();
    if (!body.ok()) return body.error();
    b.data.assign(rest.begin(), rest.end());
    if (r.ok()) u.rectangles.push_back(std::move(b));
  }
  return done(r, std::move(u));
}

void encode_palette_update(const PaletteUpdate& u, base::ByteWriter& w) {
  w.u16le(kUpdateTypePalette);
  w.u16le(0);
  w.u32le(static_cast<std::uint32_t>(u.entries.size()));
  for (const auto& e : u.entries) w.bytes(e);
}

base::Result<PaletteUpdate> decode_palette_update(base::ByteView data) {
  base::ByteReader r(data, "Palette Update");
  PaletteUpdate u;
  std::uint16_t type = r.u16le("updateType");
  if (r.ok() && type != kUpdateTypePalette)
    r.fail("updateType", fmt::format("{} is not UPDATETYPE_PALETTE", type));
  r.skip(2, "pad2Octets");
  std::uint32_t count = r.u32le("numberColors");
  if (r.ok() && count > 256) r.fail("numberColors", fmt::format("{} exceeds 256", count));
  for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
    auto e = r.bytes(3, "paletteEntries");
    if (r.ok()) u.entries.push_back({e[0], e[1], e[2]});
  }
  return done(r, std::move(u));
}

void encode_surface_command(const SurfaceCommand& c, base::ByteWriter& w) {
  if (const auto* fm = std::get_if<FrameMarkerCommand>(&c)) {
    w.u16le(static_cast<std::uint16_t>(SurfaceCommandType::FrameMarker));
    w.u16le(fm->frame_action);
    w.u32le(fm->frame_id);
    return;
  }
  const auto& s = std::get<SurfaceBitsCommand>(c);
  w.u16le(static_cast<std::uint16_t>(s.stream ? SurfaceCommandType::StreamSurfaceBits
                                              : SurfaceCommandType::SetSurfaceBits));
  w.u16le(s.dest_left);
  w.u16le(s.dest_top);
  w.u16le(s.dest_right);
  w.u16le(s.dest_bottom);
  const auto& b = s.bitmap;
  w.u8(b.bpp);
  w.u8(static_cast<std::uint8_t>(b.ex_header ? (b.flags | kExCompressedBitmapHeaderPresent)
                                             : (b.flags & ~kExCompressedBitmapHeaderPresent)));
  w.u8(0);  // reserved
  w.u8(b.codec_id);
  w.u16le(b.width);
  w.u16le(b.height);
  w.u32le(static_cast<std::uint32_t>(b.data.size()));
  if (b.ex_header) w.bytes(*b.ex_header);
  w.bytes(b.data);
}

base::Result<std::vector<SurfaceCommand>> decode_surface_commands(base::ByteView data) {
  base::ByteReader r(data, "Surface Commands Update");
  std::vector<SurfaceCommand> out;
  while (r.ok() && !r.empty()) {
    std::uint16_t type = r.u16le("cmdType");
    switch (static_cast<SurfaceCommandType>(type)) {
      case SurfaceCommandType::FrameMarker: {
        FrameMarkerCommand fm;
        fm.frame_action = r.u16le("frameAction");
        fm.frame_id = r.u32le("frameId");
        if (r.ok()) out.emplace_back(fm);
        break;
      }
      case SurfaceCommandType::SetSurfaceBits:
      case SurfaceCommandType::StreamSurfaceBits: {
        SurfaceBitsCommand s;
        s.stream = type == static_cast<std::uint16_t>(SurfaceCommandType::StreamSurfaceBits);
        s.dest_left = r.u16le("destLeft");
        s.dest_top = r.u16le("destTop");
        s.dest_right = r.u16le("destRight");
        s.dest_bottom = r.u16le("destBottom");
        auto& b = s.bitmap;
        b.bpp = r.u8("bpp");
        b.flags = r.u8("flags");
        r.skip(1, "reserved");
        b.codec_id = r.u8("codecID");
        b.width = r.u16le("width");
        b.height = r.u16le("height");
        std::uint32_t len = r.u32le("bitmapDataLength");
        if (b.flags & kExCompressedBitmapHeaderPresent) {
          // The flag is carried by the presence of ex_header.
          b.flags = static_cast<std::uint8_t>(b.flags & ~kExCompressedBitmapHeaderPresent);
          auto h = r.bytes(24, "exBitmapDataHeader");
          if (r.ok()) {
            b.ex_header.emplace();
            std::copy(h.begin(), h.end(), b.ex_header->begin());
          }
        }
        auto bits = r.bytes(len, "bitmapData");
        if (r.ok()) {
          b.data.assign(bits.begin(), bits.end());
          out.emplace_back(std::move(s));
        }
        break;
      }
      default:
        if (r.ok()) r.fail("cmdType", fmt::format("unknown command {:#06x}", type));
    }
  }
  return done(r, std::move(out));
}

void encode_pointer_position(const PointerPositionUpdate& u, base::ByteWriter& w) {
  w.u16le(u.x);
  w.u16le(u.y);
}

base::Result<PointerPositionUpdate> decode_pointer_position(base::ByteView data) {
  base::ByteReader r(data, "Pointer Position Update");
  PointerPositionUpdate u;
  u.x = r.u16le("xPos");
  u.y = r.u16le("yPos");
  return done(r, u);
}

void encode_cached_pointer(const CachedPointerUpdate& u, base::ByteWriter& w) {
  w.u16le(u.cache_index);
}

base::Result<CachedPointerUpdate> decode_cached_pointer(base::ByteView data) {
  base::ByteReader r(data, "Cached Pointer Update");
  CachedPointerUpdate u;
  u.cache_index = r.u16le("cacheIndex");
  return done(r, u);
}

base::Status encode_color_pointer(const ColorPointerUpdate& u, base::ByteWriter& w) {
  return write_color_pointer(u, w);
}

base::Result<ColorPointerUpdate> decode_color_pointer(base::ByteView data) {
  base::ByteReader r(data, "Color Pointer Update");
  ColorPointerUpdate u;
  read_color_pointer(r, u);
  return done(r, std::move(u));
}

base::Status encode_new_pointer(const NewPointerUpdate& u, base::ByteWriter& w) {
  w.u16le(u.xor_bpp);
  return write_color_pointer(u.color, w);
}

base::Result<NewPointerUpdate> decode_new_pointer(base::ByteView data) {
  base::ByteReader r(data, "New Pointer Update");
  NewPointerUpdate u;
  u.xor_bpp = r.u16le("xorBpp");
  read_color_pointer(r, u.color);
  return done(r, std::move(u));
}

void encode_large_pointer(const LargePointerUpdate& u, base::ByteWriter& w) {
  w.u16le(u.xor_bpp);
  w.u16le(u.cache_index);
  w.u16le(u.hot_x);
  w.u16le(u.hot_y);
  w.u16le(u.width);
  w.u16le(u.height);
  w.u32le(static_cast<std::uint32_t>(u.and_mask.size()));
  w.u32le(static_cast<std::uint32_t>(u.xor_mask.size()));
  w.bytes(u.xor_mask);
  w.bytes(u.and_mask);
}

base::Result<LargePointerUpdate> decode_large_pointer(base::ByteView data) {
  base::ByteReader r(data, "Large Pointer Update");
  LargePointerUpdate u;
  u.xor_bpp = r.u16le("xorBpp");
  u.cache_index = r.u16le("cacheIndex");
  u.hot_x = r.u16le("hotSpot.xPos");
  u.hot_y = r.u16le("hotSpot.yPos");
  u.width = r.u16le("width");
  u.height = r.u16le("height");
  std::uint32_t and_len = r.u32le("lengthAndMask");
  std::uint32_t xor_len = r.u32le("lengthXorMask");
  auto x = r.bytes(xor_len, "xorMaskData");
  auto a = r.bytes(and_len, "andMaskData");
  u.xor_mask.assign(x.begin(), x.end());
  u.and_mask.assign(a.begin(), a.end());
  return done(r, std::move(u));
}

base::Result<std::optional<SlowPathGraphics>> slow_path_graphics(std::uint8_t pdu_type2,
                                                                 base::ByteView body) {
  constexpr std::uint8_t kUpdate = 0x02;
  constexpr std::uint8_t kPointer = 0x1B;
  auto out = [](std::uint8_t code, base::ByteView data) {
    return base::Result<std::optional<SlowPathGraphics>>(
        std::optional<SlowPathGraphics>(SlowPathGraphics{code, data}));
  };
  if (pdu_type2 == kUpdate) {
    base::ByteReader r(body, "Update PDU");
    std::uint16_t type = r.peek_u16le("updateType");
    if (!r.ok()) return r.error();
    switch (type) {
      case kUpdateTypeBitmap:
        return out(0x1, body);  // TS_UPDATE_BITMAP_DATA keeps its updateType
      case kUpdateTypePalette:
        return out(0x2, body);  // so does TS_UPDATE_PALETTE_DATA
      case 0x0003:
        return out(0x3, {});  // UPDATETYPE_SYNCHRONIZE
      default:
        return std::optional<SlowPathGraphics>();
    }
  }
  if (pdu_type2 == kPointer) {
    base::ByteReader r(body, "Pointer PDU");
    std::uint16_t type = r.u16le("messageType");
    r.skip(2, "pad2Octets");
    if (!r.ok()) return r.error();
    base::ByteView rest = r.rest();
    switch (type) {
      case 0x0001: {  // TS_PTRMSGTYPE_SYSTEM
        base::ByteReader s(rest, "Pointer PDU");
        std::uint32_t sys = s.u32le("systemPointerType");
        if (!s.ok()) return s.error();
        if (sys == 0) return out(0x5, {});       // SYSPTR_NULL: hidden
        if (sys == 0x7F00) return out(0x6, {});  // SYSPTR_DEFAULT
        return std::optional<SlowPathGraphics>();
      }
      case 0x0003:
        return out(0x8, rest);  // position
      case 0x0006:
        return out(0x9, rest);  // colour
      case 0x0007:
        return out(0xA, rest);  // cached
      case 0x0008:
        return out(0xB, rest);  // new
      case 0x0009:
        return out(0xC, rest);  // large
      default:
        return std::optional<SlowPathGraphics>();
    }
  }
  return std::optional<SlowPathGraphics>();
}

}  // namespace rdp::core
