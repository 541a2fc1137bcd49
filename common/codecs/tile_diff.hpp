// Which 64 × 64 tiles of a 32-bit image differ between two copies (the bitmap path's
// framebuffer diff compares a new bitmap with the client's copy this way). A tile is dirty when
// any byte of any of its rows differs; the comparison stops at the first difference of a tile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace codecs {

inline constexpr std::uint32_t kTileSize = 64;

struct TileGrid {
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
  std::vector<std::uint8_t> dirty;  // columns × rows, row-major; 1 = dirty
};

// Compares width × height pixels (4 bytes each) of `a` and `b`, each with its own stride.
void diff_tiles(const std::uint8_t* a, size_t a_stride, const std::uint8_t* b, size_t b_stride,
                std::uint32_t width, std::uint32_t height, TileGrid& out);

}  // namespace codecs
