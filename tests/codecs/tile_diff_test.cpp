// The 64 × 64 tile differ: edges and partial tiles, and single-byte differences in assorted
// positions of a tile.
#include "common/codecs/tile_diff.hpp"

#include <gtest/gtest.h>

#include <random>

namespace codecs {
namespace {

struct Case {
  std::uint32_t w, h;
};

class TileDiff : public testing::TestWithParam<Case> {};

TEST_P(TileDiff, FindsEveryChangedTileAndNoOther) {
  const auto [w, h] = GetParam();
  const size_t sa = size_t(w) * 4 + 8, sb = size_t(w) * 4;  // different strides
  std::vector<std::uint8_t> a(sa * h), b(sb * h);
  std::mt19937 rng(w + h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (size_t x = 0; x < size_t(w) * 4; ++x) a[y * sa + x] = b[y * sb + x] = std::uint8_t(rng());
  TileGrid g;
  diff_tiles(a.data(), sa, b.data(), sb, w, h, g);
  EXPECT_EQ(g.columns, (w + 63) / 64);
  EXPECT_EQ(g.rows, (h + 63) / 64);
  for (auto v : g.dirty) ASSERT_EQ(v, 0);
  // One changed byte at a time, in assorted spots (the last byte of a row and of the image too).
  for (int k = 0; k < 40; ++k) {
    std::uint32_t x = k == 0 ? w - 1 : std::uint32_t(rng() % w),
                  y = k == 0 ? h - 1 : std::uint32_t(rng() % h);
    int byte = k == 0 ? 3 : int(rng() % 4);
    b[y * sb + x * 4 + size_t(byte)] ^= 0x40;
    {
      diff_tiles(a.data(), sa, b.data(), sb, w, h, g);
      for (std::uint32_t ty = 0; ty < g.rows; ++ty)
        for (std::uint32_t tx = 0; tx < g.columns; ++tx)
          ASSERT_EQ(g.dirty[ty * g.columns + tx], (tx == x / 64 && ty == y / 64) ? 1 : 0)
              << "change at " << x << "," << y << " tile " << tx << "," << ty;
    }
    b[y * sb + x * 4 + size_t(byte)] ^= 0x40;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, TileDiff,
                         testing::Values(Case{1, 1}, Case{63, 65}, Case{64, 64}, Case{129, 3},
                                         Case{1920, 1080}));

}  // namespace
}  // namespace codecs
