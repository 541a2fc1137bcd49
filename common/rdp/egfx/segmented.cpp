#include "common/rdp/egfx/segmented.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/rdp/core/pdu_error.hpp"

namespace rdp::egfx {
namespace {

constexpr std::string_view kWhat = "RDP_SEGMENTED_DATA";

base::Status append_segment(base::ByteView bulk, BulkDecompressor* decompressor, base::Bytes& out) {
  if (bulk.empty()) return not_enough_bytes("RDP8_BULK_ENCODED_DATA", 0, 1);
  std::uint8_t header = bulk[0];
  base::ByteView data = bulk.subspan(1);
  if (decompressor) return decompressor->decompress(header, data, out);
  if (header & PACKET_COMPRESSED)
    return unsupported_value("RDP8_BULK_ENCODED_DATA", "header",
                             fmt::format("0x{:02x} (compressed, and no decompressor)", header));
  if (data.size() > kMaxSegmentData)
    return invalid_field("RDP8_BULK_ENCODED_DATA", "data",
                         fmt::format("{} bytes in one segment", data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return {};
}

}  // namespace

void write_segmented(base::ByteWriter& w, base::ByteView payload) {
  if (payload.size() <= kMaxSegmentData) {
    w.reserve(2 + payload.size());
    w.u8(DEBLOCK_SINGLE);
    w.u8(PACKET_COMPR_TYPE_RDP8);
    w.bytes(payload);
    return;
  }
  size_t count = (payload.size() + kMaxSegmentData - 1) / kMaxSegmentData;
  w.reserve(7 + count * 5 + payload.size());
  w.u8(DEBLOCK_MULTIPART);
  w.u16le(static_cast<std::uint16_t>(count));
  w.u32le(static_cast<std::uint32_t>(payload.size()));
  for (size_t off = 0; off < payload.size(); off += kMaxSegmentData) {
    size_t n = std::min(kMaxSegmentData, payload.size() - off);
    w.u32le(static_cast<std::uint32_t>(n + 1));
    w.u8(PACKET_COMPR_TYPE_RDP8);
    w.bytes(payload.subspan(off, n));
  }
}

base::Bytes wrap_segmented(base::ByteView payload) {
  base::ByteWriter w;
  write_segmented(w, payload);
  return w.take();
}

base::Result<base::Bytes> unwrap_segmented(base::ByteView data, BulkDecompressor* decompressor) {
  base::ByteReader r(data, kWhat);
  std::uint8_t descriptor = r.u8("descriptor");
  KX_TRY(r.status());
  base::Bytes out;
  if (descriptor == DEBLOCK_SINGLE) {
    KX_TRY_CTX(append_segment(r.rest(), decompressor, out), std::string(kWhat));
    return out;
  }
  if (descriptor != DEBLOCK_MULTIPART)
    return unsupported_value(kWhat, "descriptor", fmt::format("0x{:02x}", descriptor));
  std::uint16_t count = r.u16le("segmentCount");
  std::uint32_t total = r.u32le("uncompressedSize");
  KX_TRY(r.status());
  if (count == 0) return invalid_field(kWhat, "segmentCount", "no segments");
  if (total > kMaxSegmentedMessage)
    return invalid_field(kWhat, "uncompressedSize",
                         fmt::format("{} is over the {} byte cap", total, kMaxSegmentedMessage));
  // Each segment is at least 5 bytes; the reservation is bounded by the cap.
  if (size_t{count} * 5 > r.remaining())
    return not_enough_bytes(fmt::format("{}: segmentArray", kWhat), r.remaining(),
                            size_t{count} * 5);
  out.reserve(total);
  for (std::uint16_t i = 0; i < count; ++i) {
    std::uint32_t size = r.u32le("size");
    KX_TRY(r.status());
    if (size > r.remaining())
      return not_enough_bytes(fmt::format("{}: segment {}", kWhat, i), r.remaining(), size);
    KX_TRY_CTX(append_segment(r.bytes(size, "bulkData"), decompressor, out),
               fmt::format("{}: segment {}", kWhat, i));
    if (out.size() > total)
      return invalid_field(kWhat, "uncompressedSize",
                           fmt::format("segments hold more than {} bytes", total));
  }
  if (!r.empty())
    return invalid_field(kWhat, "segmentArray",
                         fmt::format("{} bytes after the last segment", r.remaining()));
  if (out.size() != total)
    return invalid_field(kWhat, "uncompressedSize",
                         fmt::format("{} but the segments hold {} bytes", total, out.size()));
  return out;
}

}  // namespace rdp::egfx
