// RDP_SEGMENTED_DATA (MS-RDPEGFX 2.2.5): how the server's graphics pipeline messages travel,
// one RDP8 bulk-encoded segment or several. The server sends its segments uncompressed; the
// client undoes RDP8 bulk compression through a BulkDecompressor (see zgfx.hpp).
#pragma once

#include <cstdint>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"

namespace rdp::egfx {

inline constexpr std::uint8_t DEBLOCK_SINGLE = 0xE0;
inline constexpr std::uint8_t DEBLOCK_MULTIPART = 0xE1;

// RDP8_BULK_ENCODED_DATA header: the compression type (low nibble) and flags.
inline constexpr std::uint8_t PACKET_COMPR_TYPE_RDP8 = 0x04;
inline constexpr std::uint8_t PACKET_COMPRESSED = 0x20;

// The most bytes of one segment's uncompressed data.
inline constexpr size_t kMaxSegmentData = 65'535;
// The largest message accepted after reassembly (the channel reassembly cap of the system).
inline constexpr size_t kMaxSegmentedMessage = 8'388'608;

// Undoes the bulk encoding of one segment, keeping whatever history spans segments.
class BulkDecompressor {
 public:
  virtual ~BulkDecompressor() = default;
  // Appends the uncompressed bytes of one segment (bulk header byte `header`, its data
  // `data`) to `out`; called for uncompressed segments too, which still enter the history.
  virtual base::Status decompress(std::uint8_t header, base::ByteView data, base::Bytes& out) = 0;
};

// Appends `payload` as RDP_SEGMENTED_DATA with uncompressed RDP8 segments: a single segment
// when it fits in kMaxSegmentData bytes, otherwise a multipart one.
void write_segmented(base::ByteWriter& w, base::ByteView payload);
base::Bytes wrap_segmented(base::ByteView payload);

// The message inside RDP_SEGMENTED_DATA. Without a decompressor, a compressed segment is an
// error; a multipart total other than uncompressedSize, or one past kMaxSegmentedMessage, is
// an error too.
base::Result<base::Bytes> unwrap_segmented(base::ByteView data,
                                           BulkDecompressor* decompressor = nullptr);

}  // namespace rdp::egfx
