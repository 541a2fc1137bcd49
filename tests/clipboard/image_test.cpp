// Clipboard image conversion: client DIBs of every accepted layout to PNG (pixels read back),
// the refusals with their messages, and pasteboard PNG / TIFF images to the DIB the client takes.
#include "server/src/clipboard/image.hpp"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace quorix::clipboard;

void put32(base::Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}

// A header of `size` bytes with the given fields, followed by `tail`.
base::Bytes dib(std::uint32_t size, std::int32_t w, std::int32_t h, std::uint16_t bpp,
                std::uint32_t compression, const base::Bytes& tail) {
  base::Bytes b(size, 0);
  put32(b, 0, size);
  put32(b, 4, std::uint32_t(w));
  put32(b, 8, std::uint32_t(h));
  b[12] = 1;
  b[14] = std::uint8_t(bpp);
  b[15] = std::uint8_t(bpp >> 8);
  put32(b, 16, compression);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

std::vector<std::uint8_t> rgba_of(const base::Bytes& png, std::uint32_t& w, std::uint32_t& h) {
  auto img = decode_image(png);
  EXPECT_TRUE(img) << img.error().to_string();
  if (!img) return {};
  w = img->width;
  h = img->height;
  return img->pixels;
}

TEST(ClipboardImage, DibLayoutsBecomeRgbaPngsTopRowFirst) {
  // Two rows of two pixels: 24-bit rows are 6 bytes plus 2 padding bytes.
  const base::Bytes rows24 = {1, 2, 3, 4, 5, 6, 0xEE, 0xEE, 7, 8, 9, 10, 11, 12, 0xEE, 0xEE};
  const base::Bytes rows32 = {1, 2, 3, 40, 4, 5, 6, 50, 7, 8, 9, 60, 10, 11, 12, 70};
  const base::Bytes masks3 = {0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0};
  base::Bytes masks4 = masks3;
  masks4.insert(masks4.end(), {0, 0, 0, 0xFF});
  auto with = [](base::Bytes a, const base::Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // B,G,R(,A) of the source rows → R,G,B,A of the output rows.
  const std::vector<std::uint8_t> bottom_up24 = {9, 8, 7, 255, 12, 11, 10, 255,
                                                 3, 2, 1, 255, 6,  5,  4,  255};
  const std::vector<std::uint8_t> top_down24 = {3, 2, 1, 255, 6,  5,  4,  255,
                                                9, 8, 7, 255, 12, 11, 10, 255};
  const std::vector<std::uint8_t> bottom_up32 = {9, 8, 7, 60, 12, 11, 10, 70,
                                                 3, 2, 1, 40, 6,  5,  4,  50};
  const std::vector<std::uint8_t> top_down32 = {3, 2, 1, 40, 6,  5,  4,  50,
                                                9, 8, 7, 60, 12, 11, 10, 70};
  struct Case {
    const char* what;
    base::Bytes in;
    std::vector<std::uint8_t> out;
  } cases[] = {
      {"24-bit bottom-up", dib(40, 2, 2, 24, BI_RGB, rows24), bottom_up24},
      {"24-bit top-down", dib(40, 2, -2, 24, BI_RGB, rows24), top_down24},
      {"32-bit bottom-up", dib(40, 2, 2, 32, BI_RGB, rows32), bottom_up32},
      {"32-bit top-down", dib(40, 2, -2, 32, BI_RGB, rows32), top_down32},
      {"BI_BITFIELDS, pixels at 52", dib(40, 2, 2, 32, BI_BITFIELDS, with(masks3, rows32)),
       bottom_up32},
      {"BI_ALPHABITFIELDS, pixels at 56",
       dib(40, 2, 2, 32, BI_ALPHABITFIELDS, with(masks4, rows32)), bottom_up32},
      {"V5 header, pixels at 124", dib(124, 2, -2, 32, BI_BITFIELDS, rows32), top_down32},
      {"V4 header", dib(108, 2, 2, 32, BI_RGB, rows32), bottom_up32},
  };
  for (const auto& c : cases) {
    auto png = dib_to_png(c.in);
    ASSERT_TRUE(png) << c.what << ": " << png.error().to_string();
    std::uint32_t w = 0, h = 0;
    EXPECT_EQ(rgba_of(*png, w, h), c.out) << c.what;
    EXPECT_EQ(w, 2u);
    EXPECT_EQ(h, 2u);
    // 8-bit RGBA, not interlaced.
    EXPECT_EQ((*png)[24], 8);
    EXPECT_EQ((*png)[25], 6);
    EXPECT_EQ((*png)[28], 0);
  }
  // Fourth bytes all zero: a fully transparent image.
  auto clear = dib_to_png(dib(40, 1, 1, 32, BI_RGB, {1, 2, 3, 0}));
  std::uint32_t w = 0, h = 0;
  ASSERT_TRUE(clear);
  EXPECT_EQ(rgba_of(*clear, w, h), (std::vector<std::uint8_t>{3, 2, 1, 0}));
}

TEST(ClipboardImage, MalformedDibsAreRefusedWithTheirReason) {
  base::Bytes big_header = dib(40, 1, 1, 24, BI_RGB, {});
  put32(big_header, 0, 41);
  struct Case {
    base::Bytes in;
    std::string message;
  } cases[] = {
      {base::Bytes(39, 0), "DIB shorter than BITMAPINFOHEADER"},
      {dib(40, 1, 1, 24, BI_RGB, {}), "DIB payload truncated: have 40, need 44"},
      {big_header, "bogus biSize 41"},
      {dib(40, -5, 1, 24, BI_RGB, {0, 0, 0, 0}), "invalid width -5"},
      {dib(40, 1, 0, 24, BI_RGB, {0, 0, 0, 0}), "invalid height 0"},
      {dib(40, 1, 1, 16, BI_RGB, {0, 0, 0, 0}), "unsupported biBitCount 16"},
      {dib(40, 1, 1, 8, BI_RGB, {0, 0, 0, 0}), "unsupported biBitCount 8"},
      {dib(40, 1, 1, 1, BI_RGB, {0, 0, 0, 0}), "unsupported biBitCount 1"},
      {dib(40, 1, 1, 8, 1, {0, 0, 0, 0}), "unsupported BI_COMPRESSION 1"},
      {dib(40, 1, 1, 24, 4, {0, 0, 0, 0}), "unsupported BI_COMPRESSION 4"},
      {dib(40, 1, 1, 24, BI_BITFIELDS, base::Bytes(16, 0)),
       "BI_BITFIELDS with biBitCount=24 not supported"},
      // Sizes whose products pass 32 (and 64) bits are measured before anything is reserved.
      {dib(40, 0x7FFFFFFF, INT32_MIN, 32, BI_RGB, {0, 0, 0, 0}),
       "DIB payload truncated: have 44, need 18446744065119617064"},
      {dib(40, 0x7FFFFFFF, 3, 24, BI_RGB, {0, 0, 0, 0}),
       "DIB payload truncated: have 44, need 19327352872"},
  };
  for (const auto& c : cases) {
    auto r = dib_to_png(c.in);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

TEST(ClipboardImage, PasteboardImagesBecomeTopDown32BitDibs) {
  // A 2×1 opaque red-then-blue image, as the PNG our DIB conversion makes of it.
  auto png = dib_to_png(dib(40, 2, 1, 24, BI_RGB, {0, 0, 0xFF, 0xFF, 0, 0, 0, 0}));
  ASSERT_TRUE(png);
  auto out = image_to_dib(*png);
  ASSERT_TRUE(out) << out.error().to_string();
  base::Bytes want = dib(40, 2, -1, 32, BI_RGB, {0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0xFF});
  put32(want, 20, 8);
  EXPECT_EQ(*out, want);

  // The same pixels as a TIFF file.
  auto path = std::filesystem::temp_directory_path() /
              ("clipboard-image-" + std::to_string(::getpid()) + ".tiff");
  {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_TRUE(t);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 2);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 1);
    std::uint8_t row[6] = {0xFF, 0, 0, 0, 0, 0xFF};
    TIFFWriteScanline(t, row, 0, 0);
    TIFFClose(t);
  }
  std::ifstream in(path, std::ios::binary);
  base::Bytes tiff((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  auto from_tiff = image_to_dib(tiff);
  ASSERT_TRUE(from_tiff) << from_tiff.error().to_string();
  EXPECT_EQ(*from_tiff, want);

  for (auto bad : {base::Bytes{1, 2, 3}, base::Bytes(png->begin(), png->begin() + 40),
                   base::Bytes{'I', 'I', 42, 0, 9, 9, 9, 9}})
    EXPECT_FALSE(image_to_dib(bad));
}

}  // namespace
