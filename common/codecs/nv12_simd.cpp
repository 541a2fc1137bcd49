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
void RowPair(const std::uint8_t* HWY_RESTRICT r0, const std::uint8_t* HWY_RESTRICT r1, std::uint8_t* HWY_RESTRICT y0,
             std::uint8_t* y1, std::uint8_t* HWY_RESTRICT uv, std::uint32_t width) {
  const std::uint32_t pairs = width / 2;
  std::uint32_t i = 0;
#if HWY_TARGET != HWY_SCALAR
  const hn::ScalableTag<std::uint32_t> d;
  const hn::Rebind<std::int32_t, decltype(d)> di;
  const hn::Rebind<std::uint16_t, decltype(d)> d16;
  const hn::Rebind<std::uint8_t, decltype(d)> d8;
  const std::size_t lanes = hn::Lanes(d);
  const auto kr = hn::Set(d, kR), kg = hn::Set(d, kG), kb = hn::Set(d, kB), ybias = hn::Set(d, kYBias);
  const auto m_rb = hn::Set(d, 0x00FF00FFu), ff = hn::Set(d, 0xFFu), ffff = hn::Set(d, 0xFFFFu);
  const auto cbb = hn::Set(d, kCbB), cbr = hn::Set(d, kCbR), cbg = hn::Set(d, kCbG);
  const auto crr = hn::Set(d, kCrR), crg = hn::Set(d, kCrG), crb = hn::Set(d, kCrB);
  const auto cbias = hn::Set(d, kCBias), top = hn::Set(d, 255u);
  auto luma = [&](auto v, std::uint8_t* out) {
    const auto b = hn::And(v, ff), g = hn::And(hn::ShiftRight<8>(v), ff), r = hn::And(hn::ShiftRight<16>(v), ff);
    const auto sum = hn::Add(hn::Add(hn::Mul(r, kr), hn::Mul(g, kg)), hn::Add(hn::Mul(b, kb), ybias));
    hn::StoreU(hn::DemoteTo(d8, hn::BitCast(di, hn::ShiftRight<24>(sum))), d8, out);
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
    const auto ae = hn::ConcatEven(d, a1, a0), ao = hn::ConcatOdd(d, a1, a0);
    const auto be = hn::ConcatEven(d, b1, b0), bo = hn::ConcatOdd(d, b1, b0);
    // B and R summed side by side in 16-bit halves (at most 1020 each); G apart.
    const auto rb =
        hn::Add(hn::Add(hn::And(ae, m_rb), hn::And(ao, m_rb)), hn::Add(hn::And(be, m_rb), hn::And(bo, m_rb)));
    const auto sg = hn::Add(hn::Add(hn::And(hn::ShiftRight<8>(ae), ff), hn::And(hn::ShiftRight<8>(ao), ff)),
                            hn::Add(hn::And(hn::ShiftRight<8>(be), ff), hn::And(hn::ShiftRight<8>(bo), ff)));
    const auto sb = hn::And(rb, ffff), sr = hn::ShiftRight<16>(rb);
    auto cb =
        hn::ShiftRight<23>(hn::Sub(hn::Add(hn::Mul(sb, cbb), cbias), hn::Add(hn::Mul(sr, cbr), hn::Mul(sg, cbg))));
    auto cr =
        hn::ShiftRight<23>(hn::Sub(hn::Add(hn::Mul(sr, crr), cbias), hn::Add(hn::Mul(sg, crg), hn::Mul(sb, crb))));
    cb = hn::Min(cb, top);
    cr = hn::Min(cr, top);
    const auto packed = hn::Or(cb, hn::ShiftLeft<8>(cr));  // little endian: Cb then Cr
    std::uint16_t tmp[64];
    hn::StoreU(hn::DemoteTo(d16, hn::BitCast(di, packed)), d16, tmp);
    std::memcpy(uv + 2 * i, tmp, 2 * lanes);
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

void simd_row_pair(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0, std::uint8_t* y1,
                   std::uint8_t* uv, std::uint32_t width) {
  HWY_DYNAMIC_DISPATCH(RowPair)(r0, r1, y0, y1, uv, width);
}

}  // namespace codecs::nv12
#endif
