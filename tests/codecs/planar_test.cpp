// The plain bitmap codec: update layout, strip geometry, identical SIMD and scalar output, and
// libfreerdp2's planar decoder turning every stream back into the exact input.
#include "common/codecs/planar.hpp"

#include <freerdp/codec/color.h>
#include <freerdp/codec/planar.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

namespace codecs::planar {
namespace {

enum class Content { Flat, Text, Noise };

// BGRA pixels of a synthetic picture; the alpha byte is filled with junk (it is never read).
base::Bytes make_image(std::uint16_t w, std::uint16_t h, Content c, size_t stride) {
  base::Bytes px(stride * h, 0xEE);
  std::mt19937 rng(w * 131u + h);
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 0; x < w; ++x) {
      std::uint8_t* p = px.data() + y * stride + x * 4;
      switch (c) {
        case Content::Flat:
          p[0] = 0x30, p[1] = 0x60, p[2] = 0x90;
          break;
        case Content::Text: {
          // Dark text cells on a light background, a coloured bar every 40 rows.
          bool ink = ((x / 2) % 5 != 0) && ((y % 16) < 11) && ((x * 7 + y * 3) % 11 < 5);
          std::uint8_t base = (y / 40) % 3 == 0 ? 0xF0 : 0xFF;
          p[0] = ink ? 0x20 : base;
          p[1] = ink ? 0x20 : base;
          p[2] = ink ? static_cast<std::uint8_t>(0x20 + (y % 64)) : base;
          break;
        }
        case Content::Noise:
          p[0] = static_cast<std::uint8_t>(rng());
          p[1] = static_cast<std::uint8_t>(rng());
          p[2] = static_cast<std::uint8_t>(rng());
          break;
      }
      p[3] = static_cast<std::uint8_t>(rng());
    }
  }
  return px;
}

std::uint16_t get16(const base::Bytes& b, size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

struct Strip {
  std::uint16_t left, top, right, bottom, width, height, bpp, flags, length;
  std::uint16_t first_row, main_body, scan_width, uncompressed;
  size_t stream_at;
};

std::vector<Strip> parse_update(const base::Bytes& u) {
  std::vector<Strip> out;
  EXPECT_GE(u.size(), 4u);
  EXPECT_EQ(get16(u, 0), 1);
  size_t n = get16(u, 2);
  size_t at = 4;
  for (size_t i = 0; i < n; ++i) {
    Strip s{};
    s.left = get16(u, at), s.top = get16(u, at + 2), s.right = get16(u, at + 4);
    s.bottom = get16(u, at + 6), s.width = get16(u, at + 8), s.height = get16(u, at + 10);
    s.bpp = get16(u, at + 12), s.flags = get16(u, at + 14), s.length = get16(u, at + 16);
    s.first_row = get16(u, at + 18), s.main_body = get16(u, at + 20);
    s.scan_width = get16(u, at + 22), s.uncompressed = get16(u, at + 24);
    s.stream_at = at + 26;
    at += 18 + size_t(s.length);
    out.push_back(s);
  }
  EXPECT_EQ(at, u.size());
  return out;
}

struct PlanarContext {
  BITMAP_PLANAR_CONTEXT* ctx;
  PlanarContext(std::uint32_t w, std::uint32_t h)
      : ctx(freerdp_bitmap_planar_context_new(PLANAR_FORMAT_HEADER_RLE | PLANAR_FORMAT_HEADER_NA, w,
                                              h)) {}
  ~PlanarContext() { freerdp_bitmap_planar_context_free(ctx); }
};

struct Case {
  std::uint16_t w, h;
  Content content;
};

std::string name_of(const testing::TestParamInfo<Case>& p) {
  const char* c = p.param.content == Content::Flat   ? "flat"
                  : p.param.content == Content::Text ? "text"
                                                     : "noise";
  return std::to_string(p.param.w) + "x" + std::to_string(p.param.h) + "_" + c;
}

class PlanarOracle : public testing::TestWithParam<Case> {};

TEST_P(PlanarOracle, DecodesToTheInputAndPathsAgree) {
  const Case& c = GetParam();
  size_t stride = size_t(c.w) * 4 + 12;  // rows not packed: the encoder must honour the stride
  base::Bytes px = make_image(c.w, c.h, c.content, stride);
  Image img{px.data(), stride, c.w, c.h, kBgra};

  PlanarEncoder simd(Path::Simd), scalar(Path::Scalar);
  base::Bytes a, b;
  ASSERT_TRUE(simd.encode_bitmap_update(img, 7, 3, a).ok());
  ASSERT_TRUE(scalar.encode_bitmap_update(img, 7, 3, b).ok());
  ASSERT_EQ(a, b) << "SIMD and scalar output differ";

  const std::uint16_t pw = padded_width(c.w);
  const std::uint16_t per = rows_per_strip(pw);
  auto strips = parse_update(a);
  ASSERT_EQ(strips.size(), (size_t(c.h) + per - 1) / per);
  PlanarContext dec(pw, per);
  ASSERT_NE(dec.ctx, nullptr);
  base::Bytes out(size_t(pw) * 4 * per);
  for (size_t i = 0; i < strips.size(); ++i) {
    const Strip& s = strips[i];
    size_t top = i * per;
    size_t rows = std::min<size_t>(per, c.h - top);
    ASSERT_EQ(s.left, 7);
    ASSERT_EQ(s.top, 3 + top);
    ASSERT_EQ(s.right, 7 + c.w - 1);
    ASSERT_EQ(s.bottom, 3 + top + rows - 1);
    ASSERT_EQ(s.width, pw);
    ASSERT_EQ(s.height, rows);
    ASSERT_EQ(s.bpp, 32);
    ASSERT_EQ(s.flags, 0x0001);
    ASSERT_EQ(s.length, s.main_body + 8);
    ASSERT_EQ(s.first_row, 0);
    ASSERT_EQ(s.scan_width, pw);
    ASSERT_EQ(s.uncompressed, size_t(pw) * 4 * rows);
    ASSERT_EQ(a[s.stream_at], kFormatHeader);
    std::fill(out.begin(), out.end(), 0);
    // Bitmap-update streams are bottom-up, so the decoder runs with its vertical flip on, as a
    // client drawing a bitmap update does.
    ASSERT_TRUE(planar_decompress(dec.ctx, a.data() + s.stream_at, s.main_body, pw,
                                  static_cast<UINT32>(rows), out.data(), PIXEL_FORMAT_BGRX32,
                                  pw * 4, 0, 0, pw, static_cast<UINT32>(rows), TRUE))
        << "strip " << i;
    for (size_t y = 0; y < rows; ++y) {
      for (size_t x = 0; x < pw; ++x) {
        size_t sx = std::min<size_t>(x, c.w - 1);  // padding repeats the last column
        const std::uint8_t* want = px.data() + (top + y) * stride + sx * 4;
        const std::uint8_t* got = out.data() + y * pw * 4 + x * 4;
        ASSERT_TRUE(std::memcmp(want, got, 3) == 0)
            << "strip " << i << " pixel (" << x << ", " << y << "): got " << int(got[0]) << ","
            << int(got[1]) << "," << int(got[2]) << " want " << int(want[0]) << "," << int(want[1])
            << "," << int(want[2]);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PlanarOracle,
    testing::Values(Case{1, 1, Content::Flat}, Case{1, 1, Content::Noise},
                    Case{3, 5, Content::Noise}, Case{17, 9, Content::Text},
                    Case{33, 70, Content::Noise}, Case{99, 41, Content::Text},
                    Case{64, 64, Content::Flat}, Case{64, 64, Content::Text},
                    Case{64, 64, Content::Noise}, Case{1921, 37, Content::Text},
                    Case{1920, 1080, Content::Flat}, Case{1920, 1080, Content::Text},
                    Case{1920, 1080, Content::Noise}, Case{4096, 2160, Content::Flat},
                    Case{4096, 2160, Content::Text}, Case{4096, 2160, Content::Noise}),
    name_of);

// Random sizes with runs of every length (1–70) of random values, so run and raw boundaries fall
// on every control-byte limit (15, 16, 31, 32, 47) and on scanline ends.
TEST(PlanarOracleRandom, RunsOfEveryLengthDecodeExactly) {
  std::mt19937 rng(2024);
  PlanarEncoder simd(Path::Simd), scalar(Path::Scalar);
  for (int iter = 0; iter < 150; ++iter) {
    const auto w = static_cast<std::uint16_t>(1 + rng() % 300);
    const auto h = static_cast<std::uint16_t>(1 + rng() % 40);
    const size_t stride = size_t(w) * 4;
    base::Bytes px(stride * h);
    size_t i = 0;
    while (i < px.size() / 4) {
      size_t len = 1 + rng() % 70;
      std::uint8_t v[3] = {static_cast<std::uint8_t>(rng() % 4 ? 0 : rng()),
                           static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng())};
      for (size_t k = 0; k < len && i < px.size() / 4; ++k, ++i) {
        px[i * 4] = v[0], px[i * 4 + 1] = v[1], px[i * 4 + 2] = v[2];
      }
    }
    base::Bytes a, b;
    ASSERT_TRUE(simd.encode_bitmap_update({px.data(), stride, w, h, kBgra}, 0, 0, a).ok());
    ASSERT_TRUE(scalar.encode_bitmap_update({px.data(), stride, w, h, kBgra}, 0, 0, b).ok());
    ASSERT_EQ(a, b);
    const std::uint16_t pw = padded_width(w);
    auto strips = parse_update(a);
    ASSERT_EQ(strips.size(), 1u);
    PlanarContext dec(pw, h);
    base::Bytes out(size_t(pw) * 4 * h);
    ASSERT_TRUE(planar_decompress(dec.ctx, a.data() + strips[0].stream_at, strips[0].main_body, pw,
                                  h, out.data(), PIXEL_FORMAT_BGRX32, pw * 4, 0, 0, pw, h, TRUE))
        << w << "x" << h;
    for (size_t y = 0; y < h; ++y)
      for (size_t x = 0; x < pw; ++x)
        ASSERT_EQ(std::memcmp(px.data() + y * stride + std::min<size_t>(x, w - 1) * 4,
                              out.data() + (y * pw + x) * 4, 3),
                  0)
            << w << "x" << h << " at " << x << "," << y;
  }
}

TEST(PlanarUpdate, SixtyFourSquareIsOneStrip) {
  base::Bytes px = make_image(64, 64, Content::Text, 256);
  PlanarEncoder enc;
  base::Bytes u;
  ASSERT_TRUE(enc.encode_bitmap_update({px.data(), 256, 64, 64, kBgra}, 100, 200, u).ok());
  EXPECT_EQ(u[0], 0x01);
  EXPECT_EQ(u[1], 0x00);
  EXPECT_EQ(u[2], 0x01);
  EXPECT_EQ(u[3], 0x00);
  auto s = parse_update(u);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].right, 163);
  EXPECT_EQ(s[0].bottom, 263);
  EXPECT_EQ(s[0].uncompressed, 16384);
}

TEST(PlanarUpdate, FullHdIsOneHundredThirtyFiveStripsOfEightRows) {
  base::Bytes px = make_image(1920, 1080, Content::Flat, 7680);
  PlanarEncoder enc;
  base::Bytes u;
  ASSERT_TRUE(enc.encode_bitmap_update({px.data(), 7680, 1920, 1080, kBgra}, 0, 10, u).ok());
  auto s = parse_update(u);
  ASSERT_EQ(s.size(), 135u);
  for (size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i].top, 10 + 8 * i);
  EXPECT_EQ(s[134].height, 8);
  EXPECT_EQ(s[134].bottom, 10 + 1079);
}

TEST(PlanarStream, SolidColourIsOneRawValueAndRunsPerPlane) {
  // 16 × 4 solid: first scanline one raw value and a run of 15; later scanlines are all zero
  // deltas, one extended run of 16 from the scanline's implicit zero, no raw byte.
  base::Bytes px(16 * 4 * 4, 0);
  for (size_t i = 0; i < 64; ++i) px[i * 4] = 9, px[i * 4 + 1] = 8, px[i * 4 + 2] = 7;
  PlanarEncoder enc;
  base::Bytes s;
  ASSERT_TRUE(enc.encode_stream({px.data(), 64, 16, 4, kBgra}, 16, s).ok());
  base::Bytes want{kFormatHeader};
  for (std::uint8_t v : {7, 8, 9}) {  // red, green, blue
    want.insert(want.end(), {0x1F, v});
    for (int r = 0; r < 3; ++r) want.push_back(0x01);
  }
  EXPECT_EQ(s, want);
}

TEST(PlanarStream, ShortRepeatsStayRawAndLongRunsUseTheExtendedForms) {
  // One scanline: a a a b, then 50 × c (a run of 49 after its first occurrence), then d.
  base::Bytes row{1, 1, 1, 2};
  row.insert(row.end(), 50, 3);
  row.push_back(4);
  base::Bytes px;
  for (auto v : row) px.insert(px.end(), {0, 0, v, 0});  // red plane carries the values
  PlanarEncoder enc;
  base::Bytes s;
  const auto w = static_cast<std::uint16_t>(row.size());
  ASSERT_TRUE(enc.encode_stream({px.data(), px.size(), w, 1, kBgra}, w, s).ok());
  // 5 raw (1 1 1 2 3) + run 15, then 34 more as one extended run (32 + 2), then d raw.
  base::Bytes red{0x5F, 1, 1, 1, 2, 3, 0x22, 0x10, 4};
  ASSERT_GE(s.size(), 1 + red.size());
  EXPECT_EQ(base::Bytes(s.begin() + 1, s.begin() + 1 + static_cast<long>(red.size())), red);
}

TEST(PlanarUpdate, OddWidthIsPaddedNotRefused) {
  base::Bytes px = make_image(2, 2, Content::Noise, 8);
  PlanarEncoder enc;
  base::Bytes u;
  ASSERT_TRUE(enc.encode_bitmap_update({px.data(), 8, 2, 2, kBgra}, 0, 0, u).ok());
  auto s = parse_update(u);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].width, 4);
  EXPECT_EQ(s[0].right, 1);
}

TEST(PlanarUpdate, RefusesEmptyAndTooWide) {
  base::Bytes px(16, 0);
  PlanarEncoder enc;
  base::Bytes u;
  EXPECT_FALSE(enc.encode_bitmap_update({px.data(), 16, 0, 1, kBgra}, 0, 0, u).ok());
  EXPECT_FALSE(enc.encode_bitmap_update({px.data(), 16, 1, 0, kBgra}, 0, 0, u).ok());
  EXPECT_FALSE(enc.encode_bitmap_update({px.data(), 16384 * 4, 16384, 1, kBgra}, 0, 0, u).ok());
  EXPECT_FALSE(enc.encode_bitmap_update({px.data(), 8, 4, 1, kBgra}, 0, 0, u).ok());  // stride
}

}  // namespace
}  // namespace codecs::planar
