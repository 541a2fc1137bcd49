#include "common/rdp/egfx/egfx.hpp"

#include <fmt/format.h>

#include <array>
#include <concepts>
#include <type_traits>

#include "common/rdp/core/pdu_error.hpp"
#include "common/rdp/fields/field_io.hpp"

namespace rdp::egfx {
namespace {

// ---- one entry per PDU: its cmdId and its name ----

struct PduKind {
  std::uint16_t cmd = 0;
  std::string_view name;
};

template <class T>
constexpr PduKind kKind{};
template <>
constexpr PduKind kKind<WireToSurface1>{RDPGFX_CMDID_WIRETOSURFACE_1,
                                        "RDPGFX_WIRE_TO_SURFACE_PDU_1"};
template <>
constexpr PduKind kKind<WireToSurface2>{RDPGFX_CMDID_WIRETOSURFACE_2,
                                        "RDPGFX_WIRE_TO_SURFACE_PDU_2"};
template <>
constexpr PduKind kKind<DeleteEncodingContext>{RDPGFX_CMDID_DELETEENCODINGCONTEXT,
                                               "RDPGFX_DELETE_ENCODING_CONTEXT_PDU"};
template <>
constexpr PduKind kKind<SolidFill>{RDPGFX_CMDID_SOLIDFILL, "RDPGFX_SOLIDFILL_PDU"};
template <>
constexpr PduKind kKind<SurfaceToSurface>{RDPGFX_CMDID_SURFACETOSURFACE,
                                          "RDPGFX_SURFACE_TO_SURFACE_PDU"};
template <>
constexpr PduKind kKind<SurfaceToCache>{RDPGFX_CMDID_SURFACETOCACHE, "RDPGFX_SURFACE_TO_CACHE_PDU"};
template <>
constexpr PduKind kKind<CacheToSurface>{RDPGFX_CMDID_CACHETOSURFACE, "RDPGFX_CACHE_TO_SURFACE_PDU"};
template <>
constexpr PduKind kKind<EvictCacheEntry>{RDPGFX_CMDID_EVICTCACHEENTRY,
                                         "RDPGFX_EVICT_CACHE_ENTRY_PDU"};
template <>
constexpr PduKind kKind<CreateSurface>{RDPGFX_CMDID_CREATESURFACE, "RDPGFX_CREATESURFACE_PDU"};
template <>
constexpr PduKind kKind<DeleteSurface>{RDPGFX_CMDID_DELETESURFACE, "RDPGFX_DELETESURFACE_PDU"};
template <>
constexpr PduKind kKind<StartFrame>{RDPGFX_CMDID_STARTFRAME, "RDPGFX_START_FRAME_PDU"};
template <>
constexpr PduKind kKind<EndFrame>{RDPGFX_CMDID_ENDFRAME, "RDPGFX_END_FRAME_PDU"};
template <>
constexpr PduKind kKind<FrameAcknowledge>{RDPGFX_CMDID_FRAMEACKNOWLEDGE,
                                          "RDPGFX_FRAME_ACKNOWLEDGE_PDU"};
template <>
constexpr PduKind kKind<ResetGraphics>{RDPGFX_CMDID_RESETGRAPHICS, "RDPGFX_RESET_GRAPHICS_PDU"};
template <>
constexpr PduKind kKind<MapSurfaceToOutput>{RDPGFX_CMDID_MAPSURFACETOOUTPUT,
                                            "RDPGFX_MAP_SURFACE_TO_OUTPUT_PDU"};
template <>
constexpr PduKind kKind<CacheImportOffer>{RDPGFX_CMDID_CACHEIMPORTOFFER,
                                          "RDPGFX_CACHE_IMPORT_OFFER_PDU"};
template <>
constexpr PduKind kKind<CacheImportReply>{RDPGFX_CMDID_CACHEIMPORTREPLY,
                                          "RDPGFX_CACHE_IMPORT_REPLY_PDU"};
template <>
constexpr PduKind kKind<CapsAdvertise>{RDPGFX_CMDID_CAPSADVERTISE, "RDPGFX_CAPS_ADVERTISE_PDU"};
template <>
constexpr PduKind kKind<CapsConfirm>{RDPGFX_CMDID_CAPSCONFIRM, "RDPGFX_CAPS_CONFIRM_PDU"};
template <>
constexpr PduKind kKind<MapSurfaceToWindow>{RDPGFX_CMDID_MAPSURFACETOWINDOW,
                                            "RDPGFX_MAP_SURFACE_TO_WINDOW_PDU"};
template <>
constexpr PduKind kKind<QoeFrameAcknowledge>{RDPGFX_CMDID_QOEFRAMEACKNOWLEDGE,
                                             "RDPGFX_QOE_FRAME_ACKNOWLEDGE_PDU"};
template <>
constexpr PduKind kKind<MapSurfaceToScaledOutput>{RDPGFX_CMDID_MAPSURFACETOSCALEDOUTPUT,
                                                  "RDPGFX_MAP_SURFACE_TO_SCALED_OUTPUT_PDU"};
template <>
constexpr PduKind kKind<MapSurfaceToScaledWindow>{RDPGFX_CMDID_MAPSURFACETOSCALEDWINDOW,
                                                  "RDPGFX_MAP_SURFACE_TO_SCALED_WINDOW_PDU"};

// P is T, or const T when encoding.
template <class P, class T>
concept Is = std::is_same_v<std::remove_const_t<P>, T>;

// ---- checks of values, shared by the encoder and the decoder ----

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

// A decoder's short read; an encoder cannot fail here.
template <class Io>
base::Status io_status(Io& io) {
  if constexpr (Io::kReading) return io.reader().status();
  return {};
}

// ---- field lists, shared by the encoder and the decoder ----

template <class Io, class R>
void rect_fields(Io& io, R& r) {
  io.u16(r.left, "left");
  io.u16(r.top, "top");
  io.u16(r.right, "right");
  io.u16(r.bottom, "bottom");
}

template <class Io, class P>
void point_fields(Io& io, P& p) {
  io.i16(p.x, "x");
  io.i16(p.y, "y");
}

template <class Io, class M>
void monitor_fields(Io& io, M& m) {
  io.i32(m.left, "left");
  io.i32(m.top, "top");
  io.i32(m.right, "right");
  io.i32(m.bottom, "bottom");
  io.u32(m.flags, "flags");
}

// The map-surface PDUs: the scaled forms add a target size to the plain ones' fields.
template <class Io, class P>
void output_map_fields(Io& io, P& p) {
  io.u16(p.surface_id, "surfaceId");
  io.pad(2, "reserved");
  io.u32(p.output_origin_x, "outputOriginX");
  io.u32(p.output_origin_y, "outputOriginY");
}

template <class Io, class P>
void window_map_fields(Io& io, P& p) {
  io.u16(p.surface_id, "surfaceId");
  io.u64(p.window_id, "windowId");
  io.u32(p.mapped_width, "mappedWidth");
  io.u32(p.mapped_height, "mappedHeight");
}

template <class Io, class P>
void target_size_fields(Io& io, P& p) {
  io.u32(p.target_width, "targetWidth");
  io.u32(p.target_height, "targetHeight");
}

// A u16 count of `entry_size`-byte entries: written from the list's size (at most `max`), or
// read, checked against `max` and against what is left, and the list sized to it.
template <class Io, class Vec>
base::Status list_count(Io& io, Vec& v, std::string_view what, std::string_view field,
                        size_t entry_size, size_t max) {
  if constexpr (Io::kReading) {
    auto& r = io.reader();
    std::uint16_t n = r.u16le(field);
    KX_TRY(r.status());
    if (n > max) return invalid_field(what, field, fmt::format("{} entries (at most {})", n, max));
    if (size_t{n} * entry_size > r.remaining())
      return not_enough_bytes(fmt::format("{}: {}", what, field), r.remaining(),
                              size_t{n} * entry_size);
    v.resize(n);
  } else {
    KX_TRY(check_count(what, field, v, max));
    io.u16(static_cast<std::uint16_t>(v.size()), field);
  }
  return {};
}

// bitmapDataLength, then (after the caller's checks) bitmapData.
template <class Io, class B>
std::uint32_t bitmap_length(Io& io, B& data) {
  auto len = static_cast<std::uint32_t>(data.size());
  io.u32(len, "bitmapDataLength");
  return len;
}

template <class Io, class B>
base::Status bitmap_data(Io& io, B& data, std::uint32_t len, std::string_view what) {
  if constexpr (Io::kReading) {
    auto& r = io.reader();
    if (len > r.remaining())
      return not_enough_bytes(fmt::format("{}: bitmapData", what), r.remaining(), len);
    auto bytes = r.bytes(len, "bitmapData");
    data.assign(bytes.begin(), bytes.end());
  } else {
    io.writer().bytes(data);
  }
  return {};
}

// ---- bodies (everything after the header), one function for both directions ----

template <class Io, Is<WireToSurface1> P>
base::Status body(Io& io, P& p) {
  constexpr std::string_view what = kKind<WireToSurface1>.name;
  io.u16(p.surface_id, "surfaceId");
  io.u16(p.codec_id, "codecId");
  io.u8(p.pixel_format, "pixelFormat");
  rect_fields(io, p.dest_rect);
  std::uint32_t len = bitmap_length(io, p.bitmap_data);
  KX_TRY(io_status(io));
  KX_TRY(check_pixel_format(what, p.pixel_format));
  KX_TRY(check_rect(what, "destRect", p.dest_rect));
  return bitmap_data(io, p.bitmap_data, len, what);
}

template <class Io, Is<WireToSurface2> P>
base::Status body(Io& io, P& p) {
  constexpr std::string_view what = kKind<WireToSurface2>.name;
  io.u16(p.surface_id, "surfaceId");
  io.u16(p.codec_id, "codecId");
  io.u32(p.codec_context_id, "codecContextId");
  io.u8(p.pixel_format, "pixelFormat");
  std::uint32_t len = bitmap_length(io, p.bitmap_data);
  KX_TRY(io_status(io));
  KX_TRY(check_pixel_format(what, p.pixel_format));
  return bitmap_data(io, p.bitmap_data, len, what);
}

template <class Io, Is<SolidFill> P>
base::Status body(Io& io, P& p) {
  constexpr std::string_view what = kKind<SolidFill>.name;
  io.u16(p.surface_id, "surfaceId");
  io.u8(p.fill_pixel.b, "fillPixel");
  io.u8(p.fill_pixel.g, "fillPixel");
  io.u8(p.fill_pixel.r, "fillPixel");
  io.u8(p.fill_pixel.xa, "fillPixel");
  KX_TRY(list_count(io, p.fill_rects, what, "fillRectCount", 8, 0xFFFF));
  for (auto& rect : p.fill_rects) {
    rect_fields(io, rect);
    KX_TRY(check_rect(what, "fillRects", rect));
  }
  return {};
}

template <class Io, Is<SurfaceToSurface> P>
base::Status body(Io& io, P& p) {
  constexpr std::string_view what = kKind<SurfaceToSurface>.name;
  io.u16(p.surface_id_src, "surfaceIdSrc");
  io.u16(p.surface_id_dest, "surfaceIdDest");
  rect_fields(io, p.rect_src);
  KX_TRY(list_count(io, p.dest_pts, what, "destPtsCount", 4, 0xFFFF));
  KX_TRY(check_rect(what, "rectSrc", p.rect_src));
  for (auto& pt : p.dest_pts) point_fields(io, pt);
  return {};
}

template <class Io, Is<CacheToSurface> P>
base::Status body(Io& io, P& p) {
  io.u16(p.cache_slot, "cacheSlot");
  io.u16(p.surface_id, "surfaceId");
  KX_TRY(list_count(io, p.dest_pts, kKind<CacheToSurface>.name, "destPtsCount", 4, 0xFFFF));
  for (auto& pt : p.dest_pts) point_fields(io, pt);
  return {};
}

// The decoder has checked pduLength (kResetGraphicsPduSize) already; the encoder pads to it.
template <class Io, Is<ResetGraphics> P>
base::Status body(Io& io, P& p) {
  constexpr std::string_view what = kKind<ResetGraphics>.name;
  io.u32(p.width, "width");
  io.u32(p.height, "height");
  auto n = static_cast<std::uint32_t>(p.monitors.size());
  io.u32(n, "monitorCount");
  KX_TRY(io_status(io));
  if (p.width == 0 || p.width > kMaxSurfaceSide || p.height == 0 || p.height > kMaxSurfaceSide)
    return invalid_field(what, "width/height",
                         fmt::format("{}x{} is outside 1..{}", p.width, p.height, kMaxSurfaceSide));
  if constexpr (Io::kReading) {
    if (n > kMaxMonitors)
      return invalid_field(what, "monitorCount", fmt::format("{} (at most {})", n, kMaxMonitors));
    p.monitors.resize(n);
  } else {
    KX_TRY(check_count(what, "monitorCount", p.monitors, kMaxMonitors));
  }
  for (auto& m : p.monitors) monitor_fields(io, m);
  if constexpr (!Io::kReading) io.pad(kResetGraphicsPduSize - kHeaderSize - 12 - 20 * n, "pad");
  return io_status(io);
}

template <class Io, Is<CacheImportOffer> P>
base::Status body(Io& io, P& p) {
  KX_TRY(list_count(io, p.entries, kKind<CacheImportOffer>.name, "cacheEntriesCount", 12,
                    kMaxCacheEntries));
  for (auto& e : p.entries) {
    io.u64(e.cache_key, "cacheKey");
    io.u32(e.bitmap_length, "bitmapLength");
  }
  return {};
}

template <class Io, Is<CacheImportReply> P>
base::Status body(Io& io, P& p) {
  KX_TRY(list_count(io, p.cache_slots, kKind<CacheImportReply>.name, "importedEntriesCount", 2,
                    kMaxCacheEntries));
  for (auto& s : p.cache_slots) io.u16(s, "cacheSlot");
  return {};
}

// The capability sets have a codec of their own (caps.hpp).
template <class Io, Is<CapsAdvertise> P>
base::Status body(Io& io, P& p) {
  constexpr std::string_view what = kKind<CapsAdvertise>.name;
  if constexpr (Io::kReading) {
    KX_TRY(list_count(io, p.sets, what, "capsSetCount", 8, kMaxCapsSets));
    for (auto& s : p.sets) s = KX_TRY_CTX(read_capability_set(io.reader()), std::string(what));
  } else {
    KX_TRY(check_count(what, "capsSetCount", p.sets, kMaxCapsSets));
    for (const auto& s : p.sets)
      if (s.raw && s.raw->size() > kMaxCapsDataLength)
        return invalid_field(what, "capsDataLength", "too large");
    io.u16(static_cast<std::uint16_t>(p.sets.size()), "capsSetCount");
    for (const auto& s : p.sets) write_capability_set(io.writer(), s);
  }
  return {};
}

template <class Io, Is<CapsConfirm> P>
base::Status body(Io& io, P& p) {
  constexpr std::string_view what = kKind<CapsConfirm>.name;
  if constexpr (Io::kReading) {
    p.set = KX_TRY_CTX(read_capability_set(io.reader()), std::string(what));
  } else {
    if (p.set.raw && p.set.raw->size() > kMaxCapsDataLength)
      return invalid_field(what, "capsDataLength", "too large");
    write_capability_set(io.writer(), p.set);
  }
  return {};
}

// The PDUs that are a plain sequence of fields.
template <class Io, class P>
requires(Is<P, DeleteEncodingContext> || Is<P, SurfaceToCache> || Is<P, EvictCacheEntry> ||
         Is<P, CreateSurface> || Is<P, DeleteSurface> || Is<P, StartFrame> || Is<P, EndFrame> ||
         Is<P, FrameAcknowledge> || Is<P, MapSurfaceToOutput> || Is<P, MapSurfaceToWindow> ||
         Is<P, QoeFrameAcknowledge> || Is<P, MapSurfaceToScaledOutput> ||
         Is<P, MapSurfaceToScaledWindow>) base::Status body(Io& io, P& p) {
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
    output_map_fields(io, p);
  } else if constexpr (std::is_same_v<T, MapSurfaceToWindow>) {
    window_map_fields(io, p);
  } else if constexpr (std::is_same_v<T, QoeFrameAcknowledge>) {
    io.u32(p.frame_id, "frameId");
    io.u32(p.timestamp, "timestamp");
    io.u16(p.time_diff_se, "timeDiffSE");
    io.u16(p.time_diff_edr, "timeDiffEDR");
  } else if constexpr (std::is_same_v<T, MapSurfaceToScaledOutput>) {
    output_map_fields(io, p);
    target_size_fields(io, p);
  } else if constexpr (std::is_same_v<T, MapSurfaceToScaledWindow>) {
    window_map_fields(io, p);
    target_size_fields(io, p);
  }
  KX_TRY(io_status(io));
  if constexpr (std::is_same_v<T, CreateSurface>) {
    constexpr std::string_view what = kKind<CreateSurface>.name;
    KX_TRY(check_pixel_format(what, p.pixel_format));
    if (p.width > kMaxSurfaceSide || p.height > kMaxSurfaceSide)
      return invalid_field(what, "width/height",
                           fmt::format("{}x{} is over {}", p.width, p.height, kMaxSurfaceSide));
  }
  if constexpr (std::is_same_v<T, SurfaceToCache>)
    KX_TRY(check_rect(kKind<SurfaceToCache>.name, "rectSrc", p.rect_src));
  return {};
}

// ---- dispatch on cmdId ----

// Decodes one body; `r` covers exactly the body.
template <class T>
base::Result<Pdu> read_one(base::ByteReader& r, std::uint32_t pdu_length) {
  if constexpr (std::is_same_v<T, ResetGraphics>) {
    if (pdu_length != kResetGraphicsPduSize)
      return invalid_field(kKind<T>.name, "pduLength",
                           fmt::format("{} (must be {})", pdu_length, kResetGraphicsPduSize));
  }
  T p{};
  fields::FieldReader io(r);
  KX_TRY(body(io, p));
  return Pdu(std::move(p));
}

struct PduEntry {
  PduKind kind;
  base::Result<Pdu> (*read)(base::ByteReader&, std::uint32_t);
};

template <class... T>
constexpr std::array<PduEntry, sizeof...(T)> make_table(const std::variant<T...>*) {
  return {{{kKind<T>, &read_one<T>}...}};
}

// In the order of the Pdu alternatives.
constexpr auto kPdus = make_table(static_cast<const Pdu*>(nullptr));

const PduEntry* find_pdu(std::uint16_t cmd) {
  for (const auto& e : kPdus)
    if (e.kind.cmd == cmd) return &e;
  return nullptr;
}

}  // namespace

std::uint16_t cmd_id(const Pdu& pdu) { return kPdus[pdu.index()].kind.cmd; }

std::string_view pdu_name(std::uint16_t cmd) {
  const PduEntry* e = find_pdu(cmd);
  return e ? e->kind.name : "RDPGFX_PDU";
}

base::Status write_pdu(base::ByteWriter& w, const Pdu& pdu) {
  size_t start = w.size();
  w.u16le(cmd_id(pdu));
  w.u16le(0);  // flags
  w.u32le(0);  // pduLength, patched below
  base::Status st = std::visit(
      [&](const auto& p) {
        fields::FieldWriter io(w);
        return body(io, p);
      },
      pdu);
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
  const PduEntry* e = find_pdu(h.cmd_id);
  if (!e) return unsupported_value("RDPGFX_HEADER", "cmdId", fmt::format("0x{:04x}", h.cmd_id));
  base::ByteReader r(data.subspan(kHeaderSize), e->kind.name);
  Pdu pdu = KX_TRY(e->read(r, h.pdu_length));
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
