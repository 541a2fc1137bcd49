// The row kernels of the BGRA → NV12 conversion and their fixed-point constants, shared by the
// scalar form (nv12.cpp) and the SIMD form (nv12_simd.cpp), which give the same bytes.
#pragma once

#include <cstdint>

namespace codecs::nv12 {

// Luma: round(0.2126 R + 0.7152 G + 0.0722 B) = (kR R + kG G + kB B + kYBias) >> 24; the
// coefficients sum to 2^24 and the bias sits 200 units above one half, so exact ties round up
// and every other value rounds as the exact formula does (checked for all 2^24 colours).
inline constexpr std::uint32_t kR = 3566836, kG = 11999065, kB = 1211315;
inline constexpr std::uint32_t kYBias = (1u << 23) + 200;
// The SIMD form computes the same luma another way: the exact integer
// n = kLumaR R + kLumaG G + kLumaB B = 10000 Y' from 16-bit products, then n × kLumaScale +
// kLumaMagic in single precision, which rounds n / 10000 to the nearest integer and leaves it in
// the low mantissa bits. n is always even, so the exact halves are n = 10000 k + 5000 and every
// other n lies at least 2e-4 from a half. kLumaScale is 1 / 10000 raised by 4.1e-7 (6 float
// steps): the halves land strictly above and round up, even when the product is rounded on its
// own before the addition (targets without a fused multiply-add), and no value moves by more
// than 1.2e-4. Checked for every even n in 0..2550000 fused and unfused; the tests check all
// 2^24 colours on every target.
inline constexpr std::uint32_t kLumaR = 2126, kLumaG = 7152, kLumaB = 722;
inline constexpr float kLumaScale = 0x1.a36e3ap-14f;  // 1.000000411e-4
inline constexpr float kLumaMagic = 8388608.0f;       // 2^23: units in the last place are 1
// Chroma from block sums S of four pixels, in 2^-23: Cb = 0.125 Sb − (0.2126 / 1.8556 / 4) Sr −
// (0.7152 / 1.8556 / 4) Sg + 128; Cr = 0.125 Sr − (0.7152 / 1.5748 / 4) Sg −
// (0.0722 / 1.5748 / 4) Sb + 128. Every result lies in [0, 256 × 2^23), so 32-bit arithmetic
// never wraps; 256 (pure blue or red rounding up) clamps to 255. With the bias 100 the result
// equals the exact formula for every combination of sums (0..1020 each).
inline constexpr std::uint32_t kCbB = 1048576, kCbR = 240275, kCbG = 808301;
inline constexpr std::uint32_t kCrR = 1048576, kCrG = 952428, kCrB = 96148;
inline constexpr std::uint32_t kCBias = (128u << 23) + (1u << 22) + 100;

// `n` pixels of BGRA at p → n luma bytes.
void scalar_luma_row(const std::uint8_t* p, std::uint8_t* y, std::uint32_t n);
// `pairs` 2 × 2 blocks from rows r0, r1 → pairs Cb, Cr byte pairs.
void scalar_chroma_rows(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* uv,
                        std::uint32_t pairs);
// Both rows at once (each pixel read once): luma into y0 and y1 (a single last row comes as
// r1 == r0 and y1 == y0), the chroma of the width / 2 full blocks into uv.
void simd_row_pair(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0,
                   std::uint8_t* y1, std::uint8_t* uv, std::uint32_t width);

}  // namespace codecs::nv12
