#include "client/src/png.hpp"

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

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

base::Result<base::Bytes> encode_png(std::uint32_t width, std::uint32_t height,
                                     base::ByteView rgba) {
  if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu)
    return base::Error::msg("PNG image size {}x{} is invalid", width, height);
  const size_t row = static_cast<size_t>(width) * 4;
  if (rgba.size() != row * height)
    return base::Error::msg("PNG pixel data is {} bytes, {}x{} RGBA needs {}", rgba.size(), width,
                            height, row * height);
  // The filtered rows: a filter type byte 1 (Sub), then each byte minus the byte 4 before it.
  base::Bytes filtered((row + 1) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* __restrict s = rgba.data() + y * row;
    std::uint8_t* __restrict d = filtered.data() + y * (row + 1) + 1;
    d[-1] = 1;
    for (size_t i = 0; i < 4; ++i) d[i] = s[i];
    for (size_t i = 4; i < row; ++i) d[i] = static_cast<std::uint8_t>(s[i] - s[i - 4]);
  }
  std::unique_ptr<libdeflate_compressor, CompressorFree> c(libdeflate_alloc_compressor(1));
  if (!c) return base::Error::msg("PNG deflate compressor could not be allocated");
  const size_t bound = libdeflate_zlib_compress_bound(c.get(), filtered.size());

  // Signature, IHDR (13 data bytes), IDAT, IEND.
  base::Bytes out(8 + 25 + 12 + bound + 12);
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
  const size_t n = libdeflate_zlib_compress(c.get(), filtered.data(), filtered.size(), p + 8, bound);
  if (n == 0) return base::Error::msg("PNG deflate failed");
  p = chunk(p, "IDAT", n);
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
  base::Bytes crop(row * height);
  for (std::uint32_t r = 0; r < height; ++r) {
    const size_t from = ((static_cast<size_t>(top) + r) * image.width + left) * 4;
    std::copy_n(image.data.data() + from, row, crop.data() + r * row);
  }
  if (webp) {
    if (width == 0 || height == 0 || width > kMaxWebpSide || height > kMaxWebpSide)
      return base::Error::msg("WebP image size {}x{} is invalid", width, height);
    std::uint8_t* out = nullptr;
    const size_t n = WebPEncodeLosslessRGBA(crop.data(), width, height, static_cast<int>(row), &out);
    if (n == 0 || !out) {
      if (out) WebPFree(out);
      return base::Error::msg("WebP encoding of {}x{} failed", width, height);
    }
    std::string text = base::base64_encode(std::span<const std::uint8_t>(out, n));
    WebPFree(out);
    return text;
  }
  auto file = KX_TRY(encode_png(width, height, crop));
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
