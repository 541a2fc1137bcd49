// The H.264 bitmap streams of the graphics pipeline's wire-to-surface commands:
// RFX_AVC420_BITMAP_STREAM (a RFX_AVC420_METABLOCK of region rectangles and quantisation
// values, then the Annex-B bitstream) and the RFX_AVC444 / AVC444v2 stream header that
// carries one or two such streams.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "common/rdp/egfx/egfx.hpp"

namespace rdp::egfx {

// RDPGFX_H264_QUANT_QUALITY: qpVal carries the quantisation parameter (bits 0..5) and the
// progressive flag (bit 7); qualityVal is 0..100.
struct QuantQuality {
  std::uint8_t qp = 0;
  bool progressive = false;
  std::uint8_t quality = 100;
  bool operator==(const QuantQuality&) const = default;
};

struct Avc420Metablock {
  std::vector<Rect16> region_rects;
  std::vector<QuantQuality> quant_quality_vals;  // one per region
  bool operator==(const Avc420Metablock&) const = default;
};

// A decoded RFX_AVC420_BITMAP_STREAM; the bitstream is a view into the decoded bytes.
struct Avc420Stream {
  Avc420Metablock meta;
  base::ByteView bitstream;
};

// The most region rectangles accepted in one metablock (a hostile count is refused before any
// allocation; the bytes present bound it as well).
inline constexpr std::uint32_t kMaxRegionRects = 65'535;

// Appends the metablock and the bitstream. The two lists must have the same length.
base::Status write_avc420_stream(base::ByteWriter& w, const Avc420Metablock& meta,
                                 base::ByteView bitstream);
base::Result<base::Bytes> encode_avc420_stream(const Avc420Metablock& meta,
                                               base::ByteView bitstream);
// Decodes a whole RFX_AVC420_BITMAP_STREAM: the rest after the metablock is the bitstream.
base::Result<Avc420Stream> decode_avc420_stream(base::ByteView data);

// Appends a complete RDPGFX_WIRE_TO_SURFACE_PDU_1 with codec AVC420 without building the
// bitmap data separately (the server's send path: the bitstream is copied once).
base::Status write_avc420_wire_to_surface(base::ByteWriter& w, std::uint16_t surface_id,
                                          std::uint8_t pixel_format, const Rect16& dest_rect,
                                          const Avc420Metablock& meta, base::ByteView bitstream);

// RFX_AVC444(V2)_BITMAP_STREAM LC values.
inline constexpr std::uint8_t kAvc444LumaAndChroma = 0;  // stream 1 luma, stream 2 chroma
inline constexpr std::uint8_t kAvc444LumaOnly = 1;       // stream 1 luma, no stream 2
inline constexpr std::uint8_t kAvc444ChromaOnly = 2;     // stream 1 chroma, no stream 2

struct Avc444Stream {
  std::uint8_t lc = kAvc444LumaAndChroma;
  Avc420Stream stream1;
  std::optional<Avc420Stream> stream2;  // present exactly when lc is kAvc444LumaAndChroma
};

base::Status write_avc444_stream(base::ByteWriter& w, std::uint8_t lc,
                                 base::ByteView avc420_stream1, base::ByteView avc420_stream2);
// Decodes the header and both embedded AVC420 streams. LC 3, a first-stream size past the
// data, a missing second stream (LC 0) or bytes after the only stream (LC 1, 2) are errors.
base::Result<Avc444Stream> decode_avc444_stream(base::ByteView data);

}  // namespace rdp::egfx
