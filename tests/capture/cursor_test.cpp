// Cursor shape capture: change detection, the operator scale, the pointer-PDU size limit, the
// hot spot and the premultiplied-to-straight conversion.
#include "server/src/capture/cursor.hpp"

#include <gtest/gtest.h>

namespace quorix::capture {
namespace {

platform::CursorImage solid(std::uint16_t w, std::uint16_t h, std::uint16_t hx, std::uint16_t hy) {
  platform::CursorImage c;
  c.width = w, c.height = h, c.hot_x = hx, c.hot_y = hy;
  c.pixels.assign(size_t(w) * h * 4, 0);
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    c.pixels[i * 4] = 200, c.pixels[i * 4 + 1] = 100, c.pixels[i * 4 + 2] = 50;
    c.pixels[i * 4 + 3] = 255;
  }
  return c;
}

class FixedCursor final : public platform::CursorSource {
 public:
  std::optional<platform::CursorImage> sample() override { return image; }
  std::optional<platform::CursorImage> image;
};

TEST(Cursor, UnchangedShapeYieldsOneUpdateAndAHotSpotMoveAnother) {
  FixedCursor src;
  src.image = solid(16, 16, 1, 1);
  CursorState st;
  EXPECT_TRUE(sample_cursor(src, st));
  EXPECT_FALSE(sample_cursor(src, st));
  EXPECT_FALSE(sample_cursor(src, st));
  src.image->hot_x = 5;
  auto p = sample_cursor(src, st);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->hot_x, 5);
}

struct ScaleCase {
  std::uint16_t w, h;
  double scale;
  std::uint16_t want_w, want_h;
};

class CursorScale : public testing::TestWithParam<ScaleCase> {};

TEST_P(CursorScale, FinalSize) {
  const auto& c = GetParam();
  FixedCursor src;
  src.image = solid(c.w, c.h, c.w / 2, c.h / 2);
  CursorState st;
  st.scale = c.scale;
  auto p = sample_cursor(src, st);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, c.want_w);
  EXPECT_EQ(p->height, c.want_h);
  EXPECT_EQ(p->data.size(), size_t(c.want_w) * c.want_h * 4);
  EXPECT_LT(p->hot_x, p->width);
  EXPECT_LT(p->hot_y, p->height);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CursorScale,
                         testing::Values(ScaleCase{32, 32, 2.0, 64, 64},
                                         ScaleCase{256, 256, 1.0, 127, 127},
                                         ScaleCase{128, 128, 1.0, 127, 127},
                                         ScaleCase{5, 5, 0.1, 1, 1},
                                         ScaleCase{24, 24, 1.0, 24, 24}));

TEST(Cursor, DoubledScaleDoublesTheHotSpot) {
  FixedCursor src;
  src.image = solid(32, 32, 3, 7);
  CursorState st;
  st.scale = 2.0;
  auto p = sample_cursor(src, st);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->hot_x, 6);
  EXPECT_EQ(p->hot_y, 14);
  EXPECT_EQ(p->data[0], 200);  // a solid sprite keeps its colour through area averaging
  EXPECT_EQ(p->data[3], 255);
}

TEST(Cursor, HotSpotOutsideTheSpriteIsClamped) {
  FixedCursor src;
  src.image = solid(10, 10, 40, 12);
  CursorState st;
  auto p = sample_cursor(src, st);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->hot_x, 9);
  EXPECT_EQ(p->hot_y, 9);
}

TEST(Cursor, TransparentPixelsCountOnlyInTheAlphaAverage) {
  platform::CursorImage c = solid(2, 1, 0, 0);
  c.pixels[4] = c.pixels[5] = c.pixels[6] = 0;  // second pixel: black, fully transparent
  c.pixels[7] = 0;
  auto s = scale_sprite(c, 1, 1);
  EXPECT_EQ(s.pixels[0], 200);
  EXPECT_EQ(s.pixels[3], 128);  // half the area is opaque
}

TEST(Cursor, PremultipliedArgbBecomesStraightRgba) {
  std::uint32_t argb[3] = {0x80404040u, 0x00FFFFFFu, 0xFF102030u};
  std::uint8_t rgba[12];
  platform::unpremultiply_argb(argb, 3, rgba);
  EXPECT_EQ(std::vector<int>(rgba, rgba + 4), (std::vector<int>{128, 128, 128, 128}));
  EXPECT_EQ(std::vector<int>(rgba + 4, rgba + 8), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(std::vector<int>(rgba + 8, rgba + 12), (std::vector<int>{0x10, 0x20, 0x30, 255}));
}

TEST(Cursor, ScaleClamp) {
  EXPECT_EQ(clamp_cursor_scale(0.01), 0.1);
  EXPECT_EQ(clamp_cursor_scale(20), 8.0);
  EXPECT_EQ(clamp_cursor_scale(std::nan("")), 1.0);
  EXPECT_EQ(clamp_cursor_scale(1.5), 1.5);
}

TEST(Cursor, HashSeesEveryField) {
  auto a = solid(4, 4, 0, 0), b = a;
  EXPECT_EQ(cursor_hash(a), cursor_hash(b));
  b.hot_y = 1;
  EXPECT_NE(cursor_hash(a), cursor_hash(b));
  b = a;
  b.pixels[5] ^= 1;
  EXPECT_NE(cursor_hash(a), cursor_hash(b));
  // SipHash-1-3 differs from a plain checksum: different lengths of zeros differ.
  std::uint8_t z[16] = {};
  EXPECT_NE(siphash13(z, 8), siphash13(z, 9));
}

}  // namespace
}  // namespace quorix::capture
