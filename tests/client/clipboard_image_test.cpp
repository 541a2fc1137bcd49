// Clipboard image conversion: CF_DIB fixtures of every accepted layout become the PNG a reader
// (libspng) decodes to the expected pixels, refused layouts give their message, and PNGs of
// the usual kinds become the expected top-down 32-bit DIB.
#include "client/src/clipboard_image.hpp"

#include <gtest/gtest.h>
#include <spng.h>

#include <cstdlib>
#include <cstring>

namespace kx_rdp::clipboard {
namespace {

void put32(base::Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(base::Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// A DIB header of `size` bytes (40, 56 or 124) with the masks at offset 40 when given, then
// `extra` (masks after a 40-byte header) and the pixel bytes.
base::Bytes dib(std::uint32_t size, std::int32_t w, std::int32_t h, std::uint16_t bpp,
                std::uint32_t compression, const std::vector<std::uint32_t>& header_masks,
                const std::vector<std::uint32_t>& extra, const base::Bytes& pixels) {
  base::Bytes b;
  put32(b, size);
  put32(b, static_cast<std::uint32_t>(w));
  put32(b, static_cast<std::uint32_t>(h));
  put16(b, 1);
  put16(b, bpp);
  put32(b, compression);
  for (int i = 0; i < 5; ++i) put32(b, 0);
  for (auto m : header_masks) put32(b, m);
  b.resize(size, 0);
  for (auto m : extra) put32(b, m);
  b.insert(b.end(), pixels.begin(), pixels.end());
  return b;
}

struct Image {
  std::uint32_t w = 0, h = 0;
  base::Bytes rgba;
};
Image decode(const base::Bytes& png) {
  Image img;
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png.data(), png.size());
  spng_ihdr ihdr{};
  EXPECT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
  EXPECT_EQ(ihdr.color_type, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
  EXPECT_EQ(ihdr.bit_depth, 8);
  img.w = ihdr.width;
  img.h = ihdr.height;
  std::size_t n = 0;
  spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &n);
  img.rgba.resize(n);
  EXPECT_EQ(spng_decode_image(ctx, img.rgba.data(), n, SPNG_FMT_RGBA8, 0), 0);
  spng_ctx_free(ctx);
  return img;
}

// A PNG of the given layout, samples as the PNG holds them.
base::Bytes encode(std::uint32_t w, std::uint32_t h, std::uint8_t color, std::uint8_t depth,
                   const base::Bytes& data, const spng_plte* plte = nullptr,
                   const spng_trns* trns = nullptr) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = w;
  ihdr.height = h;
  ihdr.color_type = color;
  ihdr.bit_depth = depth;
  spng_set_ihdr(ctx, &ihdr);
  if (plte) spng_set_plte(ctx, const_cast<spng_plte*>(plte));
  if (trns) spng_set_trns(ctx, const_cast<spng_trns*>(trns));
  EXPECT_EQ(spng_encode_image(ctx, data.data(), data.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
  std::size_t len = 0;
  int err = 0;
  auto* buf = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &len, &err));
  base::Bytes out(buf, buf + len);
  std::free(buf);
  spng_ctx_free(ctx);
  return out;
}

// Two BGRA pixels a row, two rows: top row red (alpha 0x80) and green (alpha 0), bottom row blue
// (alpha 0x40) and white (alpha 0xFF).
const base::Bytes kTopDown32 = {0, 0, 255, 0x80, 0, 255, 0, 0, 255, 0, 0, 0x40, 255, 255, 255, 0xFF};
const base::Bytes kBottomUp32 = {255, 0, 0, 0x40, 255, 255, 255, 0xFF, 0, 0, 255, 0x80, 0, 255, 0, 0};
const base::Bytes kOpaque = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
const base::Bytes kWithAlpha = {255, 0, 0, 0x80, 0, 255, 0, 0, 0, 0, 255, 0x40, 255, 255, 255, 0xFF};

TEST(DibToPng, AcceptedLayouts) {
  const std::vector<std::uint32_t> rgb = {0x00FF0000, 0x0000FF00, 0x000000FF};
  const std::vector<std::uint32_t> rgba = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
  // 24 bpp, 2 pixels: 6 bytes + 2 padding a row.
  const base::Bytes top24 = {0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 255, 255, 255, 0, 0};
  const base::Bytes bottom24 = {255, 0, 0, 255, 255, 255, 0, 0, 0, 0, 255, 0, 255, 0, 0, 0};
  struct Case {
    const char* what;
    base::Bytes dib;
    base::Bytes want;
  };
  const std::vector<Case> cases = {
      {"24 bpp top-down", dib(40, 2, -2, 24, BI_RGB, {}, {}, top24), kOpaque},
      {"24 bpp bottom-up", dib(40, 2, 2, 24, BI_RGB, {}, {}, bottom24), kOpaque},
      {"32 bpp BI_RGB ignores the fourth byte", dib(40, 2, -2, 32, BI_RGB, {}, {}, kTopDown32), kOpaque},
      {"32 bpp BI_RGB bottom-up", dib(40, 2, 2, 32, BI_RGB, {}, {}, kBottomUp32), kOpaque},
      {"BI_BITFIELDS with a 40-byte header has no alpha mask: opaque",
       dib(40, 2, -2, 32, BI_BITFIELDS, {}, rgb, kTopDown32), kOpaque},
      {"BI_ALPHABITFIELDS keeps alpha", dib(40, 2, -2, 32, BI_ALPHABITFIELDS, {}, rgba, kTopDown32),
       kWithAlpha},
      {"BI_ALPHABITFIELDS bottom-up", dib(40, 2, 2, 32, BI_ALPHABITFIELDS, {}, rgba, kBottomUp32),
       kWithAlpha},
      {"V5 header, BI_BITFIELDS with alpha mask, pixels right after the header",
       dib(124, 2, -2, 32, BI_BITFIELDS, rgba, {}, kTopDown32), kWithAlpha},
      {"V5 header without alpha mask: opaque",
       dib(124, 2, -2, 32, BI_BITFIELDS, {0x00FF0000, 0x0000FF00, 0x000000FF, 0}, {}, kTopDown32),
       kOpaque},
      {"RGBA byte order masks are applied",
       dib(40, 2, -2, 32, BI_ALPHABITFIELDS, {}, {0xFF, 0xFF00, 0xFF0000, 0xFF000000},
           {255, 0, 0, 0x80, 0, 255, 0, 0, 0, 0, 255, 0x40, 255, 255, 255, 0xFF}),
       kWithAlpha},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto png = dib_to_png(c.dib);
    ASSERT_TRUE(png.ok()) << png.error().to_string();
    auto img = decode(*png);
    EXPECT_EQ(img.w, 2u);
    EXPECT_EQ(img.h, 2u);
    EXPECT_EQ(img.rgba, c.want);
  }
}

TEST(DibToPng, TenBitMasksAreScaled) {
  // 10-10-10-2: red full, green half, blue zero, alpha full.
  const std::uint32_t px = (1023u << 20) | (512u << 10) | 0 | (3u << 30);
  base::Bytes pixels;
  put32(pixels, px);
  auto png = dib_to_png(
      dib(40, 1, 1, 32, BI_ALPHABITFIELDS, {}, {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000}, pixels));
  ASSERT_TRUE(png.ok()) << png.error().to_string();
  EXPECT_EQ(decode(*png).rgba, (base::Bytes{255, 128, 0, 255}));
}

TEST(DibToPng, RefusedLayouts) {
  const base::Bytes px4(16, 0);
  struct Case {
    const char* what;
    base::Bytes dib;
    std::string message;
  };
  base::Bytes short_last_row = dib(40, 1, 2, 24, BI_RGB, {}, {}, base::Bytes(7, 0));
  const std::vector<Case> cases = {
      {"shorter than the header", base::Bytes(39, 0), "DIB 比 BITMAPINFOHEADER 还短"},
      {"biSize below 40", [&] { auto d = dib(40, 1, 1, 32, BI_RGB, {}, {}, px4); d[0] = 39; return d; }(),
       "biSize 不对：39"},
      {"biSize past the data", [&] { auto d = dib(40, 1, 1, 32, BI_RGB, {}, {}, {}); d[0] = 200; return d; }(),
       "biSize 不对：200"},
      {"width zero", dib(40, 0, 1, 32, BI_RGB, {}, {}, px4), "图片尺寸不对"},
      {"width negative", dib(40, -1, 1, 32, BI_RGB, {}, {}, px4), "图片尺寸不对"},
      {"height zero", dib(40, 1, 0, 32, BI_RGB, {}, {}, px4), "图片尺寸不对"},
      {"RLE8", dib(40, 1, 1, 8, 1, {}, {}, px4), "不支持的压缩方式 1"},
      {"16 bpp", dib(40, 1, 1, 16, BI_RGB, {}, {}, px4), "不支持的 biBitCount 16"},
      {"bit fields at 24 bpp", dib(40, 1, 1, 24, BI_BITFIELDS, {}, {1, 2, 4}, px4),
       "BI_BITFIELDS 只支持 32bpp"},
      {"4097 x 4096", dib(40, 4097, 4096, 32, BI_RGB, {}, {}, {}), "DIB 尺寸过大：4097 × 4096"},
      {"height INT32_MIN", dib(40, 1, INT32_MIN, 32, BI_RGB, {}, {}, {}),
       "DIB 尺寸过大：1 × 2147483648"},
      {"last 24-bit row of width 1 holds 3 bytes", short_last_row, "DIB 数据不完整：有 47，需要 48"},
      {"masks missing", dib(40, 1, 1, 32, BI_ALPHABITFIELDS, {}, {}, {}), "DIB 数据不完整：有 40，需要 56"},
      {"non-contiguous mask", dib(40, 1, 1, 32, BI_BITFIELDS, {}, {0x00F0F000, 0xFF00, 0xFF}, px4),
       "不支持的颜色掩码 0x00F0F000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto png = dib_to_png(c.dib);
    ASSERT_FALSE(png.ok());
    EXPECT_EQ(png.error().message(), c.message);
  }
}

TEST(DibToPng, LargestImageIsConverted) {
  base::Bytes d = dib(40, 4096, -4096, 32, BI_RGB, {}, {}, base::Bytes(4096u * 4096u * 4u, 7));
  auto png = dib_to_png(d);
  ASSERT_TRUE(png.ok()) << png.error().to_string();
  auto img = decode(*png);
  EXPECT_EQ(img.w, 4096u);
  EXPECT_EQ(img.h, 4096u);
  EXPECT_EQ(img.rgba[0], 7);
  EXPECT_EQ(img.rgba[3], 255);
}

std::uint32_t u32(const base::Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}

TEST(PngToDib, ColourTypesBecomeTopDownBgra) {
  spng_plte plte{};
  plte.n_entries = 2;
  plte.entries[0] = {10, 20, 30, 0};
  plte.entries[1] = {40, 50, 60, 0};
  spng_trns trns{};
  trns.n_type3_entries = 1;
  trns.type3_alpha[0] = 0x11;
  struct Case {
    const char* what;
    base::Bytes png;
    base::Bytes want;  // BGRA of 2 x 1 pixels
  };
  const std::vector<Case> cases = {
      {"RGB", encode(2, 1, SPNG_COLOR_TYPE_TRUECOLOR, 8, {1, 2, 3, 4, 5, 6}), {3, 2, 1, 255, 6, 5, 4, 255}},
      {"RGBA", encode(2, 1, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, {1, 2, 3, 9, 4, 5, 6, 0}),
       {3, 2, 1, 9, 6, 5, 4, 0}},
      {"16-bit RGBA keeps each high byte",
       encode(2, 1, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16,
              // libspng takes 16-bit samples in host order (little-endian here): the high
              // bytes are 1, 2, 3, 9 and 4, 5, 6, 0.
              {0xFF, 1, 0xFF, 2, 0xFF, 3, 0xFF, 9, 0, 4, 0, 5, 0, 6, 0, 0}),
       {3, 2, 1, 9, 6, 5, 4, 0}},
      {"grey", encode(2, 1, SPNG_COLOR_TYPE_GRAYSCALE, 8, {7, 200}), {7, 7, 7, 255, 200, 200, 200, 255}},
      {"grey with alpha", encode(2, 1, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, {7, 1, 200, 2}),
       {7, 7, 7, 1, 200, 200, 200, 2}},
      {"palette with tRNS", encode(2, 1, SPNG_COLOR_TYPE_INDEXED, 8, {0, 1}, &plte, &trns),
       {30, 20, 10, 0x11, 60, 50, 40, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = png_to_dib(c.png);
    ASSERT_TRUE(d.ok()) << d.error().to_string();
    ASSERT_EQ(d->size(), 48u);
    EXPECT_EQ(u32(*d, 0), 40u);
    EXPECT_EQ(u32(*d, 4), 2u);
    EXPECT_EQ(static_cast<std::int32_t>(u32(*d, 8)), -1);
    EXPECT_EQ((*d)[12] | (*d)[13] << 8, 1);
    EXPECT_EQ((*d)[14] | (*d)[15] << 8, 32);
    EXPECT_EQ(u32(*d, 16), BI_RGB);
    EXPECT_EQ(u32(*d, 20), 8u);
    EXPECT_EQ(base::Bytes(d->begin() + 40, d->end()), c.want);
    // And back: the same pixels in RGBA.
    auto png = dib_to_png(*d);
    ASSERT_TRUE(png.ok());
    auto img = decode(*png);
    base::Bytes rgba = c.want;
    for (std::size_t i = 0; i < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);
    // A top-down BI_RGB DIB is opaque on the way back.
    for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
    EXPECT_EQ(img.rgba, rgba);
  }
}

TEST(PngToDib, Limits) {
  auto at_limit = png_to_dib(base::Bytes(kMaxPngBytes, 0));
  ASSERT_FALSE(at_limit.ok());
  EXPECT_EQ(at_limit.error().message().rfind("PNG 解析失败: ", 0), 0u) << at_limit.error().message();
  auto over = png_to_dib(base::Bytes(kMaxPngBytes + 1, 0));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "PNG 超过上限：16777217 字节");
  // A header announcing more pixels than the limit is refused before decoding.
  auto big = encode(1, 1, SPNG_COLOR_TYPE_GRAYSCALE, 8, {0});
  // IHDR width at offset 16, height at 20 (big-endian); the CRC is recomputed by hand below.
  big[16] = 0; big[17] = 0; big[18] = 0x10; big[19] = 0x01;  // 4097
  big[20] = 0; big[21] = 0; big[22] = 0x10; big[23] = 0x00;  // 4096
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 12; i < 29; ++i) {
    crc ^= big[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc ^= 0xFFFFFFFFu;
  for (int k = 0; k < 4; ++k) big[29 + k] = static_cast<std::uint8_t>(crc >> (24 - 8 * k));
  auto refused = png_to_dib(big);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "PNG 尺寸过大：4097 × 4096");
}

}  // namespace
}  // namespace kx_rdp::clipboard
