// BGRA to NV12, BT.709 full range, two rows at a time: the scalar row kernels (the SIMD ones
// are in nv12_simd.cpp, same arithmetic), the odd last column and row, and the exact
// rational reference.
#include "common/codecs/nv12.hpp"

#include <algorithm>

#include "common/codecs/nv12_rows.hpp"

namespace codecs {
namespace nv12 {

void scalar_luma_row(const std::uint8_t* p, std::uint8_t* y, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint8_t* q = p + 4 * i;
    y[i] = static_cast<std::uint8_t>((kR * q[2] + kG * q[1] + kB * q[0] + kYBias) >> 24);
  }
}

namespace {
inline std::uint8_t chroma_b(std::uint32_t sb, std::uint32_t sg, std::uint32_t sr) {
  const std::uint32_t v = (kCbB * sb - kCbR * sr - kCbG * sg + kCBias) >> 23;
  return static_cast<std::uint8_t>(v > 255 ? 255 : v);
}
inline std::uint8_t chroma_r(std::uint32_t sb, std::uint32_t sg, std::uint32_t sr) {
  const std::uint32_t v = (kCrR * sr - kCrG * sg - kCrB * sb + kCBias) >> 23;
  return static_cast<std::uint8_t>(v > 255 ? 255 : v);
}
}  // namespace

void scalar_chroma_rows(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* uv,
                        std::uint32_t pairs) {
  for (std::uint32_t i = 0; i < pairs; ++i) {
    const std::uint8_t* a = r0 + 8 * i;
    const std::uint8_t* b = r1 + 8 * i;
    const std::uint32_t sb = a[0] + a[4] + b[0] + b[4], sg = a[1] + a[5] + b[1] + b[5],
                        sr = a[2] + a[6] + b[2] + b[6];
    uv[2 * i] = chroma_b(sb, sg, sr);
    uv[2 * i + 1] = chroma_r(sb, sg, sr);
  }
}

}  // namespace nv12

using nv12::chroma_b;
using nv12::chroma_r;

void bgra_to_nv12(const std::uint8_t* bgra, std::size_t bgra_stride, std::uint32_t width,
                  std::uint32_t height, std::uint8_t* y, std::size_t y_stride, std::uint8_t* uv,
                  std::size_t uv_stride, bool simd) {
  if (width == 0 || height == 0) return;
  const std::uint32_t pairs = width / 2;
  for (std::uint32_t row = 0; row < height; row += 2) {
    const bool single = row + 1 == height;  // odd last row: the block repeats it
    const std::uint8_t* r0 = bgra + row * bgra_stride;
    const std::uint8_t* r1 = single ? r0 : r0 + bgra_stride;
    std::uint8_t* y0 = y + row * y_stride;
    std::uint8_t* y1 = y0 + y_stride;  // not written for a single last row: y0 stands in
    std::uint8_t* c = uv + (row / 2) * uv_stride;
    if (simd) {
      nv12::simd_row_pair(r0, r1, y0, single ? y0 : y1, c, width);
    } else {
      nv12::scalar_luma_row(r0, y0, width);
      if (!single) nv12::scalar_luma_row(r1, y1, width);
      nv12::scalar_chroma_rows(r0, r1, c, pairs);
    }
    if (width & 1) {  // odd last column: the block repeats it
      const std::uint8_t* a = r0 + 4 * (width - 1);
      const std::uint8_t* b = r1 + 4 * (width - 1);
      const std::uint32_t sb = 2u * (a[0] + b[0]), sg = 2u * (a[1] + b[1]), sr = 2u * (a[2] + b[2]);
      c[2 * pairs] = chroma_b(sb, sg, sr);
      c[2 * pairs + 1] = chroma_r(sb, sg, sr);
    }
  }
}

void bgra_to_nv12_reference(const std::uint8_t* bgra, std::size_t bgra_stride, std::uint32_t width,
                            std::uint32_t height, std::uint8_t* y, std::size_t y_stride,
                            std::uint8_t* uv, std::size_t uv_stride) {
  // 10000 Y' = 2126 R + 7152 G + 722 B, exactly; half away from zero on non-negative values is
  // floor(x + 1/2).
  auto px = [&](std::uint32_t r, std::uint32_t c) { return bgra + r * bgra_stride + 4 * c; };
  for (std::uint32_t r = 0; r < height; ++r)
    for (std::uint32_t c = 0; c < width; ++c) {
      const std::uint8_t* p = px(r, c);
      y[r * y_stride + c] =
          static_cast<std::uint8_t>((2126u * p[2] + 7152u * p[1] + 722u * p[0] + 5000u) / 10000u);
    }
  for (std::uint32_t br = 0; br < (height + 1) / 2; ++br)
    for (std::uint32_t bc = 0; bc < (width + 1) / 2; ++bc) {
      std::int64_t sb = 0, sg = 0, sr = 0;
      for (std::uint32_t dr = 0; dr < 2; ++dr)
        for (std::uint32_t dc = 0; dc < 2; ++dc) {
          const std::uint8_t* p =
              px(std::min(2 * br + dr, height - 1), std::min(2 * bc + dc, width - 1));
          sb += p[0];
          sg += p[1];
          sr += p[2];
        }
      // Cb = (B − Y') / 1.8556 + 128 with averages S / 4: 74224 Cb = 9278 Sb − 2126 Sr − 7152 Sg +
      // 128 × 74224. Cr = (R − Y') / 1.5748 + 128: 62992 Cr = 7874 Sr − 7152 Sg − 722 Sb + 128 ×
      // 62992.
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
