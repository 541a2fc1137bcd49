// The hot loops of the NSCodec and RemoteFX encoders in two forms: a plain scalar form and a
// SIMD form (Highway, dispatched to the best instruction set of the machine). Both compute the
// same integer arithmetic and give identical output; the tests compare them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/codecs/pixel_view.hpp"

namespace codecs {

enum class KernelSet { scalar, simd };

// RemoteFX tiles are 64 x 64; a component holds 4,096 coefficients.
inline constexpr int kRfxTileSize = 64;
inline constexpr int kRfxTileCoefficients = 64 * 64;

// Right shifts applied to the DWT output of each sub-band, in the order the coefficients are
// laid out (HL1, LH1, HH1, HL2, LH2, HH2, HL3, LH3, HH3, LL3).
struct RfxBandShifts {
  std::uint8_t s[10];
};

namespace kernels {

// NSCodec colour conversion of one row of `width` pixels: Y = G/2 + R/4 + B/4, and the chroma
// Co = (R - B) >> shift, Cg = (G - (R/2 + B/2)) >> shift (arithmetic shifts, low 8 bits kept).
void nsc_convert_row(KernelSet k, const std::uint8_t* src, std::uint32_t width, ChannelOrder order,
                     unsigned shift, std::uint8_t* y, std::uint8_t* co, std::uint8_t* cg);

// Bit i of `mask` (word i / 64, bit i % 64) is set when i + 1 < n and p[i] == p[i + 1]; the
// mask has (n + 63) / 64 words, bits from n on are clear.
void nsc_equal_mask(KernelSet k, const std::uint8_t* p, std::size_t n, std::uint64_t* mask);

// RemoteFX colour conversion of a full 64 x 64 tile (rows `stride` bytes apart) to Y - 128, Cb
// and Cr, each with 3 fractional bits, row-major.
void rfx_convert_tile(KernelSet k, const std::uint8_t* src, std::size_t stride, ChannelOrder order,
                      std::int16_t* y, std::int16_t* cb, std::int16_t* cr);

// Three-level 5/3 DWT of one 64 x 64 component (destroyed), quantisation with the band shifts
// (round half up, with a small dead zone in the level-1 bands), into `out` in sub-band order with
// the LL3 band as differences; `nonzero` receives one bit per coefficient (bit i % 64 of word i /
// 64 set when out[i] != 0).
void rfx_dwt_quantize(KernelSet k, std::int16_t* component, const RfxBandShifts& shifts,
                      std::int16_t* out, std::uint64_t* nonzero);

}  // namespace kernels
}  // namespace codecs
