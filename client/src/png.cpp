#include "client/src/png.hpp"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/base/base64.hpp"

namespace kx_rdp::png {
namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::uint32_t kMaxWebpSide = 16384;

void put_u32be(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Writes length and type of a chunk whose `len` data bytes follow at p + 8, then its CRC;
// returns the end of the chunk.
std::uint8_t* chunk(std::uint8_t* p, const char (&type)[5], size_t len) {
  put_u32be(p, static_cast<std::uint32_t>(len));
  std::memcpy(p + 4, type, 4);
  put_u32be(p + 8 + len, libdeflate_crc32(0, p + 4, len + 4));
  return p + 12 + len;
}

}  // namespace

base::Result<base::Bytes> encode_png(std::uint32_t width, std::uint32_t height,
                                     base::ByteView rgba) {
  if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu)
    return base::Error::msg("PNG image size {}x{} is invalid", width, height);
  const size_t row = static_cast<size_t>(width) * 4;
  if (rgba.size() != row * height)
    return base::Error::msg("PNG pixel data is {} bytes, {}x{} RGBA needs {}", rgba.size(), width,
                            height, row * height);
  // The rows are Sub-filtered a strip at a time (filter type byte 1, then each byte minus the
  // byte 4 before it) and streamed into ISA-L's deflate, so the filtered picture is never held
  // whole and each strip is compressed while still in cache.
  // The output starts at a quarter of the filtered size (at least 256 KiB) and grows when the
  // compressed data needs more: a desktop picture compresses far below its raw size, and
  // allocating (and zeroing) room for the worst case up front costs more than compressing it.
  const size_t filtered_size = (row + 1) * height;
  const size_t start_room = std::max<size_t>(filtered_size / 4, 256 * 1024);
  base::Bytes out(8 + 25 + 12 + start_room + 12);
  std::uint8_t* p = out.data();
  std::memcpy(p, kSignature, 8);
  p += 8;
  std::uint8_t* ihdr = p + 8;
  put_u32be(ihdr, width);
  put_u32be(ihdr + 4, height);
  ihdr[8] = 8;   // bit depth
  ihdr[9] = 6;   // colour type RGBA
  ihdr[10] = 0;  // deflate
  ihdr[11] = 0;  // adaptive filtering method (each row carries its filter type)
  ihdr[12] = 0;  // no interlace
  p = chunk(p, "IHDR", 13);
  const size_t idat_at = static_cast<size_t>(p - out.data());

  isal_zstream z;
  isal_deflate_init(&z);
  // Level 1, not 0: level 0 is faster still but its files are ~15% larger on text desktops.
  thread_local base::Bytes level_buf(ISAL_DEF_LVL1_DEFAULT);
  z.level = 1;
  z.level_buf = level_buf.data();
  z.level_buf_size = static_cast<std::uint32_t>(level_buf.size());
  z.gzip_flag = IGZIP_ZLIB;
  z.flush = NO_FLUSH;
  size_t written = 0;
  const std::uint32_t strip_rows =
      std::max<std::uint32_t>(1, static_cast<std::uint32_t>(65536 / (row + 1)));
  base::Bytes strip((row + 1) * std::min(strip_rows, height));
  for (std::uint32_t y0 = 0; y0 < height; y0 += strip_rows) {
    const std::uint32_t rows = std::min(strip_rows, height - y0);
    for (std::uint32_t r = 0; r < rows; ++r) {
      const std::uint8_t* __restrict s = rgba.data() + static_cast<size_t>(y0 + r) * row;
      std::uint8_t* __restrict d = strip.data() + r * (row + 1) + 1;
      d[-1] = 1;
      for (size_t i = 0; i < 4; ++i) d[i] = s[i];
      for (size_t i = 4; i < row; ++i) d[i] = static_cast<std::uint8_t>(s[i] - s[i - 4]);
    }
    z.next_in = strip.data();
    z.avail_in = static_cast<std::uint32_t>(rows * (row + 1));
    z.end_of_stream = y0 + rows >= height ? 1 : 0;
    do {
      const size_t room_at = idat_at + 8 + written;
      if (out.size() - room_at < 12 + 64 * 1024)
        out.resize(out.size() + out.size() / 2 + 128 * 1024);
      z.next_out = out.data() + idat_at + 8 + written;
      z.avail_out = static_cast<std::uint32_t>(out.size() - (idat_at + 8 + written) - 12 - 12);
      const std::uint32_t before = z.avail_out;
      if (isal_deflate(&z) != COMP_OK) return base::Error::msg("PNG deflate failed");
      written += before - z.avail_out;
    } while (z.avail_in > 0 || (z.end_of_stream && z.internal_state.state != ZSTATE_END));
  }
  p = chunk(out.data() + idat_at, "IDAT", written);
  p = chunk(p, "IEND", 0);
  out.resize(static_cast<size_t>(p - out.data()));
  return out;
}

base::Result<std::string> rect_image_base64(const DesktopImage& image, std::uint16_t left,
                                            std::uint16_t top, std::uint16_t width,
                                            std::uint16_t height, bool webp) {
  if (static_cast<std::uint32_t>(left) + width > image.width ||
      static_cast<std::uint32_t>(top) + height > image.height)
    return base::Error::msg("rectangle {}x{} at {},{} is outside the {}x{} image", width, height,
                            left, top, image.width, image.height);
  const size_t row = static_cast<size_t>(width) * 4;
  // Whole rows lie in the image one after the other, as the encoders want them: only a
  // narrower rectangle is copied out.
  base::Bytes crop;
  base::ByteView pixels;
  if (left == 0 && width == image.width) {
    pixels = base::ByteView(image.data.data() + static_cast<size_t>(top) * row, row * height);
  } else {
    crop.resize(row * height);
    for (std::uint32_t r = 0; r < height; ++r) {
      const size_t from = ((static_cast<size_t>(top) + r) * image.width + left) * 4;
      std::copy_n(image.data.data() + from, row, crop.data() + r * row);
    }
    pixels = crop;
  }
  if (webp) {
    if (width == 0 || height == 0 || width > kMaxWebpSide || height > kMaxWebpSide)
      return base::Error::msg("WebP image size {}x{} is invalid", width, height);
    std::uint8_t* out = nullptr;
    const size_t n =
        WebPEncodeLosslessRGBA(pixels.data(), width, height, static_cast<int>(row), &out);
    if (n == 0 || !out) {
      if (out) WebPFree(out);
      return base::Error::msg("WebP encoding of {}x{} failed", width, height);
    }
    std::string text = base::base64_encode(std::span<const std::uint8_t>(out, n));
    WebPFree(out);
    return text;
  }
  auto file = KX_TRY(encode_png(width, height, pixels));
  return base::base64_encode(file);
}

base::Result<std::string> pointer_png_base64(std::uint16_t width, std::uint16_t height,
                                             base::ByteView pixels) {
  base::Bytes px(pixels.begin(), pixels.end());
  for (size_t i = 0; i + 4 <= px.size(); i += 4) {
    const unsigned a = px[i + 3];
    if (a == 0 || a == 255) continue;
    for (size_t k = 0; k < 3; ++k) {
      const unsigned c = px[i + k] * 255u / a;
      px[i + k] = static_cast<std::uint8_t>(c > 255 ? 255 : c);
    }
  }
  auto file = KX_TRY(encode_png(width, height, px));
  return base::base64_encode(file);
}

}  // namespace kx_rdp::png
