// QOI and QOIZ: our images are byte for byte what libqoi's encoder makes, decode with libqoi,
// and the QOIZ payloads of a connection decode in order through one zstd stream.
#define QOI_IMPLEMENTATION
#include "common/codecs/qoi.hpp"

#include <gtest/gtest.h>
#include <qoi.h>
#include <zstd.h>

#include <cstdlib>
#include <cstring>

#include "tests/support/test_images.hpp"

namespace {

using test_images::Content;

codecs::PixelView view_of(const test_images::Image& img,
                          codecs::ChannelOrder order = codecs::kBgra) {
  return codecs::PixelView{img.bgra.data(), img.width, img.height, img.stride, order};
}

std::vector<std::uint8_t> rgb_of(const test_images::Image& img) {
  std::vector<std::uint8_t> rgb;
  for (std::uint32_t y = 0; y < img.height; ++y)
    for (std::uint32_t x = 0; x < img.width; ++x) {
      const std::uint8_t* p = img.px(x, y);
      rgb.insert(rgb.end(), {p[2], p[1], p[0]});
    }
  return rgb;
}

std::vector<std::uint8_t> libqoi_encode(const std::vector<std::uint8_t>& rgb, std::uint32_t w,
                                        std::uint32_t h) {
  qoi_desc desc{w, h, 3, QOI_SRGB};
  int len = 0;
  void* p = qoi_encode(rgb.data(), &desc, &len);
  std::vector<std::uint8_t> v(static_cast<std::uint8_t*>(p), static_cast<std::uint8_t*>(p) + len);
  std::free(p);
  return v;
}

std::vector<std::uint8_t> libqoi_decode(std::span<const std::uint8_t> img, qoi_desc& desc) {
  void* p = qoi_decode(img.data(), static_cast<int>(img.size()), &desc, 3);
  if (!p) return {};
  std::vector<std::uint8_t> v(
      static_cast<std::uint8_t*>(p),
      static_cast<std::uint8_t*>(p) + static_cast<std::size_t>(desc.width) * desc.height * 3);
  std::free(p);
  return v;
}

struct Case {
  std::uint32_t w, h;
  Content content;
};

class QoiOracle : public ::testing::TestWithParam<Case> {};

TEST_P(QoiOracle, SameBytesAsLibqoiAndDecodes) {
  const Case c = GetParam();
  const auto img = test_images::make(c.content, c.w, c.h, 16);
  codecs::OutputBuffer out;
  ASSERT_TRUE(codecs::qoi_encode(view_of(img), out).ok());
  const auto rgb = rgb_of(img);
  const auto ref = libqoi_encode(rgb, c.w, c.h);
  ASSERT_EQ(out.size(), ref.size());
  EXPECT_EQ(0, std::memcmp(out.data(), ref.data(), ref.size()));
  qoi_desc desc{};
  EXPECT_EQ(libqoi_decode(out.bytes(), desc), rgb);
  EXPECT_EQ(desc.channels, 3);
  EXPECT_EQ(desc.colorspace, 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, QoiOracle,
                         ::testing::Values(Case{1, 1, Content::flat}, Case{63, 65, Content::text},
                                           Case{63, 65, Content::gradient},
                                           Case{100, 70, Content::noise},
                                           Case{1000, 3, Content::flat},
                                           Case{1920, 1080, Content::text}));

TEST(Qoi, AlphaIgnoredAndChannelOrdersRead) {
  auto bgra = test_images::make(Content::text, 40, 30);
  auto bgrx = bgra;
  for (std::size_t i = 3; i < bgrx.bgra.size(); i += 4) bgrx.bgra[i] = static_cast<std::uint8_t>(i);
  codecs::OutputBuffer a, b, c;
  ASSERT_TRUE(codecs::qoi_encode(view_of(bgra), a).ok());
  ASSERT_TRUE(codecs::qoi_encode(view_of(bgrx), b).ok());
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size()));
  // The same picture laid out as XRGB gives the same image.
  auto xrgb = bgra;
  for (std::size_t i = 0; i < xrgb.bgra.size(); i += 4) {
    const std::uint8_t* s = bgra.bgra.data() + i;
    std::uint8_t* d = xrgb.bgra.data() + i;
    d[0] = 0, d[1] = s[2], d[2] = s[1], d[3] = s[0];
  }
  ASSERT_TRUE(codecs::qoi_encode(view_of(xrgb, codecs::kXrgb), c).ok());
  ASSERT_EQ(a.size(), c.size());
  EXPECT_EQ(0, std::memcmp(a.data(), c.data(), a.size()));
}

TEST(Qoi, EmptyFails) {
  codecs::OutputBuffer out;
  EXPECT_FALSE(codecs::qoi_encode(codecs::PixelView{nullptr, 0, 5, 0}, out).ok());
}

TEST(Qoiz, PayloadsAreOneStreamAcrossRectangles) {
  auto enc = codecs::QoizEncoder::create();
  ASSERT_TRUE(enc.ok());
  ZSTD_DStream* ds = ZSTD_createDStream();
  ZSTD_initDStream(ds);
  std::vector<std::uint8_t> decoded(8 << 20);
  const Case frames[] = {{300, 200, Content::text},    {300, 200, Content::text},
                         {64, 64, Content::noise},     {1, 1, Content::flat},
                         {500, 90, Content::gradient}, {300, 200, Content::text}};
  std::size_t first_size = 0;
  for (std::size_t f = 0; f < std::size(frames); ++f) {
    const auto img =
        test_images::make(frames[f].content, frames[f].w, frames[f].h, 4, f < 2 || f == 5 ? 1 : 5);
    codecs::OutputBuffer payload, qoi;
    ASSERT_TRUE((*enc)->encode(view_of(img), payload).ok());
    ASSERT_TRUE(codecs::qoi_encode(view_of(img), qoi).ok());
    // Only the first payload starts a zstd frame.
    const std::uint32_t magic = payload.data()[0] | payload.data()[1] << 8 |
                                payload.data()[2] << 16 |
                                static_cast<std::uint32_t>(payload.data()[3]) << 24;
    EXPECT_EQ(magic == ZSTD_MAGICNUMBER, f == 0) << f;
    ZSTD_inBuffer in{payload.data(), payload.size(), 0};
    ZSTD_outBuffer ob{decoded.data(), decoded.size(), 0};
    while (in.pos < in.size) {
      const std::size_t r = ZSTD_decompressStream(ds, &ob, &in);
      ASSERT_FALSE(ZSTD_isError(r)) << ZSTD_getErrorName(r);
      EXPECT_NE(r, 0u) << "the stream must not end";
    }
    ASSERT_EQ(ob.pos, qoi.size()) << f;
    EXPECT_EQ(0, std::memcmp(decoded.data(), qoi.data(), qoi.size()));
    // The decompressed piece is a complete QOI image libqoi decodes.
    qoi_desc desc{};
    EXPECT_EQ(libqoi_decode({decoded.data(), ob.pos}, desc), rgb_of(img));
    if (f == 0) first_size = payload.size();
    // A repeat of an earlier rectangle compresses against the stream's history.
    if (f == 1 || f == 5) {
      EXPECT_LT(payload.size() * 10, first_size) << f;
    }
  }
  ZSTD_freeDStream(ds);
}

}  // namespace

namespace {

TEST(PixelFormats, EightCodesMapToTheirChannelOrders) {
  struct Row {
    std::uint32_t code;
    codecs::ChannelOrder order;
  };
  const Row rows[] = {{0x20010888, codecs::kXrgb}, {0x20018888, codecs::kXrgb},
                      {0x20020888, codecs::kXbgr}, {0x20028888, codecs::kXbgr},
                      {0x20030888, codecs::kRgba}, {0x20038888, codecs::kRgba},
                      {0x20040888, codecs::kBgra}, {0x20048888, codecs::kBgra}};
  for (const Row& r : rows) {
    codecs::ChannelOrder got{};
    ASSERT_TRUE(codecs::channel_order_of_format(r.code, got)) << std::hex << r.code;
    EXPECT_TRUE(got == r.order) << std::hex << r.code;
  }
  codecs::ChannelOrder got{};
  for (const std::uint32_t bad :
       {0u, 0x20010887u, 0x20050888u, 0x20048889u, 0x20010888u + 0x4000u}) {
    EXPECT_FALSE(codecs::channel_order_of_format(bad, got)) << std::hex << bad;
  }
}

}  // namespace
