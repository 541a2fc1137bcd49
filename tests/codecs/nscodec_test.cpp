// NSCodec encoder: the plane layout and run-length rules, identical SIMD and scalar output, and
// libfreerdp2's decoder giving back the picture within what the colour loss level allows.
#include "common/codecs/nscodec.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "tests/support/freerdp_codecs.hpp"
#include "tests/support/test_images.hpp"

namespace {

using test_images::Content;

codecs::PixelView view_of(const test_images::Image& img) {
  return codecs::PixelView{img.bgra.data(), img.width, img.height, img.stride, codecs::kBgra};
}

std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::vector<std::uint8_t> rle(const std::vector<std::uint8_t>& plane) {
  std::vector<std::uint8_t> out(plane.size() + 8);
  out.resize(codecs::nsc_rle_plane(plane, out.data()));
  return out;
}

TEST(NsCodecRle, Rules) {
  // Fewer than 5 bytes: raw.
  EXPECT_EQ(rle({1, 1, 1, 1}), (std::vector<std::uint8_t>{1, 1, 1, 1}));
  // An opaque 16 x 16 alpha plane: a run of 252 and the last 4 bytes.
  EXPECT_EQ(rle(std::vector<std::uint8_t>(256, 0xFF)),
            (std::vector<std::uint8_t>{0xFF, 0xFF, 250, 0xFF, 0xFF, 0xFF, 0xFF}));
  // A run of 300: the long form with a 32-bit count.
  std::vector<std::uint8_t> long_run(304, 7);
  EXPECT_EQ(rle(long_run), (std::vector<std::uint8_t>{7, 7, 0xFF, 0x2C, 0x01, 0, 0, 7, 7, 7, 7}));
  // Literals, a run of 3, literals; the last 4 bytes raw even when they repeat.
  std::vector<std::uint8_t> mixed = {1, 2, 3, 3, 3, 3, 3, 3, 4, 5, 12, 12, 12, 12, 12};
  // 1 2 [3 x6] 4 5, then one 12 (no run: the last four do not count) and the last 4.
  EXPECT_EQ(rle(mixed), (std::vector<std::uint8_t>{1, 2, 3, 3, 4, 4, 5, 12, 12, 12, 12, 12}));
  // Not shorter than the plane: raw.
  std::vector<std::uint8_t> same = {1, 2, 3, 3, 3, 4, 5, 6, 7};
  EXPECT_EQ(rle(same), same);
  // No repeats, and many runs of exactly two: raw, its length equal to the plane's.
  std::vector<std::uint8_t> distinct(200), pairs(200);
  for (int i = 0; i < 200; ++i)
    distinct[i] = static_cast<std::uint8_t>(i), pairs[i] = static_cast<std::uint8_t>(i / 2);
  EXPECT_EQ(rle(distinct), distinct);
  EXPECT_EQ(rle(pairs), pairs);
}

TEST(NsCodec, StreamLayoutAndColourValues) {
  // 2 x 1: a white and a pure red pixel, colour loss level 3.
  test_images::Image img{2, 1, 8, {255, 255, 255, 255, 0, 0, 255, 0}};
  codecs::NsCodecEncoder enc(3);
  codecs::OutputBuffer out;
  ASSERT_TRUE(enc.encode(view_of(img), out).ok());
  const std::uint8_t* p = out.data();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(le32(p + 4 * i), 2u);
  EXPECT_EQ(p[16], 3);
  EXPECT_EQ(p[17], 0);
  const std::uint8_t planes[8] = {253, 63, 0, 31, 0, 0xF0, 255, 255};
  ASSERT_EQ(out.size(), 28u);
  EXPECT_EQ(0, std::memcmp(p + 20, planes, 8));
}

TEST(NsCodec, RowsRunBottomUp) {
  test_images::Image img{1, 2, 4, {0, 0, 0, 0, 255, 255, 255, 0}};  // black over white
  codecs::NsCodecEncoder enc(1);
  codecs::OutputBuffer out;
  ASSERT_TRUE(enc.encode(view_of(img), out).ok());
  EXPECT_EQ(out.data()[20], 253);  // the bottom (white) row first
  EXPECT_EQ(out.data()[21], 0);
}

TEST(NsCodec, AlphaIsIgnoredAndStrideHonoured) {
  auto a = test_images::make(Content::text, 37, 21, 0);
  auto b = test_images::make(Content::text, 37, 21, 20);
  for (std::uint32_t y = 0; y < 21; ++y)
    for (std::uint32_t x = 0; x < 37; ++x)
      b.bgra[y * b.stride + x * 4 + 3] = static_cast<std::uint8_t>(x);
  codecs::NsCodecEncoder enc(3);
  codecs::OutputBuffer oa, ob;
  ASSERT_TRUE(enc.encode(view_of(a), oa).ok());
  ASSERT_TRUE(enc.encode(view_of(b), ob).ok());
  ASSERT_EQ(oa.size(), ob.size());
  EXPECT_EQ(0, std::memcmp(oa.data(), ob.data(), oa.size()));
}

TEST(NsCodec, SimdMatchesScalar) {
  for (const int cll : {0, 1, 3, 7, 40}) {
    for (const auto content : {Content::flat, Content::text, Content::gradient, Content::noise}) {
      const auto img = test_images::make(content, 203, 37, 4, 3);
      codecs::NsCodecEncoder simd(static_cast<std::uint8_t>(cll), codecs::KernelSet::simd);
      codecs::NsCodecEncoder scalar(static_cast<std::uint8_t>(cll), codecs::KernelSet::scalar);
      codecs::OutputBuffer a, b;
      ASSERT_TRUE(simd.encode(view_of(img), a).ok());
      ASSERT_TRUE(scalar.encode(view_of(img), b).ok());
      ASSERT_EQ(a.size(), b.size());
      EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size()))
          << cll << " " << test_images::name(content);
    }
  }
}

struct Case {
  std::uint32_t w, h;
  Content content;
};

class NsCodecOracle : public ::testing::TestWithParam<Case> {};

TEST_P(NsCodecOracle, ReferenceDecoderGivesThePictureBack) {
  const Case c = GetParam();
  const auto img = test_images::make(c.content, c.w, c.h, 8);
  for (const int cll : {1, 3, 7}) {
    codecs::NsCodecEncoder enc(static_cast<std::uint8_t>(cll));
    codecs::OutputBuffer out;
    ASSERT_TRUE(enc.encode(view_of(img), out).ok());
    std::vector<std::uint8_t> got;
    ASSERT_TRUE(freerdp_ref::nsc_decode(out.bytes(), c.w, c.h, got)) << c.w << "x" << c.h;
    // Luma keeps 8 bits, the chroma loses cll - 1 bits: each channel is off by less than
    // 2^cll plus the rounding of the luma.
    int worst = 0;
    for (std::uint32_t y = 0; y < c.h; ++y)
      for (std::uint32_t x = 0; x < c.w; ++x)
        for (int k = 0; k < 3; ++k)
          worst = std::max(worst, std::abs(int(img.px(x, y)[k]) - int(got[(y * c.w + x) * 4 + k])));
    EXPECT_LE(worst, (1 << cll) + 2)
        << "cll " << cll << " " << test_images::name(c.content) << " " << c.w << "x" << c.h;

    // The reference encoder, at the same level and without subsampling, makes the same stream.
    freerdp_ref::NscEncoder ref(c.w, c.h, static_cast<std::uint32_t>(cll));
    const auto rb = ref.encode(img.bgra.data(), c.w, c.h, img.stride);
    const std::vector<std::uint8_t> rc(rb.begin(), rb.end());
    ASSERT_EQ(out.size(), rc.size()) << "cll " << cll << " " << test_images::name(c.content);
    EXPECT_EQ(0, std::memcmp(out.data(), rc.data(), rc.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, NsCodecOracle,
    ::testing::Values(Case{1, 1, Content::flat}, Case{1, 1, Content::noise},
                      Case{3, 2, Content::gradient}, Case{63, 65, Content::flat},
                      Case{63, 65, Content::text}, Case{63, 65, Content::gradient},
                      Case{63, 65, Content::noise}, Case{257, 131, Content::text},
                      Case{4096, 2160, Content::text}, Case{4096, 2160, Content::gradient}));

}  // namespace
