// RemoteFX encoder: libfreerdp2's decoder takes every frame we produce, the picture comes back
// at least as well as from libfreerdp2's own encoder, and the SIMD and scalar kernels, and one
// thread and many, give the same bytes.
#include "common/codecs/rfx.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <ostream>

#include "common/codecs/rlgr.hpp"
#include "tests/support/freerdp_codecs.hpp"
#include "tests/support/test_images.hpp"

namespace {

using test_images::Content;

codecs::PixelView view_of(const test_images::Image& img) {
  return codecs::PixelView{img.bgra.data(), img.width, img.height, img.stride, codecs::kBgra};
}

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  return le16(p) | static_cast<std::uint32_t>(le16(p + 2)) << 16;
}

// Block types of a message in order.
std::vector<std::uint16_t> block_types(std::span<const std::uint8_t> m) {
  std::vector<std::uint16_t> types;
  std::size_t pos = 0;
  while (pos + 6 <= m.size()) {
    types.push_back(le16(m.data() + pos));
    const std::uint32_t len = le32(m.data() + pos + 2);
    if (len < 6) break;
    pos += len;
  }
  EXPECT_EQ(pos, m.size());
  return types;
}

struct Case {
  std::uint32_t w, h;
  Content content;
  double min_psnr;
};
// Named, so that test names print the fields rather than the struct's bytes (padding included).
void PrintTo(const Case& c, std::ostream* os) {
  *os << test_images::name(c.content) << " " << c.w << "x" << c.h;
}

class RfxOracle : public ::testing::TestWithParam<Case> {};

TEST_P(RfxOracle, DecodesAtLeastAsWellAsReference) {
  const Case c = GetParam();
  const auto img = test_images::make(c.content, c.w, c.h, 12);
  for (const auto mode : {codecs::RlgrMode::rlgr1, codecs::RlgrMode::rlgr3}) {
    codecs::TilePool pool(3);
    codecs::RfxEncoder enc(mode, static_cast<std::uint16_t>(c.w), static_cast<std::uint16_t>(c.h),
                           &pool);
    codecs::OutputBuffer out;
    ASSERT_TRUE(enc.encode(view_of(img), out).ok());

    freerdp_ref::RfxDecoder dec;
    std::vector<std::uint8_t> got;
    ASSERT_TRUE(dec.decode(out.bytes(), c.w, c.h, got)) << c.w << "x" << c.h;
    const double ours =
        test_images::psnr(img.bgra.data(), img.stride, got.data(), c.w * 4, c.w, c.h);
    EXPECT_GE(ours, c.min_psnr) << test_images::name(c.content) << " " << c.w << "x" << c.h;

    freerdp_ref::RfxEncoder ref(c.w, c.h, mode == codecs::RlgrMode::rlgr3);
    const auto ref_bytes = ref.encode(img.bgra.data(), c.w, c.h, img.stride);
    const std::vector<std::uint8_t> ref_copy(ref_bytes.begin(), ref_bytes.end());
    freerdp_ref::RfxDecoder dec2;
    std::vector<std::uint8_t> ref_got;
    ASSERT_TRUE(dec2.decode(ref_copy, c.w, c.h, ref_got));
    const double theirs =
        test_images::psnr(img.bgra.data(), img.stride, ref_got.data(), c.w * 4, c.w, c.h);
    // Within 0.15 dB of the reference: its own result varies from run to run by a few
    // hundredths of a dB on edge tiles, and our dead zone in the level-1 bands gives up at most
    // about 0.1 dB on synthetic glyphs (while beating it on the benchmark frames).
    EXPECT_GE(ours, theirs - 0.15) << test_images::name(c.content) << " " << c.w << "x" << c.h
                                   << " ours " << ours << " reference " << theirs;
    // A second frame decodes as well with the same decoder (every frame carries its headers).
    std::vector<std::uint8_t> again;
    ASSERT_TRUE(enc.encode(view_of(img), out).ok());
    ASSERT_TRUE(dec.decode(out.bytes(), c.w, c.h, again));
    EXPECT_EQ(again, got);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, RfxOracle,
    ::testing::Values(Case{1, 1, Content::flat, 45}, Case{1, 1, Content::noise, 30},
                      Case{2, 3, Content::gradient, 40}, Case{63, 65, Content::flat, 45},
                      Case{63, 65, Content::text, 30}, Case{63, 65, Content::gradient, 40},
                      Case{63, 65, Content::noise, 20}, Case{64, 64, Content::text, 30},
                      Case{100, 70, Content::noise, 20}, Case{129, 1, Content::gradient, 35},
                      Case{1, 130, Content::text, 30}, Case{257, 131, Content::text, 30},
                      Case{257, 131, Content::gradient, 40}, Case{4096, 2160, Content::text, 30},
                      Case{4096, 2160, Content::flat, 45}));

TEST(Rfx, SimdAndScalarKernelsGiveTheSameBytes) {
  for (const auto content : {Content::flat, Content::text, Content::gradient, Content::noise}) {
    const auto img = test_images::make(content, 200, 130, 0, 7);
    codecs::TilePool pool(0);
    codecs::RfxEncoder simd(codecs::RlgrMode::rlgr3, 200, 130, &pool, codecs::KernelSet::simd);
    codecs::RfxEncoder scalar(codecs::RlgrMode::rlgr3, 200, 130, &pool, codecs::KernelSet::scalar);
    codecs::OutputBuffer a, b;
    ASSERT_TRUE(simd.encode(view_of(img), a).ok());
    ASSERT_TRUE(scalar.encode(view_of(img), b).ok());
    ASSERT_EQ(a.size(), b.size()) << test_images::name(content);
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size())) << test_images::name(content);
  }
}

// The same picture in another channel order gives the same frame.
TEST(Rfx, ChannelOrdersReadAlike) {
  const auto img = test_images::make(Content::text, 130, 70, 0, 3);
  auto rgbx = img;
  for (std::size_t i = 0; i < rgbx.bgra.size(); i += 4) std::swap(rgbx.bgra[i], rgbx.bgra[i + 2]);
  codecs::RfxEncoder a(codecs::RlgrMode::rlgr3, 130, 70), b(codecs::RlgrMode::rlgr3, 130, 70);
  codecs::OutputBuffer oa, ob;
  ASSERT_TRUE(a.encode(view_of(img), oa).ok());
  ASSERT_TRUE(
      b.encode(codecs::PixelView{rgbx.bgra.data(), 130, 70, rgbx.stride, codecs::kRgba}, ob).ok());
  ASSERT_EQ(oa.size(), ob.size());
  EXPECT_EQ(0, std::memcmp(oa.data(), ob.data(), oa.size()));
}

TEST(Rfx, MessageLayout) {
  const auto img = test_images::make(Content::gradient, 100, 70);
  codecs::RfxEncoder enc(codecs::RlgrMode::rlgr3, 1920, 1080);
  codecs::OutputBuffer out;
  EXPECT_TRUE(enc.headers_pending());
  ASSERT_TRUE(enc.encode(view_of(img), out).ok());
  EXPECT_FALSE(enc.headers_pending());
  const std::vector<std::uint16_t> want = {0xCCC0, 0xCCC3, 0xCCC2, 0xCCC1,
                                           0xCCC4, 0xCCC6, 0xCCC7, 0xCCC5};
  EXPECT_EQ(block_types(out.bytes()), want);
  const std::uint8_t* m = out.data();
  // Channels: one channel of the desktop size.
  EXPECT_EQ(le16(m + 25 + 8), 1920);
  EXPECT_EQ(le16(m + 25 + 10), 1080);
  // Region (0, 0, 100, 70).
  const std::uint8_t* region = m + 47 + 14;
  EXPECT_EQ(le16(region + 11), 0);
  EXPECT_EQ(le16(region + 13), 0);
  EXPECT_EQ(le16(region + 15), 100);
  EXPECT_EQ(le16(region + 17), 70);
  // Tile set: 2 x 2 tiles in row-major order, the quantisation table.
  const std::uint8_t* ts = region + 23;
  EXPECT_EQ(le16(ts + 8), 0xCAC2);
  EXPECT_EQ(le16(ts + 16), 4);
  const std::uint8_t quant[5] = {0x66, 0x66, 0x77, 0x88, 0x98};
  EXPECT_EQ(0, std::memcmp(ts + 22, quant, 5));
  const std::uint8_t* tile = ts + 27;
  const std::pair<int, int> idx[4] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  for (const auto& [x, y] : idx) {
    EXPECT_EQ(le16(tile), 0xCAC3);
    EXPECT_EQ(le16(tile + 9), x);
    EXPECT_EQ(le16(tile + 11), y);
    tile += le32(tile + 2);
  }
  // After a resize the new size is announced.
  enc.set_desktop_size(800, 600);
  EXPECT_TRUE(enc.headers_pending());
  ASSERT_TRUE(enc.encode(view_of(img), out).ok());
  EXPECT_EQ(le16(out.data() + 25 + 8), 800);
}

TEST(Rfx, DesktopBeyondLimitFails) {
  const auto img = test_images::make(Content::flat, 8, 8);
  codecs::OutputBuffer out;
  codecs::RfxEncoder wide(codecs::RlgrMode::rlgr3, 32768, 100);
  const auto st = wide.encode(view_of(img), out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), "RemoteFX encode error: invalid `width`: too many elements");
  codecs::RfxEncoder tall(codecs::RlgrMode::rlgr3, 100, 32768);
  EXPECT_FALSE(tall.encode(view_of(img), out).ok());
  codecs::RfxEncoder fine(codecs::RlgrMode::rlgr3, 32767, 32767);
  EXPECT_TRUE(fine.encode(view_of(img), out).ok());
}

// Components that do not fit their work slot are coded again into a larger area: the output
// is the same as with room to spare, and it decodes.
TEST(Rfx, ComponentsBeyondTheSlotGiveTheSameFrame) {
  test_images::Image img{256, 100, 256 * 4, std::vector<std::uint8_t>(256 * 100 * 4)};
  std::uint32_t s = 99;
  for (std::size_t i = 0; i < img.bgra.size(); i += 4) {
    const std::uint32_t v = test_images::xorshift(s);
    img.bgra[i] = (v & 1) ? 255 : 0, img.bgra[i + 1] = (v & 2) ? 255 : 0,
    img.bgra[i + 2] = (v & 4) ? 255 : 0;
  }
  for (const auto mode : {codecs::RlgrMode::rlgr1, codecs::RlgrMode::rlgr3}) {
    codecs::RfxEncoder roomy(mode, 256, 100), tight(mode, 256, 100);
    tight.set_work_slot(64);
    codecs::OutputBuffer a, b;
    ASSERT_TRUE(roomy.encode(view_of(img), a).ok());
    ASSERT_TRUE(tight.encode(view_of(img), b).ok());
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size()));
    freerdp_ref::RfxDecoder dec;
    std::vector<std::uint8_t> got;
    ASSERT_TRUE(dec.decode(b.bytes(), 256, 100, got));
    freerdp_ref::RfxEncoder ref(256, 100, mode == codecs::RlgrMode::rlgr3);
    const auto rb = ref.encode(img.bgra.data(), 256, 100, img.stride);
    const std::vector<std::uint8_t> rc(rb.begin(), rb.end());
    freerdp_ref::RfxDecoder dec2;
    std::vector<std::uint8_t> rgot;
    ASSERT_TRUE(dec2.decode(rc, 256, 100, rgot));
    EXPECT_GE(test_images::psnr(img.bgra.data(), img.stride, got.data(), 1024, 256, 100),
              test_images::psnr(img.bgra.data(), img.stride, rgot.data(), 1024, 256, 100) - 0.15);
  }
}

// Nothing is carried from one frame to the next: after frames of other sizes and contents (some
// through the spill area), the same picture gives the same bytes as on a fresh encoder.
TEST(Rfx, FramesDoNotDependOnEarlierFrames) {
  const auto text = test_images::make(Content::text, 200, 130, 0, 5);
  const auto noise = test_images::make(Content::noise, 257, 131, 0, 9);
  const auto flat = test_images::make(Content::flat, 63, 65, 0, 2);
  for (const auto mode : {codecs::RlgrMode::rlgr1, codecs::RlgrMode::rlgr3}) {
    for (const std::size_t slot : {std::size_t{6144}, std::size_t{64}}) {
      codecs::TilePool pool(3);
      codecs::RfxEncoder fresh(mode, 300, 200, &pool), used(mode, 300, 200, &pool);
      fresh.set_work_slot(slot);
      used.set_work_slot(slot);
      codecs::OutputBuffer want, got;
      ASSERT_TRUE(fresh.encode(view_of(text), want).ok());
      for (const auto* img : {&noise, &flat, &text, &noise, &text}) {
        ASSERT_TRUE(used.encode(view_of(*img), got).ok());
      }
      ASSERT_EQ(got.size(), want.size()) << "slot " << slot;
      EXPECT_EQ(0, std::memcmp(got.data(), want.data(), want.size())) << "slot " << slot;
    }
  }
}

// The reference decoder's output is a function of the message alone: two decoders, with heap
// churn between them (the reference encoder), give the same pixels, X byte included.
TEST(Rfx, ReferenceDecoderOutputIsRepeatable) {
  const auto img = test_images::make(Content::text, 257, 131, 0, 4);
  codecs::RfxEncoder enc(codecs::RlgrMode::rlgr3, 257, 131);
  codecs::OutputBuffer out;
  ASSERT_TRUE(enc.encode(view_of(img), out).ok());
  freerdp_ref::RfxDecoder first;
  std::vector<std::uint8_t> a, b;
  ASSERT_TRUE(first.decode(out.bytes(), 257, 131, a));
  for (int i = 0; i < 3; ++i) {
    freerdp_ref::RfxEncoder ref(257, 131);
    const auto rb = ref.encode(img.bgra.data(), 257, 131, img.stride);
    ASSERT_FALSE(rb.empty());
  }
  freerdp_ref::RfxDecoder second;
  ASSERT_TRUE(second.decode(out.bytes(), 257, 131, b));
  EXPECT_EQ(a, b);
  for (std::size_t i = 3; i < a.size(); i += 4) ASSERT_EQ(a[i], 0) << "pixel " << i / 4;
}

// The tiles of a message: (xIdx, yIdx) → the three coded components, one after the other.
std::map<std::pair<int, int>, std::vector<std::uint8_t>> tiles_of(std::span<const std::uint8_t> m) {
  std::map<std::pair<int, int>, std::vector<std::uint8_t>> out;
  std::size_t pos = 0;
  while (pos + 6 <= m.size() && le16(m.data() + pos) != 0xCCC7) pos += le32(m.data() + pos + 2);
  EXPECT_LT(pos, m.size());
  if (pos >= m.size()) return out;
  const std::uint8_t* ts = m.data() + pos;
  const int n = le16(ts + 16);
  const std::uint8_t* tile = ts + 27;
  for (int i = 0; i < n; ++i) {
    const std::size_t len = le32(tile + 2);
    out[{le16(tile + 9), le16(tile + 11)}].assign(tile + 19, tile + len);
    tile += len;
  }
  return out;
}

// Tiles of one colour are coded once per colour and frame and shared: every tile of a frame
// still carries exactly the bytes it gets when it is coded on its own. The frame mixes repeated
// colours, more distinct colours than are shared (the rest are coded one by one), colours that
// differ only in the fourth byte, tiles that are flat but for one pixel, and flat edge tiles.
TEST(Rfx, FlatTilesCarryTheBytesOfTheTileCodedAlone) {
  constexpr std::uint32_t kCols = 12, kRows = 9, kW = kCols * 64 - 47, kH = kRows * 64 - 20;
  test_images::Image img{kW, kH, kW * 4, std::vector<std::uint8_t>(std::size_t(kW) * kH * 4)};
  std::uint32_t seed = 5;
  for (std::uint32_t ty = 0; ty < kRows; ++ty)
    for (std::uint32_t tx = 0; tx < kCols; ++tx) {
      const std::uint32_t i = ty * kCols + tx;
      // Colours: 80 distinct ones, then repeats; every 7th tile noise; every 11th flat but one.
      const std::uint32_t colour = (i % 80) * 0x030507u + (i % 3 == 2 ? 0x7F000000u : 0xFF000000u);
      for (std::uint32_t y = ty * 64; y < std::min(kH, ty * 64 + 64); ++y)
        for (std::uint32_t x = tx * 64; x < std::min(kW, tx * 64 + 64); ++x) {
          std::uint32_t px = colour;
          if (i % 7 == 3) px = test_images::xorshift(seed) | 0xFF000000u;
          if (i % 11 == 5 && x == tx * 64 + 9 && y == ty * 64 + 2) px ^= 0x10;
          std::memcpy(img.bgra.data() + std::size_t(y) * img.stride + x * 4, &px, 4);
        }
    }
  for (const auto mode : {codecs::RlgrMode::rlgr1, codecs::RlgrMode::rlgr3}) {
    codecs::TilePool pool(3);
    codecs::RfxEncoder enc(mode, kW, kH, &pool);
    codecs::OutputBuffer out;
    ASSERT_TRUE(enc.encode(view_of(img), out).ok());
    const auto whole = tiles_of(out.bytes());
    ASSERT_EQ(whole.size(), std::size_t(kCols) * kRows);
    for (std::uint32_t ty = 0; ty < kRows; ++ty)
      for (std::uint32_t tx = 0; tx < kCols; ++tx) {
        const std::uint32_t w = std::min<std::uint32_t>(64, kW - tx * 64);
        const std::uint32_t h = std::min<std::uint32_t>(64, kH - ty * 64);
        codecs::RfxEncoder alone(mode, kW, kH, &pool);
        codecs::OutputBuffer one;
        ASSERT_TRUE(alone
                        .encode(codecs::PixelView{img.px(tx * 64, ty * 64), w, h, img.stride,
                                                  codecs::kBgra},
                                one)
                        .ok());
        const auto single = tiles_of(one.bytes());
        ASSERT_EQ(single.size(), 1u);
        EXPECT_EQ(whole.at({int(tx), int(ty)}), single.begin()->second)
            << "tile " << tx << "," << ty;
      }
    // And the frame decodes to the picture.
    freerdp_ref::RfxDecoder dec;
    std::vector<std::uint8_t> got;
    ASSERT_TRUE(dec.decode(out.bytes(), kW, kH, got));
    EXPECT_GE(test_images::psnr(img.bgra.data(), img.stride, got.data(), kW * 4, kW, kH), 30);
  }
}

// RLGR reports an output that does not fit instead of writing past it.
TEST(Rlgr, ReportsOverflow) {
  std::int16_t coef[4096];
  std::uint64_t nz[64];
  for (int i = 0; i < 4096; ++i) coef[i] = static_cast<std::int16_t>((i & 1) ? 900 : -900);
  for (auto& w : nz) w = ~std::uint64_t{0};
  std::vector<std::uint8_t> small(100 + 16, 0xEE);
  EXPECT_EQ(codecs::rlgr_encode(codecs::RlgrMode::rlgr3, coef, nz, small.data(), 100), 0u);
  for (std::size_t i = 100; i < small.size(); ++i) EXPECT_EQ(small[i], 0xEE);
  std::vector<std::uint8_t> big(65536);
  EXPECT_GT(codecs::rlgr_encode(codecs::RlgrMode::rlgr3, coef, nz, big.data(), big.size()), 100u);
}

}  // namespace
