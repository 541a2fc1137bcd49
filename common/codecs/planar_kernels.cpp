// Compiled once per SIMD target by Highway's foreach_target; the scalar forms and the dispatch
// are compiled once (HWY_ONCE).
#include "common/codecs/planar_kernels.hpp"

#include <cstring>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "common/codecs/planar_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace codecs::planar::detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

inline std::uint8_t map_delta(std::uint8_t cur, std::uint8_t prev) {
  auto d = static_cast<std::uint8_t>(cur - prev);
  auto neg = static_cast<std::uint8_t>((d & 0x80) ? 0xFF : 0x00);
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(d << 1) ^ neg);
}

void DeltaRow(const std::uint8_t* HWY_RESTRICT cur, const std::uint8_t* HWY_RESTRICT prev,
              size_t width, std::uint8_t ro, std::uint8_t go, std::uint8_t bo,
              std::uint8_t* HWY_RESTRICT r, std::uint8_t* HWY_RESTRICT g,
              std::uint8_t* HWY_RESTRICT b) {
  const hn::ScalableTag<std::uint8_t> d;
  const hn::RebindToSigned<decltype(d)> di;
  const size_t n = hn::Lanes(d);
  size_t i = 0;
  auto pick = [](std::uint8_t idx, auto v0, auto v1, auto v2, auto v3) {
    return idx == 0 ? v0 : idx == 1 ? v1 : idx == 2 ? v2 : v3;
  };
  auto map = [&](auto c, auto p) {
    auto diff = hn::Sub(c, p);
    auto neg = hn::VecFromMask(d, hn::RebindMask(d, hn::Lt(hn::BitCast(di, diff), hn::Zero(di))));
    return hn::Xor(hn::Add(diff, diff), neg);
  };
  for (; i + n <= width; i += n) {
    hn::Vec<decltype(d)> c0, c1, c2, c3;
    hn::LoadInterleaved4(d, cur + 4 * i, c0, c1, c2, c3);
    auto cr = pick(ro, c0, c1, c2, c3);
    auto cg = pick(go, c0, c1, c2, c3);
    auto cb = pick(bo, c0, c1, c2, c3);
    if (prev) {
      hn::Vec<decltype(d)> p0, p1, p2, p3;
      hn::LoadInterleaved4(d, prev + 4 * i, p0, p1, p2, p3);
      cr = map(cr, pick(ro, p0, p1, p2, p3));
      cg = map(cg, pick(go, p0, p1, p2, p3));
      cb = map(cb, pick(bo, p0, p1, p2, p3));
    }
    hn::StoreU(cr, d, r + i);
    hn::StoreU(cg, d, g + i);
    hn::StoreU(cb, d, b + i);
  }
  for (; i < width; ++i) {
    const std::uint8_t* c = cur + 4 * i;
    if (prev) {
      const std::uint8_t* p = prev + 4 * i;
      r[i] = map_delta(c[ro], p[ro]);
      g[i] = map_delta(c[go], p[go]);
      b[i] = map_delta(c[bo], p[bo]);
    } else {
      r[i] = c[ro];
      g[i] = c[go];
      b[i] = c[bo];
    }
  }
}

void EqualBits(const std::uint8_t* HWY_RESTRICT row, size_t count,
               std::uint64_t* HWY_RESTRICT bits) {
  const hn::ScalableTag<std::uint8_t> d;
  const size_t n = hn::Lanes(d);
  const size_t words = (count + 63) / 64;
  std::memset(bits, 0, words * 8);
  auto* bytes = reinterpret_cast<std::uint8_t*>(bits);
  size_t i = 0;
  if (n >= 8) {
    for (; i + n + 1 <= count; i += n) {
      auto m = hn::Eq(hn::LoadU(d, row + i), hn::LoadU(d, row + i + 1));
      hn::StoreMaskBits(d, m, bytes + i / 8);
    }
  }
  for (; i + 1 < count; ++i) {
    if (row[i] == row[i + 1]) bits[i / 64] |= std::uint64_t(1) << (i % 64);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace codecs::planar::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace codecs::planar::detail {

HWY_EXPORT(DeltaRow);
HWY_EXPORT(EqualBits);

namespace {

std::uint8_t map_delta(std::uint8_t cur, std::uint8_t prev) {
  auto d = static_cast<std::int8_t>(static_cast<std::uint8_t>(cur - prev));
  return d >= 0 ? static_cast<std::uint8_t>(2 * d) : static_cast<std::uint8_t>(2 * -int(d) - 1);
}

}  // namespace

void delta_row(Path path, const std::uint8_t* cur, const std::uint8_t* prev, size_t width,
               ChannelOrder order, std::uint8_t* r, std::uint8_t* g, std::uint8_t* b) {
  if (path == Path::Simd) {
    HWY_DYNAMIC_DISPATCH(DeltaRow)(cur, prev, width, order.r, order.g, order.b, r, g, b);
    return;
  }
  for (size_t i = 0; i < width; ++i) {
    const std::uint8_t* c = cur + 4 * i;
    if (prev) {
      const std::uint8_t* p = prev + 4 * i;
      r[i] = map_delta(c[order.r], p[order.r]);
      g[i] = map_delta(c[order.g], p[order.g]);
      b[i] = map_delta(c[order.b], p[order.b]);
    } else {
      r[i] = c[order.r];
      g[i] = c[order.g];
      b[i] = c[order.b];
    }
  }
}

void equal_bits(Path path, const std::uint8_t* row, size_t n, std::uint64_t* bits) {
  if (path == Path::Simd) {
    HWY_DYNAMIC_DISPATCH(EqualBits)(row, n, bits);
    return;
  }
  size_t words = (n + 63) / 64;
  for (size_t w = 0; w < words; ++w) bits[w] = 0;
  for (size_t i = 0; i + 1 < n; ++i) {
    if (row[i] == row[i + 1]) bits[i / 64] |= std::uint64_t(1) << (i % 64);
  }
}

}  // namespace codecs::planar::detail
#endif  // HWY_ONCE
