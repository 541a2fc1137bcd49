// BGRA to NV12 (BT.709 full range): exact values of known colours, every colour against the
// exact rational formula, odd sizes writing every chroma sample and nothing past a row.
#include "common/codecs/nv12.hpp"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cstring>
#include <random>
#include <vector>

namespace codecs {
namespace {

struct Yuv {
  int y, cb, cr;
};

Yuv convert_flat(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> px(2 * 2 * 4);
  for (int i = 0; i < 4; ++i) {
    px[4 * i] = b;
    px[4 * i + 1] = g;
    px[4 * i + 2] = r;
    px[4 * i + 3] = 0x5A;
  }
  std::uint8_t y[4], uv[2];
  bgra_to_nv12(px.data(), 8, 2, 2, y, 2, uv, 2);
  return {y[0], uv[0], uv[1]};
}

TEST(Nv12, KnownColours) {
  struct Case {
    std::uint8_t r, g, b;
    Yuv want;
  };
  // Worked by hand from Y' = 0.2126 R + 0.7152 G + 0.0722 B, Cb = (B − Y') / 1.8556 + 128,
  // Cr = (R − Y') / 1.5748 + 128; red and blue reach 255.5 and clamp.
  const Case cases[] = {
      {0, 0, 0, {0, 128, 128}},         {255, 255, 255, {255, 128, 128}},
      {128, 128, 128, {128, 128, 128}}, {255, 0, 0, {54, 99, 255}},
      {0, 255, 0, {182, 30, 12}},       {0, 0, 255, {18, 255, 116}},
      {255, 255, 0, {237, 1, 140}},     {0, 255, 255, {201, 157, 1}},
      {255, 0, 255, {73, 226, 244}},    {100, 150, 200, {143, 159, 101}},
  };
  for (const auto& c : cases) {
    const Yuv got = convert_flat(c.r, c.g, c.b);
    EXPECT_EQ(got.y, c.want.y) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    EXPECT_EQ(got.cb, c.want.cb) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    EXPECT_EQ(got.cr, c.want.cr) << int(c.r) << "," << int(c.g) << "," << int(c.b);
  }
}

// Colours whose luma is exactly k + 0.5 round up (half away from zero).
TEST(Nv12, TiesRoundUp) {
  int ties = 0;
  for (int r = 0; r < 256 && ties < 20; ++r)
    for (int g = 0; g < 256 && ties < 20; g += 7)
      for (int b = 0; b < 256 && ties < 20; ++b) {
        const int n = 2126 * r + 7152 * g + 722 * b;
        if (n % 10000 != 5000) continue;
        ++ties;
        EXPECT_EQ(convert_flat(static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                               static_cast<std::uint8_t>(b))
                      .y,
                  n / 10000 + 1);
      }
  EXPECT_EQ(ties, 20);
}

TEST(Nv12, EveryColourMatchesTheExactFormula) {
  // 4096 × 4096: every 24-bit colour once; the 2 × 2 blocks mix neighbouring colours.
  const std::uint32_t w = 4096, h = 4096;
  std::vector<std::uint8_t> bgra(std::size_t{w} * h * 4);
  for (std::uint32_t i = 0; i < w * h; ++i) {
    bgra[4 * i] = static_cast<std::uint8_t>(i);
    bgra[4 * i + 1] = static_cast<std::uint8_t>(i >> 8);
    bgra[4 * i + 2] = static_cast<std::uint8_t>(i >> 16);
    bgra[4 * i + 3] = 0;
  }
  std::vector<std::uint8_t> y(w * h), uv(w * h / 2), ry(w * h), ruv(w * h / 2);
  bgra_to_nv12_reference(bgra.data(), w * 4, w, h, ry.data(), w, ruv.data(), w);
  for (bool simd : {true, false}) {
    bgra_to_nv12(bgra.data(), w * 4, w, h, y.data(), w, uv.data(), w, simd);
    EXPECT_TRUE(y == ry) << "simd " << simd;
    EXPECT_TRUE(uv == ruv) << "simd " << simd;
  }
}

// The SIMD rows are compiled for several instruction sets and the best one runs here; the
// others (the Mac runs another) must give the same bytes: every colour, and odd sizes whose
// rows end in partial vectors, on each compiled target this machine can run.
TEST(Nv12, EverySimdTargetMatchesTheExactFormula) {
  const std::uint32_t w = 4096, h = 4096;
  std::vector<std::uint8_t> bgra(std::size_t{w} * h * 4);
  for (std::uint32_t i = 0; i < w * h; ++i) {
    bgra[4 * i] = static_cast<std::uint8_t>(i);
    bgra[4 * i + 1] = static_cast<std::uint8_t>(i >> 8);
    bgra[4 * i + 2] = static_cast<std::uint8_t>(i >> 16);
    bgra[4 * i + 3] = static_cast<std::uint8_t>(i * 37);
  }
  std::vector<std::uint8_t> ry(w * h), ruv(w * h / 2);
  bgra_to_nv12_reference(bgra.data(), w * 4, w, h, ry.data(), w, ruv.data(), w);
  // 131 × 7 from inside the picture (stride unchanged): every row ends in a partial vector.
  const std::uint32_t sw = 131, sh = 7;
  std::vector<std::uint8_t> sry(sw * sh), sruv(2 * 66 * 4);
  bgra_to_nv12_reference(bgra.data() + 4 * 1001, w * 4, sw, sh, sry.data(), sw, sruv.data(), 132);
  const auto targets = hwy::SupportedAndGeneratedTargets();
  EXPECT_GE(targets.size(), 2u) << "only one SIMD target compiled";
  for (const std::int64_t target : targets) {
    hwy::SetSupportedTargetsForTest(target);
    std::vector<std::uint8_t> y(w * h), uv(w * h / 2);
    bgra_to_nv12(bgra.data(), w * 4, w, h, y.data(), w, uv.data(), w);
    EXPECT_TRUE(y == ry) << hwy::TargetName(target);
    EXPECT_TRUE(uv == ruv) << hwy::TargetName(target);
    std::vector<std::uint8_t> sy(sw * sh), suv(2 * 66 * 4);
    bgra_to_nv12(bgra.data() + 4 * 1001, w * 4, sw, sh, sy.data(), sw, suv.data(), 132);
    EXPECT_TRUE(sy == sry) << hwy::TargetName(target) << " " << sw << "x" << sh;
    EXPECT_TRUE(suv == sruv) << hwy::TargetName(target) << " " << sw << "x" << sh;
  }
  hwy::SetSupportedTargetsForTest(0);
}

TEST(Nv12, RandomBlocksMatchTheExactFormula) {
  std::mt19937 rng(7);
  const std::uint32_t w = 1920, h = 1080;
  std::vector<std::uint8_t> bgra(std::size_t{w} * h * 4);
  for (auto& b : bgra) b = static_cast<std::uint8_t>(rng());
  std::vector<std::uint8_t> y(w * h), uv(w * h / 2), ry(w * h), ruv(w * h / 2);
  bgra_to_nv12_reference(bgra.data(), w * 4, w, h, ry.data(), w, ruv.data(), w);
  for (bool simd : {true, false}) {
    bgra_to_nv12(bgra.data(), w * 4, w, h, y.data(), w, uv.data(), w, simd);
    EXPECT_TRUE(y == ry) << "simd " << simd;
    EXPECT_TRUE(uv == ruv) << "simd " << simd;
  }
}

TEST(Nv12, OddSizesWriteEveryChromaSampleAndNothingMore) {
  struct Size {
    std::uint32_t w, h;
  };
  std::mt19937 rng(11);
  for (bool simd : {true, false})
    for (const Size s :
         {Size{1, 1}, Size{3, 3}, Size{5, 2}, Size{2, 5}, Size{63, 65}, Size{1921, 1081}}) {
      const std::size_t src_stride = s.w * 4 + 12, y_stride = s.w + 7, cw = (s.w + 1) / 2,
                        ch = (s.h + 1) / 2;
      const std::size_t uv_stride = cw * 2 + 5;
      std::vector<std::uint8_t> bgra(src_stride * s.h);
      for (auto& b : bgra) b = static_cast<std::uint8_t>(rng());
      std::vector<std::uint8_t> y(y_stride * s.h, 0xEE), uv(uv_stride * ch, 0xEE);
      std::vector<std::uint8_t> ry(y_stride * s.h, 0xEE), ruv(uv_stride * ch, 0xEE);
      // A sentinel 0xEE in the real output could be a real value: run twice with different
      // sentinels and require both runs to agree, then compare with the reference.
      bgra_to_nv12(bgra.data(), src_stride, s.w, s.h, y.data(), y_stride, uv.data(), uv_stride,
                   simd);
      std::vector<std::uint8_t> y2(y_stride * s.h, 0x11), uv2(uv_stride * ch, 0x11);
      bgra_to_nv12(bgra.data(), src_stride, s.w, s.h, y2.data(), y_stride, uv2.data(), uv_stride,
                   simd);
      bgra_to_nv12_reference(bgra.data(), src_stride, s.w, s.h, ry.data(), y_stride, ruv.data(),
                             uv_stride);
      for (std::size_t r = 0; r < s.h; ++r)
        for (std::size_t c = 0; c < y_stride; ++c) {
          const std::size_t i = r * y_stride + c;
          if (c < s.w) {
            ASSERT_EQ(y[i], y2[i]) << s.w << "x" << s.h << " luma unwritten at " << c << "," << r;
            ASSERT_EQ(y[i], ry[i]) << s.w << "x" << s.h << " at " << c << "," << r;
          } else {
            ASSERT_EQ(y[i], 0xEE) << "written past the row at " << c << "," << r;
            ASSERT_EQ(y2[i], 0x11);
          }
        }
      for (std::size_t r = 0; r < ch; ++r)
        for (std::size_t c = 0; c < uv_stride; ++c) {
          const std::size_t i = r * uv_stride + c;
          if (c < 2 * cw) {
            ASSERT_EQ(uv[i], uv2[i])
                << s.w << "x" << s.h << " chroma unwritten at " << c << "," << r;
            ASSERT_EQ(uv[i], ruv[i]) << s.w << "x" << s.h << " at " << c << "," << r;
          } else {
            ASSERT_EQ(uv[i], 0xEE) << "chroma written past the row at " << c << "," << r;
          }
        }
    }
}

}  // namespace
}  // namespace codecs
