// Synthetic BGRA test pictures (flat, text-like, gradient, noise) and PSNR, for the codec tests
// and benchmarks.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace test_images {

enum class Content { flat, text, gradient, noise };

inline const char* name(Content c) {
  switch (c) {
    case Content::flat:
      return "flat";
    case Content::text:
      return "text";
    case Content::gradient:
      return "gradient";
    case Content::noise:
      return "noise";
  }
  return "?";
}

struct Image {
  std::uint32_t width = 0, height = 0;
  std::size_t stride = 0;
  std::vector<std::uint8_t> bgra;
  const std::uint8_t* px(std::uint32_t x, std::uint32_t y) const {
    return bgra.data() + y * stride + x * 4;
  }
};

inline std::uint32_t xorshift(std::uint32_t& s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

// A picture of the given content; `pad` extra bytes per row make the stride wider than the
// picture, as for a rectangle cut from a larger bitmap.
inline Image make(Content c, std::uint32_t w, std::uint32_t h, std::size_t pad = 0,
                  std::uint32_t seed = 1) {
  Image img{w, h, static_cast<std::size_t>(w) * 4 + pad, {}};
  img.bgra.assign(img.stride * h, 0xAB);
  std::uint32_t s = seed * 2654435761u + 1;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = img.bgra.data() + y * img.stride + x * 4;
      std::uint8_t r = 0, g = 0, b = 0;
      switch (c) {
        case Content::flat:
          r = 0x30, g = 0x60, b = 0xC0;
          break;
        case Content::gradient:
          r = static_cast<std::uint8_t>(x * 255 / (w > 1 ? w - 1 : 1));
          g = static_cast<std::uint8_t>(y * 255 / (h > 1 ? h - 1 : 1));
          b = static_cast<std::uint8_t>((x + y) / 4);
          break;
        case Content::noise: {
          const std::uint32_t v = xorshift(s);
          r = static_cast<std::uint8_t>(v), g = static_cast<std::uint8_t>(v >> 8),
          b = static_cast<std::uint8_t>(v >> 16);
          break;
        }
        case Content::text: {
          // Light background with dark glyph-like strokes in 8 x 16 cells, a few coloured.
          r = 0xF4, g = 0xF4, b = 0xF0;
          const std::uint32_t cx = x / 8, cy = y / 16, gx = x % 8, gy = y % 16;
          std::uint32_t cell = cx * 7919u + cy * 104729u + seed;
          const std::uint32_t shape = xorshift(cell);
          const bool line = gy >= 3 && gy <= 12 && gx >= 1 && gx <= 6 &&
                            (((shape >> (gx + (gy % 5) * 6)) & 1) != 0) && (shape & 7) != 0;
          if (line) {
            const std::uint32_t hue = (shape >> 28) & 3;
            r = hue == 1 ? 0xC0 : 0x20, g = hue == 2 ? 0x90 : 0x20, b = hue == 3 ? 0xD0 : 0x28;
          }
          break;
        }
      }
      p[0] = b, p[1] = g, p[2] = r, p[3] = 0xFF;
    }
  }
  return img;
}

// PSNR over R, G and B of two BGRx pictures of the same size (99 dB when identical).
inline double psnr(const std::uint8_t* a, std::size_t stride_a, const std::uint8_t* b,
                   std::size_t stride_b, std::uint32_t w, std::uint32_t h) {
  double se = 0;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        const double d = double(a[y * stride_a + x * 4 + c]) - double(b[y * stride_b + x * 4 + c]);
        se += d * d;
      }
    }
  }
  if (se == 0) return 99.0;
  const double mse = se / (3.0 * w * h);
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace test_images
