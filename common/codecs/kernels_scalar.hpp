// Shared constants of the encoder kernels and the entry points of their scalar form.
#pragma once

#include "common/codecs/kernels.hpp"

namespace codecs::kernels {

// RemoteFX RGB to YCbCr (MS-RDPRFX ICT) coefficients in Q15, applied to samples scaled by 64 with
// a 16-bit high multiply, so that the sum carries 5 fractional bits.
inline constexpr int kRfxYr = 9798, kRfxYg = 19235, kRfxYb = 3736;
inline constexpr int kRfxCbr = -5536, kRfxCbg = -10868, kRfxCbb = 16403;
inline constexpr int kRfxCrr = 16378, kRfxCrg = -13714, kRfxCrb = -2663;

// Where each sub-band starts in a component's 4,096 coefficients, and its size, in the order
// HL1, LH1, HH1, HL2, LH2, HH2, HL3, LH3, HH3, LL3.
inline constexpr int kRfxBandOffset[10] = {0, 1024, 2048, 3072, 3328, 3584, 3840, 3904, 3968, 4032};
inline constexpr int kRfxBandSize[10] = {1024, 1024, 1024, 256, 256, 256, 64, 64, 64, 64};

// Below these magnitudes (by shift) a coefficient of the level-1 bands (HL1, LH1, HH1) is
// quantised to zero: a dead zone of 0.5625 steps instead of 0.5, which drops the costliest +-1
// values of smooth content at a negligible loss; the other bands round to nearest.
inline constexpr std::int16_t kRfxDeadZone[16] = {0,   1,   2,   4,    9,    18,   36,   72,
                                                  144, 288, 576, 1152, 2304, 4608, 9216, 18432};

// The LL3 band is sent as differences: each coefficient less the one before it in linear order
// (the first one as it is). Updates the band's word of the nonzero bits.
inline void rfx_ll3_differences(std::int16_t* out, std::uint64_t* nonzero) {
  std::int16_t* ll3 = out + kRfxBandOffset[9];
  std::uint64_t bits = 0;
  for (int i = kRfxBandSize[9] - 1; i >= 0; --i) {
    if (i > 0) ll3[i] = static_cast<std::int16_t>(ll3[i] - ll3[i - 1]);
    if (ll3[i] != 0) bits |= std::uint64_t{1} << i;
  }
  nonzero[kRfxBandOffset[9] / 64] = bits;
}

namespace scalar {
void nsc_equal_mask(const std::uint8_t* p, std::size_t n, std::uint64_t* mask);
void nsc_convert_row(const std::uint8_t* src, std::uint32_t width, ChannelOrder order,
                     unsigned shift, std::uint8_t* y, std::uint8_t* co, std::uint8_t* cg);
void rfx_convert_tile(const std::uint8_t* src, std::size_t stride, ChannelOrder order,
                      std::int16_t* y, std::int16_t* cb, std::int16_t* cr);
void rfx_dwt_quantize(std::int16_t* component, const RfxBandShifts& shifts, std::int16_t* out,
                      std::uint64_t* nonzero);
}  // namespace scalar

}  // namespace codecs::kernels
