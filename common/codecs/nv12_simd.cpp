// The SIMD form of the NV12 rows (Highway, every target, dispatched at run time): the same
// fixed-point arithmetic as the scalar rows in nv12.cpp, on 32-bit lanes, so the output is
// byte for byte the same.
#include <cstdint>
#include <cstring>

#include "common/codecs/nv12_rows.hpp"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "common/codecs/nv12_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace codecs::nv12::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Two rows at once, each pixel read once: luma of both rows and the chroma of their blocks.
// `y1` null: a single last row (r1 == r0), whose second luma row is not written.
void RowPair(const std::uint8_t* HWY_RESTRICT r0, const std::uint8_t* HWY_RESTRICT r1,
             std::uint8_t* HWY_RESTRICT y0, std::uint8_t* y1, std::uint8_t* HWY_RESTRICT uv,
             std::uint32_t width) {
  const std::uint32_t pairs = width / 2;
  std::uint32_t i = 0;
#if HWY_TARGET != HWY_SCALAR
  const hn::ScalableTag<std::uint32_t> d;
  const hn::Rebind<std::int32_t, decltype(d)> di;
  const hn::Rebind<float, decltype(d)> df;
  const hn::Repartition<std::uint16_t, decltype(d)> du16;
  const hn::Repartition<std::int16_t, decltype(d)> di16;
  const hn::Rebind<std::uint16_t, decltype(d)> d16;
  const hn::Repartition<std::uint8_t, decltype(d16)> d16b;
  const hn::Rebind<std::uint8_t, decltype(d)> d8;
  const std::size_t lanes = hn::Lanes(d);
  const auto m_lo = hn::Set(d, 0x00FF00FFu), ffff = hn::Set(d, 0xFFFFu);
  const auto k_br = hn::BitCast(di16, hn::Set(d, (2 * kLumaR << 16) | 2 * kLumaB));
  const auto k_ga = hn::BitCast(di16, hn::Set(d, 2 * kLumaG));
  const auto one = hn::Set(di, 1);
  const auto scale = hn::Set(df, kLumaScale), magic = hn::Set(df, kLumaMagic);
  const auto cbr = hn::Set(d, kCbR), cbg = hn::Set(d, kCbG);
  const auto crg = hn::Set(d, kCrG), crb = hn::Set(d, kCrB);
  const auto cbias = hn::Set(d, kCBias), top = hn::Set(d, 255u);
  // 2 n + 1 = 20000 Y' + 1 exactly, from 16-bit products summed in pairs (B, R and G, A), then
  // the rounded division in single precision, whose result lands in the low mantissa bits.
  auto luma = [&](auto v, std::uint8_t* out) {
    const auto br = hn::BitCast(di16, hn::And(v, m_lo));
    const auto ga = hn::BitCast(di16, hn::ShiftRight<8>(hn::BitCast(du16, v)));
    auto odd = hn::Zero(di);
    auto sum = hn::ReorderWidenMulAccumulate(di, br, k_br, hn::Zero(di), odd);
    sum = hn::ReorderWidenMulAccumulate(di, ga, k_ga, sum, odd);
    sum = hn::Add(hn::RearrangeToOddPlusEven(sum, odd), one);
    const auto yf = hn::MulAdd(hn::ConvertTo(df, sum), scale, magic);
    hn::StoreU(hn::U8FromU32(hn::BitCast(d, yf)), d8, out);
  };
  for (; i + lanes <= pairs; i += lanes) {
    const auto* a = reinterpret_cast<const std::uint32_t*>(r0 + 8 * i);
    const auto* b = reinterpret_cast<const std::uint32_t*>(r1 + 8 * i);
    const auto a0 = hn::LoadU(d, a), a1 = hn::LoadU(d, a + lanes);
    const auto b0 = hn::LoadU(d, b), b1 = hn::LoadU(d, b + lanes);
    luma(a0, y0 + 2 * i);
    luma(a1, y0 + 2 * i + lanes);
    if (y1) {
      luma(b0, y1 + 2 * i);
      luma(b1, y1 + 2 * i + lanes);
    }
    // Column sums of the two rows in 16-bit halves (at most 510): B, R and G, A.
    const auto rb0 = hn::Add(hn::And(a0, m_lo), hn::And(b0, m_lo));
    const auto rb1 = hn::Add(hn::And(a1, m_lo), hn::And(b1, m_lo));
    const auto ga0 = hn::BitCast(d, hn::Add(hn::ShiftRight<8>(hn::BitCast(du16, a0)),
                                            hn::ShiftRight<8>(hn::BitCast(du16, b0))));
    const auto ga1 = hn::BitCast(d, hn::Add(hn::ShiftRight<8>(hn::BitCast(du16, a1)),
                                            hn::ShiftRight<8>(hn::BitCast(du16, b1))));
    // Block sums (at most 1020): the even column plus the odd one.
    const auto rb = hn::Add(hn::ConcatEven(d, rb1, rb0), hn::ConcatOdd(d, rb1, rb0));
    const auto ga = hn::Add(hn::ConcatEven(d, ga1, ga0), hn::ConcatOdd(d, ga1, ga0));
    const auto sb = hn::And(rb, ffff), sr = hn::ShiftRight<16>(rb), sg = hn::And(ga, ffff);
    static_assert(kCbB == 1u << 20 && kCrR == 1u << 20, "shifts stand for these products");
    auto cb = hn::ShiftRight<23>(hn::Sub(hn::Add(hn::ShiftLeft<20>(sb), cbias),
                                         hn::Add(hn::Mul(sr, cbr), hn::Mul(sg, cbg))));
    auto cr = hn::ShiftRight<23>(hn::Sub(hn::Add(hn::ShiftLeft<20>(sr), cbias),
                                         hn::Add(hn::Mul(sg, crg), hn::Mul(sb, crb))));
    cb = hn::Min(cb, top);
    cr = hn::Min(cr, top);
    const auto packed = hn::Or(cb, hn::ShiftLeft<8>(cr));  // little endian: Cb then Cr
    hn::StoreU(hn::BitCast(d16b, hn::DemoteTo(d16, hn::BitCast(di, packed))), d16b, uv + 2 * i);
  }
#endif
  scalar_luma_row(r0 + 8 * i, y0 + 2 * i, width - 2 * i);
  if (y1) scalar_luma_row(r1 + 8 * i, y1 + 2 * i, width - 2 * i);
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
