#include "common/rdp/egfx/egfx.hpp"

#include <fmt/format.h>

#include "common/rdp/core/pdu_error.hpp"
#include "common/rdp/fields/field_io.hpp"

namespace rdp::egfx {
namespace {

// ---- fixed field lists, shared by the encoder and the decoder ----

template <class Io, class R>
void rect_fields(Io& io, R& r) {
  io.u16(r.left, "left");
  io.u16(r.top, "top");
  io.u16(r.right, "right");
  io.u16(r.bottom, "bottom");
}

template <class Io, class P>
void fields_of(Io& io, P& p) {
  using T = std::remove_const_t<P>;
  if constexpr (std::is_same_v<T, DeleteEncodingContext>) {
    io.u16(p.surface_id, "surfaceId");
    io.u32(p.codec_context_id, "codecContextId");
  } else if constexpr (std::is_same_v<T, SurfaceToCache>) {
    io.u16(p.surface_id, "surfaceId");
    io.u64(p.cache_key, "cacheKey");
    io.u16(p.cache_slot, "cacheSlot");
    rect_fields(io, p.rect_src);
  } else if constexpr (std::is_same_v<T, EvictCacheEntry>) {
    io.u16(p.cache_slot, "cacheSlot");
  } else if constexpr (std::is_same_v<T, CreateSurface>) {
    io.u16(p.surface_id, "surfaceId");
    io.u16(p.width, "width");
    io.u16(p.height, "height");
    io.u8(p.pixel_format, "pixelFormat");
  } else if constexpr (std::is_same_v<T, DeleteSurface>) {
    io.u16(p.surface_id, "surfaceId");
  } else if constexpr (std::is_same_v<T, StartFrame>) {
    io.u32(p.timestamp, "timestamp");
    io.u32(p.frame_id, "frameId");
  } else if constexpr (std::is_same_v<T, EndFrame>) {
    io.u32(p.frame_id, "frameId");
  } else if constexpr (std::is_same_v<T, FrameAcknowledge>) {
    io.u32(p.queue_depth, "queueDepth");
    io.u32(p.frame_id, "frameId");
    io.u32(p.total_frames_decoded, "totalFramesDecoded");
  } else if constexpr (std::is_same_v<T, MapSurfaceToOutput>) {
    io.u16(p.surface_id, "surfaceId");
    io.pad(2, "reserved");
    io.u32(p.output_origin_x, "outputOriginX");
    io.u32(p.output_origin_y, "outputOriginY");
  } else if constexpr (std::is_same_v<T, MapSurfaceToWindow>) {
    io.u16(p.surface_id, "surfaceId");
    io.u64(p.window_id, "windowId");
    io.u32(p.mapped_width, "mappedWidth");
    io.u32(p.mapped_height, "mappedHeight");
  } else if constexpr (std::is_same_v<T, QoeFrameAcknowledge>) {
    io.u32(p.frame_id, "frameId");
    io.u32(p.timestamp, "timestamp");
    io.u16(p.time_diff_se, "timeDiffSE");
    io.u16(p.time_diff_edr, "timeDiffEDR");
  } else if constexpr (std::is_same_v<T, MapSurfaceToScaledOutput>) {
    io.u16(p.surface_id, "surfaceId");
    io.pad(2, "reserved");
    io.u32(p.output_origin_x, "outputOriginX");
    io.u32(p.output_origin_y, "outputOriginY");
    io.u32(p.target_width, "targetWidth");
    io.u32(p.target_height, "targetHeight");
  } else if constexpr (std::is_same_v<T, MapSurfaceToScaledWindow>) {
    io.u16(p.surface_id, "surfaceId");
    io.u64(p.window_id, "windowId");
    io.u32(p.mapped_width, "mappedWidth");
    io.u32(p.mapped_height, "mappedHeight");
    io.u32(p.target_width, "targetWidth");
    io.u32(p.target_height, "targetHeight");
  }
}

template <class T>
constexpr bool kFixedLayout =
    std::is_same_v<T, DeleteEncodingContext> || std::is_same_v<T, SurfaceToCache> ||
    std::is_same_v<T, EvictCacheEntry> || std::is_same_v<T, CreateSurface> ||
    std::is_same_v<T, DeleteSurface> || std::is_same_v<T, StartFrame> ||
    std::is_same_v<T, EndFrame> || std::is_same_v<T, FrameAcknowledge> ||
    std::is_same_v<T, MapSurfaceToOutput> || std::is_same_v<T, MapSurfaceToWindow> ||
    std::is_same_v<T, QoeFrameAcknowledge> || std::is_same_v<T, MapSurfaceToScaledOutput> ||
    std::is_same_v<T, MapSurfaceToScaledWindow>;

template <class T>
constexpr std::uint16_t kCmdId = 0;
template <>
constexpr std::uint16_t kCmdId<WireToSurface1> = RDPGFX_CMDID_WIRETOSURFACE_1;
template <>
constexpr std::uint16_t kCmdId<WireToSurface2> = RDPGFX_CMDID_WIRETOSURFACE_2;
template <>
constexpr std::uint16_t kCmdId<DeleteEncodingContext> = RDPGFX_CMDID_DELETEENCODINGCONTEXT;
template <>
constexpr std::uint16_t kCmdId<SolidFill> = RDPGFX_CMDID_SOLIDFILL;
template <>
constexpr std::uint16_t kCmdId<SurfaceToSurface> = RDPGFX_CMDID_SURFACETOSURFACE;
template <>
constexpr std::uint16_t kCmdId<SurfaceToCache> = RDPGFX_CMDID_SURFACETOCACHE;
template <>
constexpr std::uint16_t kCmdId<CacheToSurface> = RDPGFX_CMDID_CACHETOSURFACE;
template <>
constexpr std::uint16_t kCmdId<EvictCacheEntry> = RDPGFX_CMDID_EVICTCACHEENTRY;
template <>
constexpr std::uint16_t kCmdId<CreateSurface> = RDPGFX_CMDID_CREATESURFACE;
template <>
constexpr std::uint16_t kCmdId<DeleteSurface> = RDPGFX_CMDID_DELETESURFACE;
template <>
constexpr std::uint16_t kCmdId<StartFrame> = RDPGFX_CMDID_STARTFRAME;
template <>
constexpr std::uint16_t kCmdId<EndFrame> = RDPGFX_CMDID_ENDFRAME;
template <>
constexpr std::uint16_t kCmdId<FrameAcknowledge> = RDPGFX_CMDID_FRAMEACKNOWLEDGE;
template <>
constexpr std::uint16_t kCmdId<ResetGraphics> = RDPGFX_CMDID_RESETGRAPHICS;
template <>
constexpr std::uint16_t kCmdId<MapSurfaceToOutput> = RDPGFX_CMDID_MAPSURFACETOOUTPUT;
template <>
constexpr std::uint16_t kCmdId<CacheImportOffer> = RDPGFX_CMDID_CACHEIMPORTOFFER;
template <>
constexpr std::uint16_t kCmdId<CacheImportReply> = RDPGFX_CMDID_CACHEIMPORTREPLY;
template <>
constexpr std::uint16_t kCmdId<CapsAdvertise> = RDPGFX_CMDID_CAPSADVERTISE;
template <>
constexpr std::uint16_t kCmdId<CapsConfirm> = RDPGFX_CMDID_CAPSCONFIRM;
template <>
constexpr std::uint16_t kCmdId<MapSurfaceToWindow> = RDPGFX_CMDID_MAPSURFACETOWINDOW;
template <>
constexpr std::uint16_t kCmdId<QoeFrameAcknowledge> = RDPGFX_CMDID_QOEFRAMEACKNOWLEDGE;
template <>
constexpr std::uint16_t kCmdId<MapSurfaceToScaledOutput> = RDPGFX_CMDID_MAPSURFACETOSCALEDOUTPUT;
template <>
constexpr std::uint16_t kCmdId<MapSurfaceToScaledWindow> = RDPGFX_CMDID_MAPSURFACETOSCALEDWINDOW;

bool known_pixel_format(std::uint8_t f) {
  return f == GFX_PIXEL_FORMAT_XRGB_8888 || f == GFX_PIXEL_FORMAT_ARGB_8888;
}

base::Status check_pixel_format(std::string_view what, std::uint8_t f) {
  if (!known_pixel_format(f))
    return invalid_field(what, "pixelFormat", fmt::format("unknown pixel format 0x{:02x}", f));
  return {};
}

base::Status check_rect(std::string_view what, std::string_view field, const Rect16& r) {
  if (r.left > r.right || r.top > r.bottom)
    return invalid_field(
        what, field,
        fmt::format("inverted rectangle ({}, {}, {}, {})", r.left, r.top, r.right, r.bottom));
  return {};
}

template <class Vec>
base::Status check_count(std::string_view what, std::string_view field, const Vec& v, size_t max) {
  if (v.size() > max)
    return invalid_field(what, field, fmt::format("{} entries (at most {})", v.size(), max));
  return {};
}

void write_rect(base::ByteWriter& w, const Rect16& r) {
  fields::FieldWriter io(w);
  rect_fields(io, r);
}

Rect16 read_rect(base::ByteReader& r) {
  Rect16 rect;
  fields::FieldReader io(r);
  rect_fields(io, rect);
  return rect;
}

void write_point(base::ByteWriter& w, const Point16& p) {
  w.i16le(p.x);
  w.i16le(p.y);
}

// Reads a u16 count of `entry_size`-byte entries and checks they fit in what is left.
base::Result<std::uint16_t> read_count(base::ByteReader& r, std::string_view what,
                                       std::string_view field, size_t entry_size,
                                       size_t max = 0xFFFF) {
  std::uint16_t n = r.u16le(field);
  KX_TRY(r.status());
  if (n > max) return invalid_field(what, field, fmt::format("{} entries (at most {})", n, max));
  if (size_t{n} * entry_size > r.remaining())
    return not_enough_bytes(fmt::format("{}: {}", what, field), r.remaining(),
                            size_t{n} * entry_size);
  return n;
}

std::vector<Point16> read_points(base::ByteReader& r, std::uint16_t n) {
  std::vector<Point16> pts(n);
  for (auto& p : pts) {
    p.x = static_cast<std::int16_t>(r.u16le("x"));
    p.y = static_cast<std::int16_t>(r.u16le("y"));
  }
  return pts;
}

// ---- bodies (everything after the header) ----

base::Status write_body(base::ByteWriter& w, const WireToSurface1& p) {
  constexpr std::string_view what = "RDPGFX_WIRE_TO_SURFACE_PDU_1";
  KX_TRY(check_pixel_format(what, p.pixel_format));
  KX_TRY(check_rect(what, "destRect", p.dest_rect));
  w.u16le(p.surface_id);
  w.u16le(p.codec_id);
  w.u8(p.pixel_format);
  write_rect(w, p.dest_rect);
  w.u32le(static_cast<std::uint32_t>(p.bitmap_data.size()));
  w.bytes(p.bitmap_data);
  return {};
}

base::Status write_body(base::ByteWriter& w, const WireToSurface2& p) {
  KX_TRY(check_pixel_format("RDPGFX_WIRE_TO_SURFACE_PDU_2", p.pixel_format));
  w.u16le(p.surface_id);
  w.u16le(p.codec_id);
  w.u32le(p.codec_context_id);
  w.u8(p.pixel_format);
  w.u32le(static_cast<std::uint32_t>(p.bitmap_data.size()));
  w.bytes(p.bitmap_data);
  return {};
}

base::Status write_body(base::ByteWriter& w, const SolidFill& p) {
  constexpr std::string_view what = "RDPGFX_SOLIDFILL_PDU";
  KX_TRY(check_count(what, "fillRectCount", p.fill_rects, 0xFFFF));
  for (const auto& r : p.fill_rects) KX_TRY(check_rect(what, "fillRects", r));
  w.u16le(p.surface_id);
  w.u8(p.fill_pixel.b);
  w.u8(p.fill_pixel.g);
  w.u8(p.fill_pixel.r);
  w.u8(p.fill_pixel.xa);
  w.u16le(static_cast<std::uint16_t>(p.fill_rects.size()));
  for (const auto& r : p.fill_rects) write_rect(w, r);
  return {};
}

base::Status write_body(base::ByteWriter& w, const SurfaceToSurface& p) {
  constexpr std::string_view what = "RDPGFX_SURFACE_TO_SURFACE_PDU";
  KX_TRY(check_count(what, "destPtsCount", p.dest_pts, 0xFFFF));
  KX_TRY(check_rect(what, "rectSrc", p.rect_src));
  w.u16le(p.surface_id_src);
  w.u16le(p.surface_id_dest);
  write_rect(w, p.rect_src);
  w.u16le(static_cast<std::uint16_t>(p.dest_pts.size()));
  for (const auto& pt : p.dest_pts) write_point(w, pt);
  return {};
}

base::Status write_body(base::ByteWriter& w, const CacheToSurface& p) {
  KX_TRY(check_count("RDPGFX_CACHE_TO_SURFACE_PDU", "destPtsCount", p.dest_pts, 0xFFFF));
  w.u16le(p.cache_slot);
  w.u16le(p.surface_id);
  w.u16le(static_cast<std::uint16_t>(p.dest_pts.size()));
  for (const auto& pt : p.dest_pts) write_point(w, pt);
  return {};
}

base::Status write_body(base::ByteWriter& w, const ResetGraphics& p) {
  constexpr std::string_view what = "RDPGFX_RESET_GRAPHICS_PDU";
  if (p.width == 0 || p.width > kMaxSurfaceSide || p.height == 0 || p.height > kMaxSurfaceSide)
    return invalid_field(what, "width/height",
                         fmt::format("{}x{} is outside 1..{}", p.width, p.height, kMaxSurfaceSide));
  KX_TRY(check_count(what, "monitorCount", p.monitors, kMaxMonitors));
  size_t start = w.size();
  w.u32le(p.width);
  w.u32le(p.height);
  w.u32le(static_cast<std::uint32_t>(p.monitors.size()));
  for (const auto& m : p.monitors) {
    w.i32le(m.left);
    w.i32le(m.top);
    w.i32le(m.right);
    w.i32le(m.bottom);
    w.u32le(m.flags);
  }
  w.zeros(kResetGraphicsPduSize - kHeaderSize - (w.size() - start));
  return {};
}

base::Status write_body(base::ByteWriter& w, const CacheImportOffer& p) {
  KX_TRY(check_count("RDPGFX_CACHE_IMPORT_OFFER_PDU", "cacheEntriesCount", p.entries,
                     kMaxCacheEntries));
  w.u16le(static_cast<std::uint16_t>(p.entries.size()));
  for (const auto& e : p.entries) {
    w.u64le(e.cache_key);
    w.u32le(e.bitmap_length);
  }
  return {};
}

base::Status write_body(base::ByteWriter& w, const CacheImportReply& p) {
  KX_TRY(check_count("RDPGFX_CACHE_IMPORT_REPLY_PDU", "importedEntriesCount", p.cache_slots,
                     kMaxCacheEntries));
  w.u16le(static_cast<std::uint16_t>(p.cache_slots.size()));
  for (auto s : p.cache_slots) w.u16le(s);
  return {};
}

base::Status write_body(base::ByteWriter& w, const CapsAdvertise& p) {
  KX_TRY(check_count("RDPGFX_CAPS_ADVERTISE_PDU", "capsSetCount", p.sets, kMaxCapsSets));
  for (const auto& s : p.sets)
    if (s.raw && s.raw->size() > kMaxCapsDataLength)
      return invalid_field("RDPGFX_CAPS_ADVERTISE_PDU", "capsDataLength", "too large");
  w.u16le(static_cast<std::uint16_t>(p.sets.size()));
  for (const auto& s : p.sets) write_capability_set(w, s);
  return {};
}

base::Status write_body(base::ByteWriter& w, const CapsConfirm& p) {
  if (p.set.raw && p.set.raw->size() > kMaxCapsDataLength)
    return invalid_field("RDPGFX_CAPS_CONFIRM_PDU", "capsDataLength", "too large");
  write_capability_set(w, p.set);
  return {};
}

template <class T>
requires kFixedLayout<T> base::Status write_body(base::ByteWriter& w, const T& p) {
  if constexpr (std::is_same_v<T, CreateSurface>) {
    constexpr std::string_view what = "RDPGFX_CREATESURFACE_PDU";
    KX_TRY(check_pixel_format(what, p.pixel_format));
    if (p.width > kMaxSurfaceSide || p.height > kMaxSurfaceSide)
      return invalid_field(what, "width/height",
                           fmt::format("{}x{} is over {}", p.width, p.height, kMaxSurfaceSide));
  }
  if constexpr (std::is_same_v<T, SurfaceToCache>)
    KX_TRY(check_rect("RDPGFX_SURFACE_TO_CACHE_PDU", "rectSrc", p.rect_src));
  fields::write_fields(w, p, [](auto& io, auto& x) { fields_of(io, x); });
  return {};
}

// ---- decoders of the bodies; `r` covers exactly the body ----

base::Result<WireToSurface1> read_wire_to_surface_1(base::ByteReader& r) {
  constexpr std::string_view what = "RDPGFX_WIRE_TO_SURFACE_PDU_1";
  WireToSurface1 p;
  p.surface_id = r.u16le("surfaceId");
  p.codec_id = r.u16le("codecId");
  p.pixel_format = r.u8("pixelFormat");
  p.dest_rect = read_rect(r);
  std::uint32_t len = r.u32le("bitmapDataLength");
  KX_TRY(r.status());
  KX_TRY(check_pixel_format(what, p.pixel_format));
  KX_TRY(check_rect(what, "destRect", p.dest_rect));
  if (len > r.remaining())
    return not_enough_bytes(fmt::format("{}: bitmapData", what), r.remaining(), len);
  auto data = r.bytes(len, "bitmapData");
  p.bitmap_data.assign(data.begin(), data.end());
  return p;
}

base::Result<WireToSurface2> read_wire_to_surface_2(base::ByteReader& r) {
  constexpr std::string_view what = "RDPGFX_WIRE_TO_SURFACE_PDU_2";
  WireToSurface2 p;
  p.surface_id = r.u16le("surfaceId");
  p.codec_id = r.u16le("codecId");
  p.codec_context_id = r.u32le("codecContextId");
  p.pixel_format = r.u8("pixelFormat");
  std::uint32_t len = r.u32le("bitmapDataLength");
  KX_TRY(r.status());
  KX_TRY(check_pixel_format(what, p.pixel_format));
  if (len > r.remaining())
    return not_enough_bytes(fmt::format("{}: bitmapData", what), r.remaining(), len);
  auto data = r.bytes(len, "bitmapData");
  p.bitmap_data.assign(data.begin(), data.end());
  return p;
}

base::Result<SolidFill> read_solid_fill(base::ByteReader& r) {
  constexpr std::string_view what = "RDPGFX_SOLIDFILL_PDU";
  SolidFill p;
  p.surface_id = r.u16le("surfaceId");
  p.fill_pixel.b = r.u8("fillPixel");
  p.fill_pixel.g = r.u8("fillPixel");
  p.fill_pixel.r = r.u8("fillPixel");
  p.fill_pixel.xa = r.u8("fillPixel");
  std::uint16_t n = KX_TRY(read_count(r, what, "fillRectCount", 8));
  p.fill_rects.resize(n);
  for (auto& rect : p.fill_rects) {
    rect = read_rect(r);
    KX_TRY(check_rect(what, "fillRects", rect));
  }
  return p;
}

base::Result<SurfaceToSurface> read_surface_to_surface(base::ByteReader& r) {
  constexpr std::string_view what = "RDPGFX_SURFACE_TO_SURFACE_PDU";
  SurfaceToSurface p;
  p.surface_id_src = r.u16le("surfaceIdSrc");
  p.surface_id_dest = r.u16le("surfaceIdDest");
  p.rect_src = read_rect(r);
  std::uint16_t n = KX_TRY(read_count(r, what, "destPtsCount", 4));
  KX_TRY(check_rect(what, "rectSrc", p.rect_src));
  p.dest_pts = read_points(r, n);
  return p;
}

base::Result<CacheToSurface> read_cache_to_surface(base::ByteReader& r) {
  CacheToSurface p;
  p.cache_slot = r.u16le("cacheSlot");
  p.surface_id = r.u16le("surfaceId");
  std::uint16_t n = KX_TRY(read_count(r, "RDPGFX_CACHE_TO_SURFACE_PDU", "destPtsCount", 4));
  p.dest_pts = read_points(r, n);
  return p;
}

base::Result<ResetGraphics> read_reset_graphics(base::ByteReader& r, std::uint32_t pdu_length) {
  constexpr std::string_view what = "RDPGFX_RESET_GRAPHICS_PDU";
  if (pdu_length != kResetGraphicsPduSize)
    return invalid_field(what, "pduLength",
                         fmt::format("{} (must be {})", pdu_length, kResetGraphicsPduSize));
  ResetGraphics p;
  p.width = r.u32le("width");
  p.height = r.u32le("height");
  std::uint32_t n = r.u32le("monitorCount");
  KX_TRY(r.status());
  if (p.width == 0 || p.width > kMaxSurfaceSide || p.height == 0 || p.height > kMaxSurfaceSide)
    return invalid_field(what, "width/height",
                         fmt::format("{}x{} is outside 1..{}", p.width, p.height, kMaxSurfaceSide));
  if (n > kMaxMonitors)
    return invalid_field(what, "monitorCount", fmt::format("{} (at most {})", n, kMaxMonitors));
  p.monitors.resize(n);
  for (auto& m : p.monitors) {
    m.left = r.i32le("left");
    m.top = r.i32le("top");
    m.right = r.i32le("right");
    m.bottom = r.i32le("bottom");
    m.flags = r.u32le("flags");
  }
  KX_TRY(r.status());
  return p;
}

base::Result<CacheImportOffer> read_cache_import_offer(base::ByteReader& r) {
  CacheImportOffer p;
  std::uint16_t n = KX_TRY(
      read_count(r, "RDPGFX_CACHE_IMPORT_OFFER_PDU", "cacheEntriesCount", 12, kMaxCacheEntries));
  p.entries.resize(n);
  for (auto& e : p.entries) {
    e.cache_key = r.u64le("cacheKey");
    e.bitmap_length = r.u32le("bitmapLength");
  }
  return p;
}

base::Result<CacheImportReply> read_cache_import_reply(base::ByteReader& r) {
  CacheImportReply p;
  std::uint16_t n = KX_TRY(
      read_count(r, "RDPGFX_CACHE_IMPORT_REPLY_PDU", "importedEntriesCount", 2, kMaxCacheEntries));
  p.cache_slots.resize(n);
  for (auto& s : p.cache_slots) s = r.u16le("cacheSlot");
  return p;
}

base::Result<CapsAdvertise> read_caps_advertise(base::ByteReader& r) {
  CapsAdvertise p;
  std::uint16_t n =
      KX_TRY(read_count(r, "RDPGFX_CAPS_ADVERTISE_PDU", "capsSetCount", 8, kMaxCapsSets));
  p.sets.reserve(n);
  for (std::uint16_t i = 0; i < n; ++i)
    p.sets.push_back(KX_TRY_CTX(read_capability_set(r), "RDPGFX_CAPS_ADVERTISE_PDU"));
  return p;
}

base::Result<CapsConfirm> read_caps_confirm(base::ByteReader& r) {
  CapsConfirm p;
  p.set = KX_TRY_CTX(read_capability_set(r), "RDPGFX_CAPS_CONFIRM_PDU");
  return p;
}

template <class T>
base::Result<T> read_fixed(base::ByteReader& r) {
  auto p = fields::read_fields<T>(r, [](auto& io, auto& x) { fields_of(io, x); });
  KX_TRY(r.status());
  if constexpr (std::is_same_v<T, CreateSurface>) {
    constexpr std::string_view what = "RDPGFX_CREATESURFACE_PDU";
    KX_TRY(check_pixel_format(what, p.pixel_format));
    if (p.width > kMaxSurfaceSide || p.height > kMaxSurfaceSide)
      return invalid_field(what, "width/height",
                           fmt::format("{}x{} is over {}", p.width, p.height, kMaxSurfaceSide));
  }
  if constexpr (std::is_same_v<T, SurfaceToCache>)
    KX_TRY(check_rect("RDPGFX_SURFACE_TO_CACHE_PDU", "rectSrc", p.rect_src));
  return p;
}

template <class T>
base::Result<Pdu> as_pdu(base::Result<T> r) {
  if (!r) return std::move(r).take_error();
  return Pdu(std::move(r).value());
}

base::Result<Pdu> read_body(std::uint16_t cmd, base::ByteReader& r, std::uint32_t pdu_length) {
  switch (cmd) {
    case RDPGFX_CMDID_WIRETOSURFACE_1:
      return as_pdu(read_wire_to_surface_1(r));
    case RDPGFX_CMDID_WIRETOSURFACE_2:
      return as_pdu(read_wire_to_surface_2(r));
    case RDPGFX_CMDID_DELETEENCODINGCONTEXT:
      return as_pdu(read_fixed<DeleteEncodingContext>(r));
    case RDPGFX_CMDID_SOLIDFILL:
      return as_pdu(read_solid_fill(r));
    case RDPGFX_CMDID_SURFACETOSURFACE:
      return as_pdu(read_surface_to_surface(r));
    case RDPGFX_CMDID_SURFACETOCACHE:
      return as_pdu(read_fixed<SurfaceToCache>(r));
    case RDPGFX_CMDID_CACHETOSURFACE:
      return as_pdu(read_cache_to_surface(r));
    case RDPGFX_CMDID_EVICTCACHEENTRY:
      return as_pdu(read_fixed<EvictCacheEntry>(r));
    case RDPGFX_CMDID_CREATESURFACE:
      return as_pdu(read_fixed<CreateSurface>(r));
    case RDPGFX_CMDID_DELETESURFACE:
      return as_pdu(read_fixed<DeleteSurface>(r));
    case RDPGFX_CMDID_STARTFRAME:
      return as_pdu(read_fixed<StartFrame>(r));
    case RDPGFX_CMDID_ENDFRAME:
      return as_pdu(read_fixed<EndFrame>(r));
    case RDPGFX_CMDID_FRAMEACKNOWLEDGE:
      return as_pdu(read_fixed<FrameAcknowledge>(r));
    case RDPGFX_CMDID_RESETGRAPHICS:
      return as_pdu(read_reset_graphics(r, pdu_length));
    case RDPGFX_CMDID_MAPSURFACETOOUTPUT:
      return as_pdu(read_fixed<MapSurfaceToOutput>(r));
    case RDPGFX_CMDID_CACHEIMPORTOFFER:
      return as_pdu(read_cache_import_offer(r));
    case RDPGFX_CMDID_CACHEIMPORTREPLY:
      return as_pdu(read_cache_import_reply(r));
    case RDPGFX_CMDID_CAPSADVERTISE:
      return as_pdu(read_caps_advertise(r));
    case RDPGFX_CMDID_CAPSCONFIRM:
      return as_pdu(read_caps_confirm(r));
    case RDPGFX_CMDID_MAPSURFACETOWINDOW:
      return as_pdu(read_fixed<MapSurfaceToWindow>(r));
    case RDPGFX_CMDID_QOEFRAMEACKNOWLEDGE:
      return as_pdu(read_fixed<QoeFrameAcknowledge>(r));
    case RDPGFX_CMDID_MAPSURFACETOSCALEDOUTPUT:
      return as_pdu(read_fixed<MapSurfaceToScaledOutput>(r));
    case RDPGFX_CMDID_MAPSURFACETOSCALEDWINDOW:
      return as_pdu(read_fixed<MapSurfaceToScaledWindow>(r));
    default:
      return unsupported_value("RDPGFX_HEADER", "cmdId", fmt::format("0x{:04x}", cmd));
  }
}

}  // namespace

std::uint16_t cmd_id(const Pdu& pdu) {
  return std::visit([](const auto& p) { return kCmdId<std::decay_t<decltype(p)>>; }, pdu);
}

std::string_view pdu_name(std::uint16_t cmd) {
  switch (cmd) {
    case RDPGFX_CMDID_WIRETOSURFACE_1:
      return "RDPGFX_WIRE_TO_SURFACE_PDU_1";
    case RDPGFX_CMDID_WIRETOSURFACE_2:
      return "RDPGFX_WIRE_TO_SURFACE_PDU_2";
    case RDPGFX_CMDID_DELETEENCODINGCONTEXT:
      return "RDPGFX_DELETE_ENCODING_CONTEXT_PDU";
    case RDPGFX_CMDID_SOLIDFILL:
      return "RDPGFX_SOLIDFILL_PDU";
    case RDPGFX_CMDID_SURFACETOSURFACE:
      return "RDPGFX_SURFACE_TO_SURFACE_PDU";
    case RDPGFX_CMDID_SURFACETOCACHE:
      return "RDPGFX_SURFACE_TO_CACHE_PDU";
    case RDPGFX_CMDID_CACHETOSURFACE:
      return "RDPGFX_CACHE_TO_SURFACE_PDU";
    case RDPGFX_CMDID_EVICTCACHEENTRY:
      return "RDPGFX_EVICT_CACHE_ENTRY_PDU";
    case RDPGFX_CMDID_CREATESURFACE:
      return "RDPGFX_CREATESURFACE_PDU";
    case RDPGFX_CMDID_DELETESURFACE:
      return "RDPGFX_DELETESURFACE_PDU";
    case RDPGFX_CMDID_STARTFRAME:
      return "RDPGFX_START_FRAME_PDU";
    case RDPGFX_CMDID_ENDFRAME:
      return "RDPGFX_END_FRAME_PDU";
    case RDPGFX_CMDID_FRAMEACKNOWLEDGE:
      return "RDPGFX_FRAME_ACKNOWLEDGE_PDU";
    case RDPGFX_CMDID_RESETGRAPHICS:
      return "RDPGFX_RESET_GRAPHICS_PDU";
    case RDPGFX_CMDID_MAPSURFACETOOUTPUT:
      return "RDPGFX_MAP_SURFACE_TO_OUTPUT_PDU";
    case RDPGFX_CMDID_CACHEIMPORTOFFER:
      return "RDPGFX_CACHE_IMPORT_OFFER_PDU";
    case RDPGFX_CMDID_CACHEIMPORTREPLY:
      return "RDPGFX_CACHE_IMPORT_REPLY_PDU";
    case RDPGFX_CMDID_CAPSADVERTISE:
      return "RDPGFX_CAPS_ADVERTISE_PDU";
    case RDPGFX_CMDID_CAPSCONFIRM:
      return "RDPGFX_CAPS_CONFIRM_PDU";
    case RDPGFX_CMDID_MAPSURFACETOWINDOW:
      return "RDPGFX_MAP_SURFACE_TO_WINDOW_PDU";
    case RDPGFX_CMDID_QOEFRAMEACKNOWLEDGE:
      return "RDPGFX_QOE_FRAME_ACKNOWLEDGE_PDU";
    case RDPGFX_CMDID_MAPSURFACETOSCALEDOUTPUT:
      return "RDPGFX_MAP_SURFACE_TO_SCALED_OUTPUT_PDU";
    case RDPGFX_CMDID_MAPSURFACETOSCALEDWINDOW:
      return "RDPGFX_MAP_SURFACE_TO_SCALED_WINDOW_PDU";
    default:
      return "RDPGFX_PDU";
  }
}

base::Status write_pdu(base::ByteWriter& w, const Pdu& pdu) {
  size_t start = w.size();
  w.u16le(cmd_id(pdu));
  w.u16le(0);  // flags
  w.u32le(0);  // pduLength, patched below
  base::Status st = std::visit([&](const auto& p) { return write_body(w, p); }, pdu);
  if (!st) {
    w.buffer().resize(start);
    return st;
  }
  size_t length = w.size() - start;
  if (length > 0xFFFFFFFFu) {
    w.buffer().resize(start);
    return invalid_field(pdu_name(cmd_id(pdu)), "pduLength", "too large");
  }
  w.patch_u32le(start + 4, static_cast<std::uint32_t>(length));
  return {};
}

base::Result<base::Bytes> encode_pdu(const Pdu& pdu) {
  base::ByteWriter w;
  KX_TRY(write_pdu(w, pdu));
  return w.take();
}

base::Result<Header> decode_header(base::ByteView data) {
  base::ByteReader r(data, "RDPGFX_HEADER");
  Header h;
  h.cmd_id = r.u16le("cmdId");
  h.flags = r.u16le("flags");
  h.pdu_length = r.u32le("pduLength");
  KX_TRY(r.status());
  if (h.pdu_length < kHeaderSize)
    return invalid_field("RDPGFX_HEADER", "pduLength",
                         fmt::format("{} is shorter than the header", h.pdu_length));
  if (h.pdu_length > data.size())
    return not_enough_bytes(fmt::format("{}: pduLength", pdu_name(h.cmd_id)), data.size(),
                            h.pdu_length);
  return h;
}

base::Result<Pdu> decode_pdu(base::ByteView data) {
  Header h = KX_TRY(decode_header(data));
  if (h.pdu_length != data.size())
    return invalid_field(pdu_name(h.cmd_id), "pduLength",
                         fmt::format("{} but the PDU has {} bytes", h.pdu_length, data.size()));
  base::ByteReader r(data.subspan(kHeaderSize), pdu_name(h.cmd_id));
  Pdu pdu = KX_TRY(read_body(h.cmd_id, r, h.pdu_length));
  KX_TRY(r.status());
  return pdu;
}

base::Result<std::vector<Pdu>> decode_pdus(base::ByteView data) {
  std::vector<Pdu> out;
  while (!data.empty()) {
    Header h = KX_TRY(decode_header(data));
    out.push_back(KX_TRY(decode_pdu(data.first(h.pdu_length))));
    data = data.subspan(h.pdu_length);
  }
  return out;
}

std::uint32_t make_timestamp(unsigned hours, unsigned minutes, unsigned seconds,
                             unsigned milliseconds) {
  return ((hours & 0x3FFu) << 22) | ((minutes & 0x3Fu) << 16) | ((seconds & 0x3Fu) << 10) |
         (milliseconds & 0x3FFu);
}

}  // namespace rdp::egfx
