#include "common/codecs/tile_diff.hpp"

#include <algorithm>
#include <cstring>

namespace codecs {

// glibc's memcmp is already vectorised for the 256-byte spans of a tile row, and measured faster
// here than a Highway loop that reads every byte; what matters is reading memory in order.
void diff_tiles(const std::uint8_t* a, size_t a_stride, const std::uint8_t* b, size_t b_stride,
                std::uint32_t width, std::uint32_t height, TileGrid& out) {
  out.columns = (width + kTileSize - 1) / kTileSize;
  out.rows = (height + kTileSize - 1) / kTileSize;
  out.dirty.assign(size_t(out.columns) * out.rows, 0);
  // Row by row across a band of tiles, so memory is read in order; a tile already found dirty
  // is not read again.
  for (std::uint32_t ty = 0; ty < out.rows; ++ty) {
    std::uint8_t* flags = out.dirty.data() + size_t(ty) * out.columns;
    std::uint32_t clean = out.columns;
    const std::uint32_t y1 = std::min(height, (ty + 1) * kTileSize);
    for (std::uint32_t y = ty * kTileSize; y < y1 && clean > 0; ++y) {
      const std::uint8_t* ra = a + size_t(y) * a_stride;
      const std::uint8_t* rb = b + size_t(y) * b_stride;
      for (std::uint32_t tx = 0; tx < out.columns; ++tx) {
        if (flags[tx]) continue;
        const size_t x0 = size_t(tx) * kTileSize * 4;
        const size_t n = size_t(std::min(width - tx * kTileSize, kTileSize)) * 4;
        if (std::memcmp(ra + x0, rb + x0, n) != 0) {
          flags[tx] = 1;
          --clean;
        }
      }
    }
  }
}

}  // namespace codecs
