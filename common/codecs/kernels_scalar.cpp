// The scalar form of the encoder kernels: the reference the SIMD form must match exactly.
#include "common/codecs/kernels_scalar.hpp"

#include <cstdlib>

namespace codecs::kernels::scalar {
namespace {

inline int mul_high(int a, int c) { return (a * c) >> 16; }

// One level of the 5/3 lifting along a line of n samples at `step` apart: h[k] (high band, halved)
// and l[k] (low band); samples beyond the end mirror back (x[n] = x[n - 2], h[-1] = h[0]).
template <class Get>
inline void lift(int n, Get x, std::int16_t* l, std::int16_t* h) {
  const int half = n / 2;
  for (int k = 0; k < half; ++k) {
    const int x0 = x(2 * k), x1 = x(2 * k + 1);
    const int x2 = 2 * k + 2 < n ? x(2 * k + 2) : x0;
    h[k] = static_cast<std::int16_t>((x1 - ((x0 + x2) >> 1)) >> 1);
  }
  for (int k = 0; k < half; ++k) {
    const int hp = k > 0 ? h[k - 1] : h[0];
    l[k] = static_cast<std::int16_t>(x(2 * k) + ((hp + h[k] + 1) >> 1));
  }
}

// One decomposition level of an n x n block (stride n): vertical first, then horizontal.
void dwt_level(int n, const std::int16_t* src, std::int16_t* ll, std::int16_t* hl, std::int16_t* lh,
               std::int16_t* hh) {
  const int half = n / 2;
  std::int16_t buf[64 * 64];
  std::int16_t lo[32], hi[32];
  for (int c = 0; c < n; ++c) {
    lift(
        n, [&](int r) { return static_cast<int>(src[r * n + c]); }, lo, hi);
    for (int k = 0; k < half; ++k) {
      buf[k * n + c] = lo[k];
      buf[(half + k) * n + c] = hi[k];
    }
  }
  for (int r = 0; r < n; ++r) {
    const std::int16_t* row = buf + r * n;
    lift(
        n, [&](int i) { return static_cast<int>(row[i]); }, lo, hi);
    std::int16_t* dl = r < half ? ll + r * half : lh + (r - half) * half;
    std::int16_t* dh = r < half ? hl + r * half : hh + (r - half) * half;
    for (int k = 0; k < half; ++k) {
      dl[k] = lo[k];
      dh[k] = hi[k];
    }
  }
}

}  // namespace

void nsc_equal_mask(const std::uint8_t* p, std::size_t n, std::uint64_t* mask) {
  const std::size_t words = (n + 63) / 64;
  for (std::size_t w = 0; w < words; ++w) mask[w] = 0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (p[i] == p[i + 1]) mask[i / 64] |= std::uint64_t{1} << (i % 64);
  }
}

void nsc_convert_row(const std::uint8_t* src, std::uint32_t width, ChannelOrder order,
                     unsigned shift, std::uint8_t* y, std::uint8_t* co, std::uint8_t* cg) {
  for (std::uint32_t x = 0; x < width; ++x, src += 4) {
    const int r = src[order.r], g = src[order.g], b = src[order.b];
    y[x] = static_cast<std::uint8_t>((g >> 1) + (r >> 2) + (b >> 2));
    co[x] = static_cast<std::uint8_t>((r - b) >> shift);
    cg[x] = static_cast<std::uint8_t>((g - ((r >> 1) + (b >> 1))) >> shift);
  }
}

void rfx_convert_tile(const std::uint8_t* src, std::size_t stride, ChannelOrder order,
                      std::int16_t* y, std::int16_t* cb, std::int16_t* cr) {
  for (int row = 0; row < kRfxTileSize; ++row) {
    const std::uint8_t* s = src + row * stride;
    for (int x = 0; x < kRfxTileSize; ++x, s += 4) {
      const int r = s[order.r] << 6, g = s[order.g] << 6, b = s[order.b] << 6;
      const int yv = mul_high(r, kRfxYr) + mul_high(g, kRfxYg) + mul_high(b, kRfxYb);
      const int cbv = mul_high(r, kRfxCbr) + mul_high(g, kRfxCbg) + mul_high(b, kRfxCbb);
      const int crv = mul_high(r, kRfxCrr) + mul_high(g, kRfxCrg) + mul_high(b, kRfxCrb);
      const int i = row * kRfxTileSize + x;
      y[i] = static_cast<std::int16_t>(((yv + 2) >> 2) - 1024);
      cb[i] = static_cast<std::int16_t>((cbv + 2) >> 2);
      cr[i] = static_cast<std::int16_t>((crv + 2) >> 2);
    }
  }
}

void rfx_dwt_quantize(std::int16_t* component, const RfxBandShifts& shifts, std::int16_t* out,
                      std::uint64_t* nonzero) {
  std::int16_t ll1[32 * 32], ll2[16 * 16];
  dwt_level(64, component, ll1, out + kRfxBandOffset[0], out + kRfxBandOffset[1],
            out + kRfxBandOffset[2]);
  dwt_level(32, ll1, ll2, out + kRfxBandOffset[3], out + kRfxBandOffset[4],
            out + kRfxBandOffset[5]);
  dwt_level(16, ll2, out + kRfxBandOffset[9], out + kRfxBandOffset[6], out + kRfxBandOffset[7],
            out + kRfxBandOffset[8]);
  for (int i = 0; i < kRfxTileCoefficients / 64; ++i) nonzero[i] = 0;
  for (int band = 0; band < 10; ++band) {
    const int s = shifts.s[band];
    const int end = kRfxBandOffset[band] + kRfxBandSize[band];
    for (int i = kRfxBandOffset[band]; i < end; ++i) {
      const int c = out[i];
      int v = s > 0 ? (c + (1 << (s - 1))) >> s : c;
      if (band < 3 && std::abs(c) < kRfxDeadZone[s]) v = 0;
      out[i] = static_cast<std::int16_t>(v);
      if (v != 0) nonzero[i / 64] |= std::uint64_t{1} << (i % 64);
    }
  }
  rfx_ll3_differences(out, nonzero);
}

}  // namespace codecs::kernels::scalar
