// The SIMD form of the NV12 rows (Highway, every target, dispatched at run time). Chroma uses
// the fixed-point arithmetic of the scalar rows in nv12.cpp on 32-bit lanes; luma is computed
// another way (16-bit products, a single-precision rounding) that gives the same bytes for
// every colour, so the output is byte for byte the scalar one.
#include <algorithm>
#include <cstdint>

#include "common/codecs/nv12_rows.hpp"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "common/codecs/nv12_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace codecs::nv12::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Two rows at once, each pixel read once: luma of both rows and the chroma of their blocks.
// A single last row comes as r1 == r0 and y1 == y0 (its luma is written twice, the same bytes).
// Each step takes 4 vectors of pixels from each row and stores whole vectors: the luma of each
// row and the Cb Cr pairs of the blocks. Luma is the exact integer n = 10000 Y' from
// 16-bit products summed in pairs (B with R, G with A), divided and rounded in single
// precision so that Y' lands in the low mantissa byte (see nv12_rows.hpp). Chroma is the
// 32-bit fixed point of the scalar rows on the block sums.
void RowPair(const std::uint8_t* HWY_RESTRICT r0, const std::uint8_t* HWY_RESTRICT r1,
             std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* HWY_RESTRICT uv,
             std::uint32_t width) {
  const std::uint32_t pairs = width / 2;
  std::uint32_t i = 0;
#if HWY_TARGET != HWY_SCALAR
  const hn::ScalableTag<std::uint32_t> d;
  const hn::Rebind<std::int32_t, decltype(d)> di;
  const hn::Rebind<float, decltype(d)> df;
  const hn::Repartition<std::uint16_t, decltype(d)> du16;
  const hn::Repartition<std::int16_t, decltype(d)> di16;
  const hn::Repartition<std::uint8_t, decltype(d)> du8;
  const std::size_t lanes = hn::Lanes(d);
  const auto m_lo = hn::Set(d, 0x00FF00FFu), ffff = hn::Set(d, 0xFFFFu);
  const auto k_br = hn::BitCast(di16, hn::Set(d, (kLumaR << 16) | kLumaB));
  const auto k_ga = hn::BitCast(di16, hn::Set(d, kLumaG));
  const auto scale = hn::Set(df, kLumaScale), magic = hn::Set(df, kLumaMagic);
  const auto cbr = hn::Set(d, kCbR), cbg = hn::Set(d, kCbG);
  const auto crg = hn::Set(d, kCrG), crb = hn::Set(d, kCrB);
  const auto cbias = hn::Set(d, kCBias), top = hn::Set(d, 255u);
  // Per pixel: B, R and G, A as 16-bit lanes; the float bits 0x4B0000YY of its luma.
  auto low = [&](auto v) { return hn::And(v, m_lo); };
  auto high = [&](auto v) { return hn::BitCast(d, hn::ShiftRight<8>(hn::BitCast(du16, v))); };
  auto luma = [&](auto v) {
    auto odd = hn::Zero(di);
    auto sum =
        hn::ReorderWidenMulAccumulate(di, hn::BitCast(di16, low(v)), k_br, hn::Zero(di), odd);
    sum = hn::ReorderWidenMulAccumulate(di, hn::BitCast(di16, high(v)), k_ga, sum, odd);
    sum = hn::RearrangeToOddPlusEven(sum, odd);
    return hn::BitCast(d, hn::MulAdd(hn::ConvertTo(df, sum), scale, magic));
  };
  // Four vectors of luma bits → their low bytes, in order: one vector of bytes.
  auto luma_bytes = [&](auto f0, auto f1, auto f2, auto f3) {
    const auto h0 = hn::ConcatEven(du16, hn::BitCast(du16, f1), hn::BitCast(du16, f0));
    const auto h1 = hn::ConcatEven(du16, hn::BitCast(du16, f3), hn::BitCast(du16, f2));
    return hn::ConcatEven(du8, hn::BitCast(du8, h1), hn::BitCast(du8, h0));
  };
  // The blocks of two vectors of each row → Cb | Cr << 8 in each 32-bit lane.
  auto chroma = [&](auto a0, auto a1, auto b0, auto b1) {
    // Column sums of the two rows (at most 510 per 16-bit half), then block sums (at most
    // 1020): the even column plus the odd one.
    const auto rb0 = hn::Add(low(a0), low(b0)), rb1 = hn::Add(low(a1), low(b1));
    const auto ga0 =
        hn::BitCast(d, hn::Add(hn::BitCast(du16, high(a0)), hn::BitCast(du16, high(b0))));
    const auto ga1 =
        hn::BitCast(d, hn::Add(hn::BitCast(du16, high(a1)), hn::BitCast(du16, high(b1))));
    const auto rb = hn::Add(hn::ConcatEven(d, rb1, rb0), hn::ConcatOdd(d, rb1, rb0));
    const auto ga = hn::Add(hn::ConcatEven(d, ga1, ga0), hn::ConcatOdd(d, ga1, ga0));
    const auto sb = hn::And(rb, ffff), sr = hn::ShiftRight<16>(rb), sg = hn::And(ga, ffff);
    static_assert(kCbB == 1u << 20 && kCrR == 1u << 20, "shifts stand for these products");
    auto cb = hn::ShiftRight<23>(hn::Sub(hn::Add(hn::ShiftLeft<20>(sb), cbias),
                                         hn::Add(hn::Mul(sr, cbr), hn::Mul(sg, cbg))));
    auto cr = hn::ShiftRight<23>(hn::Sub(hn::Add(hn::ShiftLeft<20>(sr), cbias),
                                         hn::Add(hn::Mul(sg, crg), hn::Mul(sb, crb))));
    return hn::Or(hn::Min(cb, top), hn::ShiftLeft<8>(hn::Min(cr, top)));
  };
  const std::uint32_t per_step = static_cast<std::uint32_t>(2 * lanes);
  const std::uint32_t end = pairs >= per_step ? pairs : 0;
  for (std::uint32_t at = 0; at < end; at += per_step) {
    // A partial last step overlaps the one before: it rewrites some bytes with the same values.
    at = std::min(at, pairs - per_step);
    const auto* a = reinterpret_cast<const std::uint32_t*>(r0 + 8 * at);
    const auto* b = reinterpret_cast<const std::uint32_t*>(r1 + 8 * at);
    const auto a0 = hn::LoadU(d, a), a1 = hn::LoadU(d, a + lanes), a2 = hn::LoadU(d, a + 2 * lanes),
               a3 = hn::LoadU(d, a + 3 * lanes);
    const auto b0 = hn::LoadU(d, b), b1 = hn::LoadU(d, b + lanes), b2 = hn::LoadU(d, b + 2 * lanes),
               b3 = hn::LoadU(d, b + 3 * lanes);
    hn::StoreU(luma_bytes(luma(a0), luma(a1), luma(a2), luma(a3)), du8, y0 + 2 * at);
    hn::StoreU(luma_bytes(luma(b0), luma(b1), luma(b2), luma(b3)), du8, y1 + 2 * at);
    // Little endian: the low half of each lane is Cb then Cr.
    const auto c0 = chroma(a0, a1, b0, b1), c1 = chroma(a2, a3, b2, b3);
    hn::StoreU(hn::BitCast(du8, hn::ConcatEven(du16, hn::BitCast(du16, c1), hn::BitCast(du16, c0))),
               du8, uv + 2 * at);
  }
  i = end;
#endif
  scalar_luma_row(r0 + 8 * i, y0 + 2 * i, width - 2 * i);
  scalar_luma_row(r1 + 8 * i, y1 + 2 * i, width - 2 * i);
  scalar_chroma_rows(r0 + 8 * i, r1 + 8 * i, uv + 2 * i, pairs - i);
}

}  // namespace codecs::nv12::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace codecs::nv12 {

HWY_EXPORT(RowPair);

void simd_row_pair(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0,
                   std::uint8_t* y1, std::uint8_t* uv, std::uint32_t width) {
  HWY_DYNAMIC_DISPATCH(RowPair)(r0, r1, y0, y1, uv, width);
}

}  // namespace codecs::nv12
#endif
