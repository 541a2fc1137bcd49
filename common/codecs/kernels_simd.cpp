// The SIMD form of the encoder kernels (Highway, compiled for every target the machine may have
// and dispatched at run time). Each kernel computes exactly what its scalar form computes.
#include <algorithm>
#include <cstring>

#include "common/codecs/kernels_scalar.hpp"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "common/codecs/kernels_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace codecs::kernels::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

template <class D, class V>
HWY_INLINE V pick(D, int i, V c0, V c1, V c2, V c3) {
  return i == 0 ? c0 : i == 1 ? c1 : i == 2 ? c2 : c3;
}

void NscConvertRow(const std::uint8_t* HWY_RESTRICT src, std::uint32_t width, ChannelOrder order,
                   unsigned shift, std::uint8_t* HWY_RESTRICT y, std::uint8_t* HWY_RESTRICT co,
                   std::uint8_t* HWY_RESTRICT cg) {
  const hn::ScalableTag<std::int16_t> d16;
  const hn::Rebind<std::uint8_t, decltype(d16)> d8;
  const hn::Rebind<std::int8_t, decltype(d16)> di8;
  const std::size_t n = hn::Lanes(d16);
  // Chroma fits a signed byte once shifted by at least 1, so a saturating narrowing is the same
  // as keeping the low 8 bits; a zero shift stays scalar.
  std::uint32_t x = 0;
  if (shift >= 1) {
    const int sh = static_cast<int>(std::min(shift, 15u));
    for (; x + n <= width; x += n) {
      hn::Vec<decltype(d8)> c0, c1, c2, c3;
      hn::LoadInterleaved4(d8, src + 4 * x, c0, c1, c2, c3);
      const auto r = hn::PromoteTo(d16, pick(d8, order.r, c0, c1, c2, c3));
      const auto g = hn::PromoteTo(d16, pick(d8, order.g, c0, c1, c2, c3));
      const auto b = hn::PromoteTo(d16, pick(d8, order.b, c0, c1, c2, c3));
      const auto yv =
          hn::Add(hn::ShiftRight<1>(g), hn::Add(hn::ShiftRight<2>(r), hn::ShiftRight<2>(b)));
      const auto cov = hn::ShiftRightSame(hn::Sub(r, b), sh);
      const auto cgv =
          hn::ShiftRightSame(hn::Sub(g, hn::Add(hn::ShiftRight<1>(r), hn::ShiftRight<1>(b))), sh);
      hn::StoreU(hn::DemoteTo(d8, yv), d8, y + x);
      hn::StoreU(hn::BitCast(d8, hn::DemoteTo(di8, cov)), d8, co + x);
      hn::StoreU(hn::BitCast(d8, hn::DemoteTo(di8, cgv)), d8, cg + x);
    }
  }
  if (x < width)
    scalar::nsc_convert_row(src + 4 * x, width - x, order, shift, y + x, co + x, cg + x);
}

void NscEqualMask(const std::uint8_t* HWY_RESTRICT p, std::size_t n,
                  std::uint64_t* HWY_RESTRICT mask) {
  const hn::ScalableTag<std::uint8_t> d;
  const std::size_t lanes = hn::Lanes(d);
  const std::size_t words = (n + 63) / 64;
  if (lanes % 8 != 0 || n < lanes + 1) return scalar::nsc_equal_mask(p, n, mask);
  auto* bytes = reinterpret_cast<std::uint8_t*>(mask);
  std::size_t i = 0;
  for (; i + lanes + 1 <= n; i += lanes) {
    hn::StoreMaskBits(d, hn::Eq(hn::LoadU(d, p + i), hn::LoadU(d, p + i + 1)), bytes + i / 8);
  }
  // The rest bit by bit, from the last whole byte of the mask on.
  for (std::size_t b = i / 8; b < words * 8; ++b) bytes[b] = 0;
  for (; i + 1 < n; ++i) {
    if (p[i] == p[i + 1]) mask[i / 64] |= std::uint64_t{1} << (i % 64);
  }
}

void RfxConvertTile(const std::uint8_t* HWY_RESTRICT src, std::size_t stride, ChannelOrder order,
                    std::int16_t* HWY_RESTRICT y, std::int16_t* HWY_RESTRICT cb,
                    std::int16_t* HWY_RESTRICT cr) {
  const hn::CappedTag<std::int16_t, 64> d16;
  const hn::Rebind<std::uint8_t, decltype(d16)> d8;
  const std::size_t n = hn::Lanes(d16);
  const auto yr = hn::Set(d16, kRfxYr), yg = hn::Set(d16, kRfxYg), yb = hn::Set(d16, kRfxYb);
  const auto cbr = hn::Set(d16, kRfxCbr), cbg = hn::Set(d16, kRfxCbg), cbb = hn::Set(d16, kRfxCbb);
  const auto crr = hn::Set(d16, kRfxCrr), crg = hn::Set(d16, kRfxCrg), crb = hn::Set(d16, kRfxCrb);
  const auto two = hn::Set(d16, 2), bias = hn::Set(d16, 1024);
  for (int row = 0; row < kRfxTileSize; ++row) {
    const std::uint8_t* s = src + row * stride;
    for (std::size_t x = 0; x < static_cast<std::size_t>(kRfxTileSize); x += n) {
      hn::Vec<decltype(d8)> c0, c1, c2, c3;
      hn::LoadInterleaved4(d8, s + 4 * x, c0, c1, c2, c3);
      const auto r = hn::ShiftLeft<6>(hn::PromoteTo(d16, pick(d8, order.r, c0, c1, c2, c3)));
      const auto g = hn::ShiftLeft<6>(hn::PromoteTo(d16, pick(d8, order.g, c0, c1, c2, c3)));
      const auto b = hn::ShiftLeft<6>(hn::PromoteTo(d16, pick(d8, order.b, c0, c1, c2, c3)));
      const auto yv = hn::Add(hn::Add(hn::MulHigh(r, yr), hn::MulHigh(g, yg)), hn::MulHigh(b, yb));
      const auto cbv =
          hn::Add(hn::Add(hn::MulHigh(r, cbr), hn::MulHigh(g, cbg)), hn::MulHigh(b, cbb));
      const auto crv =
          hn::Add(hn::Add(hn::MulHigh(r, crr), hn::MulHigh(g, crg)), hn::MulHigh(b, crb));
      const std::size_t i = static_cast<std::size_t>(row) * kRfxTileSize + x;
      hn::StoreU(hn::Sub(hn::ShiftRight<2>(hn::Add(yv, two)), bias), d16, y + i);
      hn::StoreU(hn::ShiftRight<2>(hn::Add(cbv, two)), d16, cb + i);
      hn::StoreU(hn::ShiftRight<2>(hn::Add(crv, two)), d16, cr + i);
    }
  }
}

// One level of the 5/3 DWT of an N x N block: the vertical lifting runs on whole rows, the
// horizontal one on even/odd halves split out of each row.
template <int N>
HWY_INLINE void DwtLevel(const std::int16_t* HWY_RESTRICT src, std::int16_t* HWY_RESTRICT ll,
                         std::int16_t* HWY_RESTRICT hl, std::int16_t* HWY_RESTRICT lh,
                         std::int16_t* HWY_RESTRICT hh) {
  constexpr int H = N / 2;
  alignas(64) std::int16_t buf[N * N];
  const hn::CappedTag<std::int16_t, N> dv;
  const std::size_t lv = hn::Lanes(dv);
  const auto one_v = hn::Set(dv, 1);
  for (std::size_t c = 0; c < static_cast<std::size_t>(N); c += lv) {
    auto hprev = hn::Zero(dv);
    for (int k = 0; k < H; ++k) {
      const auto x0 = hn::LoadU(dv, src + (2 * k) * N + c);
      const auto x1 = hn::LoadU(dv, src + (2 * k + 1) * N + c);
      const auto x2 = 2 * k + 2 < N ? hn::LoadU(dv, src + (2 * k + 2) * N + c) : x0;
      const auto h = hn::ShiftRight<1>(hn::Sub(x1, hn::ShiftRight<1>(hn::Add(x0, x2))));
      if (k == 0) hprev = h;
      const auto l = hn::Add(x0, hn::ShiftRight<1>(hn::Add(hn::Add(hprev, h), one_v)));
      hn::StoreU(l, dv, buf + k * N + c);
      hn::StoreU(h, dv, buf + (H + k) * N + c);
      hprev = h;
    }
  }
  const hn::CappedTag<std::int16_t, H> dh;
  const std::size_t lh_n = hn::Lanes(dh);
  const auto one_h = hn::Set(dh, 1);
  alignas(64) std::int16_t ev[H + 64];
  alignas(64) std::int16_t od[H + 64];
  alignas(64) std::int16_t hb[H + 64];
  for (int r = 0; r < N; ++r) {
    const std::int16_t* row = buf + r * N;
#if HWY_TARGET != HWY_SCALAR
    if (lh_n >= 2) {
      for (std::size_t i = 0; i < static_cast<std::size_t>(H); i += lh_n) {
        const auto a = hn::LoadU(dh, row + 2 * i);
        const auto b = hn::LoadU(dh, row + 2 * i + lh_n);
        hn::StoreU(hn::ConcatEven(dh, b, a), dh, ev + i);
        hn::StoreU(hn::ConcatOdd(dh, b, a), dh, od + i);
      }
    } else
#endif
    {
      for (int i = 0; i < H; ++i) {
        ev[i] = row[2 * i];
        od[i] = row[2 * i + 1];
      }
    }
    ev[H] = ev[H - 1];
    for (std::size_t i = 0; i < static_cast<std::size_t>(H); i += lh_n) {
      const auto e0 = hn::LoadU(dh, ev + i), e1 = hn::LoadU(dh, ev + i + 1);
      const auto h =
          hn::ShiftRight<1>(hn::Sub(hn::LoadU(dh, od + i), hn::ShiftRight<1>(hn::Add(e0, e1))));
      hn::StoreU(h, dh, hb + 1 + i);
    }
    hb[0] = hb[1];
    std::int16_t* dl = r < H ? ll + r * H : lh + (r - H) * H;
    std::int16_t* dhp = r < H ? hl + r * H : hh + (r - H) * H;
    for (std::size_t i = 0; i < static_cast<std::size_t>(H); i += lh_n) {
      const auto hp = hn::LoadU(dh, hb + i), hc = hn::LoadU(dh, hb + i + 1);
      const auto l =
          hn::Add(hn::LoadU(dh, ev + i), hn::ShiftRight<1>(hn::Add(hn::Add(hp, hc), one_h)));
      hn::StoreU(l, dh, dl + i);
      hn::StoreU(hc, dh, dhp + i);
    }
  }
}

void RfxDwtQuantize(std::int16_t* HWY_RESTRICT component, const RfxBandShifts& shifts,
                    std::int16_t* HWY_RESTRICT out, std::uint64_t* HWY_RESTRICT nonzero) {
  alignas(64) std::int16_t ll1[32 * 32];
  alignas(64) std::int16_t ll2[16 * 16];
  DwtLevel<64>(component, ll1, out + kRfxBandOffset[0], out + kRfxBandOffset[1],
               out + kRfxBandOffset[2]);
  DwtLevel<32>(ll1, ll2, out + kRfxBandOffset[3], out + kRfxBandOffset[4], out + kRfxBandOffset[5]);
  DwtLevel<16>(ll2, out + kRfxBandOffset[9], out + kRfxBandOffset[6], out + kRfxBandOffset[7],
               out + kRfxBandOffset[8]);
  const hn::CappedTag<std::int16_t, 64> d;
  const std::size_t n = hn::Lanes(d);
  const bool mask_bytes = n % 8 == 0;
  alignas(8) std::uint8_t bits[kRfxTileCoefficients / 8 + 64];
  for (int band = 0; band < 10; ++band) {
    const int s = shifts.s[band];
    const auto half = hn::Set(d, static_cast<std::int16_t>(s > 0 ? 1 << (s - 1) : 0));
    const std::size_t begin = static_cast<std::size_t>(kRfxBandOffset[band]);
    const std::size_t end = begin + static_cast<std::size_t>(kRfxBandSize[band]);
    const auto dead = hn::Set(d, static_cast<std::int16_t>(band < 3 ? kRfxDeadZone[s] : 0));
    for (std::size_t i = begin; i < end; i += n) {
      const auto c = hn::LoadU(d, out + i);
      const auto q =
          hn::IfThenZeroElse(hn::Lt(hn::Abs(c), dead), hn::ShiftRightSame(hn::Add(c, half), s));
      hn::StoreU(q, d, out + i);
      if (mask_bytes) hn::StoreMaskBits(d, hn::Ne(q, hn::Zero(d)), bits + i / 8);
    }
  }
  if (mask_bytes) {
    std::memcpy(nonzero, bits, kRfxTileCoefficients / 8);
  } else {
    for (int i = 0; i < kRfxTileCoefficients / 64; ++i) nonzero[i] = 0;
    for (int i = 0; i < kRfxTileCoefficients; ++i) {
      if (out[i] != 0) nonzero[i / 64] |= std::uint64_t{1} << (i % 64);
    }
  }
  rfx_ll3_differences(out, nonzero);
}

}  // namespace codecs::kernels::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace codecs::kernels {

HWY_EXPORT(NscConvertRow);
HWY_EXPORT(NscEqualMask);
HWY_EXPORT(RfxConvertTile);
HWY_EXPORT(RfxDwtQuantize);

void nsc_convert_row(KernelSet k, const std::uint8_t* src, std::uint32_t width, ChannelOrder order,
                     unsigned shift, std::uint8_t* y, std::uint8_t* co, std::uint8_t* cg) {
  if (k == KernelSet::scalar) return scalar::nsc_convert_row(src, width, order, shift, y, co, cg);
  HWY_DYNAMIC_DISPATCH(NscConvertRow)(src, width, order, shift, y, co, cg);
}

void nsc_equal_mask(KernelSet k, const std::uint8_t* p, std::size_t n, std::uint64_t* mask) {
  if (k == KernelSet::scalar) return scalar::nsc_equal_mask(p, n, mask);
  HWY_DYNAMIC_DISPATCH(NscEqualMask)(p, n, mask);
}

void rfx_convert_tile(KernelSet k, const std::uint8_t* src, std::size_t stride, ChannelOrder order,
                      std::int16_t* y, std::int16_t* cb, std::int16_t* cr) {
  if (k == KernelSet::scalar) return scalar::rfx_convert_tile(src, stride, order, y, cb, cr);
  HWY_DYNAMIC_DISPATCH(RfxConvertTile)(src, stride, order, y, cb, cr);
}

void rfx_dwt_quantize(KernelSet k, std::int16_t* component, const RfxBandShifts& shifts,
                      std::int16_t* out, std::uint64_t* nonzero) {
  if (k == KernelSet::scalar) return scalar::rfx_dwt_quantize(component, shifts, out, nonzero);
  HWY_DYNAMIC_DISPATCH(RfxDwtQuantize)(component, shifts, out, nonzero);
}

}  // namespace codecs::kernels
#endif
