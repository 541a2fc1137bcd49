// BGRA to NV12 (4:2:0, luma plane + interleaved Cb Cr plane) with the BT.709 matrix at full
// range, the input of the H.264/HEVC encoders.
//
//   Y' = round(0.2126 R + 0.7152 G + 0.0722 B)
//   per 2 × 2 block, with R, G, B the block's averages and Y' their unrounded luma:
//   Cb = round((B − Y') / 1.8556 + 128), Cr = round((R − Y') / 1.5748 + 128), clamped to 0..255.
// Rounding is half away from zero on the exact values. The fast path (fixed point, and for
// the SIMD luma exact integer products rounded in single precision) equals the exact formula
// for every input (checked over every colour and every block sum in the tests). Odd widths and
// heights round the chroma plane up: the last block repeats the picture's last column or row, so no
// chroma sample is left unwritten. `simd` false takes the scalar rows (same bytes; for the tests).
#pragma once

#include <cstddef>
#include <cstdint>

namespace codecs {

// Converts `width` × `height` BGRA pixels (rows `bgra_stride` bytes apart; the fourth byte is
// ignored). `y` receives width × height bytes (rows `y_stride` apart), `uv` receives
// ceil(width / 2) Cb, Cr pairs per row for ceil(height / 2) rows (rows `uv_stride` apart).
void bgra_to_nv12(const std::uint8_t* bgra, std::size_t bgra_stride, std::uint32_t width,
                  std::uint32_t height, std::uint8_t* y, std::size_t y_stride, std::uint8_t* uv,
                  std::size_t uv_stride, bool simd = true);

// The same conversion in exact rational arithmetic, one pixel at a time: what the tests
// compare the fast path with.
void bgra_to_nv12_reference(const std::uint8_t* bgra, std::size_t bgra_stride, std::uint32_t width,
                            std::uint32_t height, std::uint8_t* y, std::size_t y_stride,
                            std::uint8_t* uv, std::size_t uv_stride);

}  // namespace codecs
