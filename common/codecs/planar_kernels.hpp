// The hot loops of the plain bitmap codec, in a SIMD form (Highway, dispatched to the best
// target of the running CPU) and a scalar form that gives identical output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/codecs/planar.hpp"

namespace codecs::planar::detail {

// One scanline of the three colour planes: with `prev` (the scanline encoded before it) each
// byte is the difference d = cur − prev mapped to 2d (d ≥ 0) or 2|d| − 1 (d < 0); without it
// the plain values. `width` pixels of `cur` (and `prev`) are read.
void delta_row(Path path, const std::uint8_t* cur, const std::uint8_t* prev, size_t width,
               ChannelOrder order, std::uint8_t* r, std::uint8_t* g, std::uint8_t* b);

// Bit i of `bits` (words of 64, little-endian bit order) is set when row[i] == row[i + 1], for
// i < n − 1; every other bit of the (n + 63) / 64 words is clear.
void equal_bits(Path path, const std::uint8_t* row, size_t n, std::uint64_t* bits);

}  // namespace codecs::planar::detail
