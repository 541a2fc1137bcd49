// The plain bitmap codec: RDP 6.0 bitmap streams (MS-RDPEGDI 2.2.2.5.1, planar, run-length
// encoded, no alpha plane) and the fast-path bitmap update (MS-RDPBCGR TS_UPDATE_BITMAP_DATA)
// that carries a rectangle as horizontal strips of such streams.
//
// How the bitmap path calls it: keep one `PlanarEncoder` per connection (its scratch planes and
// strip buffer are reused for every rectangle), wrap the rectangle's pixels in an `Image`
// (`order` from the update's pixel format, e.g. kBgra), and call
//   encoder.encode_bitmap_update(image, x, y, payload)
// `payload` (cleared first, its capacity kept) then holds the whole update payload, updateType
// included, ready for a fast-path update with code 0x1 (FASTPATH_UPDATETYPE_BITMAP). Widths that
// are not a multiple of 4 are padded on the right with copies of the last column; the
// destination rectangle keeps the real width, so the client draws only the real pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"

namespace codecs::planar {

// Byte positions of red, green and blue inside a 4-byte pixel; the fourth byte is never read.
struct ChannelOrder {
  std::uint8_t r = 2;
  std::uint8_t g = 1;
  std::uint8_t b = 0;
};
inline constexpr ChannelOrder kBgra{2, 1, 0};  // bytes B, G, R, A/X
inline constexpr ChannelOrder kRgba{0, 1, 2};  // bytes R, G, B, A/X
inline constexpr ChannelOrder kArgb{1, 2, 3};  // bytes A/X, R, G, B
inline constexpr ChannelOrder kAbgr{3, 2, 1};  // bytes A/X, B, G, R

// A view of 32-bit pixels, top row first, rows `stride` bytes apart.
struct Image {
  const std::uint8_t* pixels = nullptr;
  size_t stride = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  ChannelOrder order = kBgra;
};

// Format header byte of every stream written here: RLE (0x10) and no alpha plane (0x20).
inline constexpr std::uint8_t kFormatHeader = 0x30;
// A strip's raw pixels stay within this many bytes (the compressed-data header's 16-bit sizes).
inline constexpr size_t kMaxStripBytes = 65535;
// Widths at or above this make the 16-bit row length wrap; they are refused.
inline constexpr std::uint16_t kMaxWidth = 16380;

// Which implementation of the hot loops runs. Both give identical bytes; Scalar is the reference
// the tests compare against.
enum class Path : std::uint8_t { Simd, Scalar };

// The width a rectangle is sent with: rounded up to a multiple of 4.
inline std::uint16_t padded_width(std::uint16_t width) {
  return static_cast<std::uint16_t>((std::uint32_t(width) + 3) & ~std::uint32_t(3));
}
// Rows per strip for a (padded) width: as many as keep the strip within kMaxStripBytes.
inline std::uint16_t rows_per_strip(std::uint16_t padded) {
  return static_cast<std::uint16_t>(kMaxStripBytes / (size_t(padded) * 4));
}

class PlanarEncoder {
 public:
  explicit PlanarEncoder(Path path = Path::Simd) : path_(path) {}

  // One RDP 6.0 bitmap stream of the whole image, `width` padded to `stream_width` (≥ width)
  // by repeating the last column, into `out` (resized; capacity reused). Returns its length.
  // The image must fit one strip (stream_width × 4 × height ≤ kMaxStripBytes) or the call fails.
  base::Result<size_t> encode_stream(const Image& image, std::uint16_t stream_width,
                                     base::Bytes& out);

  // The fast-path bitmap update payload of the image placed at (x, y): updateType 1,
  // numberRectangles, then one TS_BITMAP_DATA per strip (top strip first), each compressed
  // (BITMAP_COMPRESSION with the TS_CD_HEADER) as one stream.
  base::Status encode_bitmap_update(const Image& image, std::uint16_t x, std::uint16_t y,
                                    base::Bytes& out);

 private:
  // Writes one stream into `dst` (room for stream_bound bytes) and returns its length.
  size_t write_stream(const Image& image, std::uint16_t stream_width, std::uint8_t* dst);

  Path path_;
  std::vector<std::uint8_t> planes_;   // three delta planes of one strip, plus slack
  std::vector<std::uint64_t> equal_;   // per row: bit i set when byte i equals byte i + 1
  std::vector<std::uint64_t> starts_;  // per row: bit i set when a run of 4 starts at i
  base::Bytes strip_;                  // one strip's stream
};

// The most bytes a stream of this size can take.
size_t stream_bound(std::uint16_t stream_width, std::uint16_t rows);

}  // namespace codecs::planar
