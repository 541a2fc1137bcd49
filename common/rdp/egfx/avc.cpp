#include "common/rdp/egfx/avc.hpp"

#include <fmt/format.h>

#include "common/rdp/core/pdu_error.hpp"

namespace rdp::egfx {
namespace {

constexpr std::string_view kWhat420 = "RFX_AVC420_METABLOCK";
constexpr std::string_view kWhat444 = "RFX_AVC444_BITMAP_STREAM";

base::Status check_meta(const Avc420Metablock& meta) {
  if (meta.region_rects.size() != meta.quant_quality_vals.size())
    return invalid_field(kWhat420, "quantQualityVals",
                         fmt::format("{} values for {} regions", meta.quant_quality_vals.size(),
                                     meta.region_rects.size()));
  if (meta.region_rects.size() > kMaxRegionRects)
    return invalid_field(kWhat420, "numRegionRects", "too many regions");
  for (const auto& q : meta.quant_quality_vals) {
    if (q.qp > 0x3F) return invalid_field(kWhat420, "qpVal", fmt::format("qp {} over 63", q.qp));
  }
  for (const auto& r : meta.region_rects)
    if (r.left > r.right || r.top > r.bottom)
      return invalid_field(kWhat420, "regionRects", "inverted rectangle");
  return {};
}

void write_meta(base::ByteWriter& w, const Avc420Metablock& meta) {
  w.u32le(static_cast<std::uint32_t>(meta.region_rects.size()));
  for (const auto& r : meta.region_rects) {
    w.u16le(r.left);
    w.u16le(r.top);
    w.u16le(r.right);
    w.u16le(r.bottom);
  }
  for (const auto& q : meta.quant_quality_vals) {
    w.u8(static_cast<std::uint8_t>(q.qp | (q.progressive ? 0x80 : 0)));
    w.u8(q.quality);
  }
}

}  // namespace

base::Status write_avc420_stream(base::ByteWriter& w, const Avc420Metablock& meta,
                                 base::ByteView bitstream) {
  KX_TRY(check_meta(meta));
  write_meta(w, meta);
  w.bytes(bitstream);
  return {};
}

base::Result<base::Bytes> encode_avc420_stream(const Avc420Metablock& meta,
                                               base::ByteView bitstream) {
  base::ByteWriter w;
  KX_TRY(write_avc420_stream(w, meta, bitstream));
  return w.take();
}

base::Result<Avc420Stream> decode_avc420_stream(base::ByteView data) {
  base::ByteReader r(data, kWhat420);
  std::uint32_t n = r.u32le("numRegionRects");
  KX_TRY(r.status());
  if (n > kMaxRegionRects)
    return invalid_field(kWhat420, "numRegionRects", fmt::format("{} regions", n));
  if (size_t{n} * 10 > r.remaining())
    return not_enough_bytes(fmt::format("{}: regionRects", kWhat420), r.remaining(),
                            size_t{n} * 10);
  Avc420Stream s;
  s.meta.region_rects.resize(n);
  for (auto& rect : s.meta.region_rects) {
    rect.left = r.u16le("left");
    rect.top = r.u16le("top");
    rect.right = r.u16le("right");
    rect.bottom = r.u16le("bottom");
    if (rect.left > rect.right || rect.top > rect.bottom)
      return invalid_field(kWhat420, "regionRects",
                           fmt::format("inverted rectangle ({}, {}, {}, {})", rect.left, rect.top,
                                       rect.right, rect.bottom));
  }
  s.meta.quant_quality_vals.resize(n);
  for (auto& q : s.meta.quant_quality_vals) {
    std::uint8_t qp = r.u8("qpVal");
    q.qp = qp & 0x3F;
    q.progressive = (qp & 0x80) != 0;
    q.quality = r.u8("qualityVal");
  }
  KX_TRY(r.status());
  s.bitstream = r.rest();
  return s;
}

base::Status write_avc420_wire_to_surface(base::ByteWriter& w, std::uint16_t surface_id,
                                          std::uint8_t pixel_format, const Rect16& dest_rect,
                                          const Avc420Metablock& meta, base::ByteView bitstream) {
  constexpr std::string_view what = "RDPGFX_WIRE_TO_SURFACE_PDU_1";
  KX_TRY(check_meta(meta));
  if (pixel_format != GFX_PIXEL_FORMAT_XRGB_8888 && pixel_format != GFX_PIXEL_FORMAT_ARGB_8888)
    return invalid_field(what, "pixelFormat", "unknown pixel format");
  if (dest_rect.left > dest_rect.right || dest_rect.top > dest_rect.bottom)
    return invalid_field(what, "destRect", "inverted rectangle");
  size_t meta_size = 4 + meta.region_rects.size() * 10;
  size_t bitmap_size = meta_size + bitstream.size();
  size_t total = kHeaderSize + 17 + bitmap_size;
  if (total > 0xFFFFFFFFu) return invalid_field(what, "pduLength", "too large");
  w.reserve(total);
  w.u16le(RDPGFX_CMDID_WIRETOSURFACE_1);
  w.u16le(0);
  w.u32le(static_cast<std::uint32_t>(total));
  w.u16le(surface_id);
  w.u16le(RDPGFX_CODECID_AVC420);
  w.u8(pixel_format);
  w.u16le(dest_rect.left);
  w.u16le(dest_rect.top);
  w.u16le(dest_rect.right);
  w.u16le(dest_rect.bottom);
  w.u32le(static_cast<std::uint32_t>(bitmap_size));
  write_meta(w, meta);
  w.bytes(bitstream);
  return {};
}

base::Status write_avc444_stream(base::ByteWriter& w, std::uint8_t lc,
                                 base::ByteView avc420_stream1, base::ByteView avc420_stream2) {
  if (lc > kAvc444ChromaOnly) return invalid_field(kWhat444, "LC", fmt::format("{}", lc));
  if (avc420_stream1.size() > 0x3FFFFFFF)
    return invalid_field(kWhat444, "cbAvc420EncodedBitstream1", "too large");
  if ((lc == kAvc444LumaAndChroma) == avc420_stream2.empty())
    return invalid_field(kWhat444, "avc420EncodedBitstream2",
                         lc == kAvc444LumaAndChroma ? "missing" : "present with a single stream");
  w.u32le(static_cast<std::uint32_t>(avc420_stream1.size()) | (std::uint32_t{lc} << 30));
  w.bytes(avc420_stream1);
  w.bytes(avc420_stream2);
  return {};
}

base::Result<Avc444Stream> decode_avc444_stream(base::ByteView data) {
  base::ByteReader r(data, kWhat444);
  std::uint32_t info = r.u32le("avc420EncodedBitstreamInfo");
  KX_TRY(r.status());
  Avc444Stream s;
  s.lc = static_cast<std::uint8_t>(info >> 30);
  std::uint32_t cb1 = info & 0x3FFFFFFF;
  if (s.lc > kAvc444ChromaOnly) return invalid_field(kWhat444, "LC", "3 is not a valid value");
  if (cb1 > r.remaining())
    return not_enough_bytes(fmt::format("{}: avc420EncodedBitstream1", kWhat444), r.remaining(),
                            cb1);
  base::ByteView first = r.bytes(cb1, "avc420EncodedBitstream1");
  base::ByteView second = r.rest();
  s.stream1 = KX_TRY_CTX(decode_avc420_stream(first), std::string(kWhat444));
  if (s.lc == kAvc444LumaAndChroma) {
    if (second.empty()) return invalid_field(kWhat444, "avc420EncodedBitstream2", "missing (LC 0)");
    s.stream2 = KX_TRY_CTX(decode_avc420_stream(second), std::string(kWhat444));
  } else if (!second.empty()) {
    return invalid_field(
        kWhat444, "avc420EncodedBitstream2",
        fmt::format("{} bytes after the only stream (LC {})", second.size(), s.lc));
  }
  return s;
}

}  // namespace rdp::egfx
