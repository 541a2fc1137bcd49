// RLGR entropy coding of one RemoteFX component (MS-RDPRFX: adaptive run-length / Golomb-Rice,
// in its RLGR1 and RLGR3 variants).
#pragma once

#include <cstddef>
#include <cstdint>

namespace codecs {

enum class RlgrMode : std::uint8_t { rlgr1 = 0x01, rlgr3 = 0x04 };

// Encodes the 4,096 quantised coefficients of a component into out (capacity bytes); `nonzero`
// marks the coefficients that are not zero (bit i % 64 of word i / 64). Returns the byte count,
// or 0 when the output does not fit into capacity (nothing useful is left in out then). A
// component that ends in zeros ends with its run: the decoder fills the rest of the 4,096.
std::size_t rlgr_encode(RlgrMode mode, const std::int16_t* coefficients,
                        const std::uint64_t* nonzero, std::uint8_t* out, std::size_t capacity);

}  // namespace codecs
