// BGRA to NV12, BT.709 full range. The fast path works on two rows at a time: luma in 2^-24
// fixed point, chroma from the 2 × 2 sums in 2^-23 fixed point, both with a small bias above
// one half so that exact ties round up and nothing else moves (the coefficient rounding errors
// stay below the distance of any non-tie value from a tie). The loops are plain integer code
// written for the compiler's vectoriser, built for AVX2 and a baseline target.
#include "common/codecs/nv12.hpp"

#include <algorithm>
#include <vector>

namespace codecs {
namespace {

// Luma: round(0.2126 R + 0.7152 G + 0.0722 B) = (kR R + kG G + kB B + kYBias) >> 24.
constexpr std::uint32_t kR = 3566836, kG = 11999065, kB = 1211315;  // sum 2^24
constexpr std::uint32_t kYBias = (1u << 23) + 200;
// Chroma from block sums S (four pixels): Cb = 0.125 Sb − (0.2126 / 1.8556 / 4) Sr −
// (0.7152 / 1.8556 / 4) Sg + 128; Cr = 0.125 Sr − (0.7152 / 1.5748 / 4) Sg −
// (0.0722 / 1.5748 / 4) Sb + 128; in 2^-23. Every result lies in [0, 256 × 2^23): no
// wrap-around in 32 bits; 256 (pure blue or red rounding up) clamps to 255.
constexpr std::uint32_t kCbB = 1048576, kCbR = 240275, kCbG = 808301;
constexpr std::uint32_t kCrR = 1048576, kCrG = 952428, kCrB = 96148;
constexpr std::uint32_t kCBias = (128u << 23) + (1u << 22) + 100;

inline std::uint8_t luma(std::uint32_t b, std::uint32_t g, std::uint32_t r) {
  return static_cast<std::uint8_t>((kR * r + kG * g + kB * b + kYBias) >> 24);
}
inline std::uint8_t clamp255(std::uint32_t v) { return static_cast<std::uint8_t>(v > 255 ? 255 : v); }
inline std::uint8_t chroma_b(std::uint32_t sb, std::uint32_t sg, std::uint32_t sr) {
  return clamp255((kCbB * sb - kCbR * sr - kCbG * sg + kCBias) >> 23);
}
inline std::uint8_t chroma_r(std::uint32_t sb, std::uint32_t sg, std::uint32_t sr) {
  return clamp255((kCrR * sr - kCrG * sg - kCrB * sb + kCBias) >> 23);
}

// Two rows (r1 may equal r0 for an odd last row), `pairs` full column pairs.
__attribute__((target_clones("avx2", "default"), optimize("O3"))) void row_pair(
    const std::uint8_t* __restrict r0, const std::uint8_t* __restrict r1, std::uint8_t* __restrict y0,
    std::uint8_t* __restrict y1, std::uint8_t* __restrict uv, std::uint32_t pairs) {
  for (std::uint32_t i = 0; i < pairs; ++i) {
    const std::uint8_t* a = r0 + 8 * i;
    const std::uint8_t* b = r1 + 8 * i;
    const std::uint32_t b00 = a[0], g00 = a[1], r00 = a[2], b01 = a[4], g01 = a[5], r01 = a[6];
    const std::uint32_t b10 = b[0], g10 = b[1], r10 = b[2], b11 = b[4], g11 = b[5], r11 = b[6];
    y0[2 * i] = luma(b00, g00, r00);
    y0[2 * i + 1] = luma(b01, g01, r01);
    y1[2 * i] = luma(b10, g10, r10);
    y1[2 * i + 1] = luma(b11, g11, r11);
    const std::uint32_t sb = b00 + b01 + b10 + b11, sg = g00 + g01 + g10 + g11, sr = r00 + r01 + r10 + r11;
    uv[2 * i] = chroma_b(sb, sg, sr);
    uv[2 * i + 1] = chroma_r(sb, sg, sr);
  }
}

}  // namespace

void bgra_to_nv12(const std::uint8_t* bgra, std::size_t bgra_stride, std::uint32_t width, std::uint32_t height,
                  std::uint8_t* y, std::size_t y_stride, std::uint8_t* uv, std::size_t uv_stride) {
  if (width == 0 || height == 0) return;
  const std::uint32_t pairs = width / 2;
  thread_local std::vector<std::uint8_t> scratch;  // kept: no allocation per frame
  for (std::uint32_t row = 0; row < height; row += 2) {
    const bool single = row + 1 == height;  // odd last row: the block repeats it
    const std::uint8_t* r0 = bgra + row * bgra_stride;
    const std::uint8_t* r1 = single ? r0 : r0 + bgra_stride;
    std::uint8_t* y0 = y + row * y_stride;
    // For a single last row the second luma row goes to a scratch row (the same values).
    if (single && scratch.size() < width) scratch.resize(width);
    std::uint8_t* y1 = single ? scratch.data() : y0 + y_stride;
    std::uint8_t* c = uv + (row / 2) * uv_stride;
    row_pair(r0, r1, y0, y1, c, pairs);
    if (width & 1) {  // odd last column: the block repeats it
      const std::uint8_t* a = r0 + 4 * (width - 1);
      const std::uint8_t* b = r1 + 4 * (width - 1);
      y0[width - 1] = luma(a[0], a[1], a[2]);
      y1[width - 1] = luma(b[0], b[1], b[2]);
      const std::uint32_t sb = 2u * (a[0] + b[0]), sg = 2u * (a[1] + b[1]), sr = 2u * (a[2] + b[2]);
      c[2 * pairs] = chroma_b(sb, sg, sr);
      c[2 * pairs + 1] = chroma_r(sb, sg, sr);
    }
  }
}

void bgra_to_nv12_reference(const std::uint8_t* bgra, std::size_t bgra_stride, std::uint32_t width,
                            std::uint32_t height, std::uint8_t* y, std::size_t y_stride, std::uint8_t* uv,
                            std::size_t uv_stride) {
  // 10000 Y' = 2126 R + 7152 G + 722 B, exactly; half away from zero on non-negative values is
  // floor(x + 1/2).
  auto px = [&](std::uint32_t r, std::uint32_t c) { return bgra + r * bgra_stride + 4 * c; };
  for (std::uint32_t r = 0; r < height; ++r)
    for (std::uint32_t c = 0; c < width; ++c) {
      const std::uint8_t* p = px(r, c);
      y[r * y_stride + c] = static_cast<std::uint8_t>((2126u * p[2] + 7152u * p[1] + 722u * p[0] + 5000u) / 10000u);
    }
  for (std::uint32_t br = 0; br < (height + 1) / 2; ++br)
    for (std::uint32_t bc = 0; bc < (width + 1) / 2; ++bc) {
      std::int64_t sb = 0, sg = 0, sr = 0;
      for (std::uint32_t dr = 0; dr < 2; ++dr)
        for (std::uint32_t dc = 0; dc < 2; ++dc) {
          const std::uint8_t* p = px(std::min(2 * br + dr, height - 1), std::min(2 * bc + dc, width - 1));
          sb += p[0];
          sg += p[1];
          sr += p[2];
        }
      // Cb = (B − Y') / 1.8556 + 128 with averages S / 4: 74224 Cb = 9278 Sb − 2126 Sr − 7152 Sg + 128 × 74224.
      // Cr = (R − Y') / 1.5748 + 128: 62992 Cr = 7874 Sr − 7152 Sg − 722 Sb + 128 × 62992.
      const std::int64_t ncb = 9278 * sb - 2126 * sr - 7152 * sg + 128 * 74224;
      const std::int64_t ncr = 7874 * sr - 7152 * sg - 722 * sb + 128 * 62992;
      auto round_div = [](std::int64_t n, std::int64_t d) {  // n ≥ 0 here: floor(n / d + 1/2)
        return std::clamp<std::int64_t>((2 * n + d) / (2 * d), 0, 255);
      };
      uv[br * uv_stride + 2 * bc] = static_cast<std::uint8_t>(round_div(ncb, 74224));
      uv[br * uv_stride + 2 * bc + 1] = static_cast<std::uint8_t>(round_div(ncr, 62992));
    }
}

}  // namespace codecs
