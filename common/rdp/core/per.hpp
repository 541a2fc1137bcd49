// Aligned PER primitives for the MCS domain PDUs and the GCC conference PDUs. Readers record
// failures in the ByteReader, naming the field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"

namespace rdp::core::per {

// Length determinant: one byte below 0x80; two bytes with the top bit set up to 0x7FFF.
// Standard PER stops the two-byte form at 0x3FFF and fragments beyond; RDP peers use the
// two-byte form up to 0x7FFF instead (the 0x40 bit as a length bit), so both sides here do the
// same. Above 0x7FFF writing fails.
base::Status write_length(base::ByteWriter& w, std::size_t length);
std::size_t length_size(std::size_t length);
// Reads a length determinant; it is not checked against the bytes left.
std::size_t read_length(base::ByteReader& r, std::string_view field);

// A constrained whole number with a lower bound, in two bytes (value - min).
void write_integer16(base::ByteWriter& w, std::uint16_t value, std::uint16_t min);
std::uint16_t read_integer16(base::ByteReader& r, std::uint16_t min, std::string_view field);

// An unconstrained whole number: a length byte and 1, 2 or 4 bytes big-endian.
void write_integer(base::ByteWriter& w, std::uint32_t value);
std::uint32_t read_integer(base::ByteReader& r, std::string_view field);

// An object identifier of six small arcs (as in T.124's { 0 0 20 124 0 1 }), packed per X.690.
void write_object_identifier(base::ByteWriter& w, std::span<const std::uint8_t, 6> arcs);
// True when the next object identifier equals `arcs`; records a failure otherwise.
bool read_object_identifier(base::ByteReader& r, std::span<const std::uint8_t, 6> arcs,
                            std::string_view field);

// An octet string whose size is constrained to at least `min` bytes: length (size - min), bytes.
base::Status write_octet_string(base::ByteWriter& w, base::ByteView v, std::size_t min);
base::ByteView read_octet_string(base::ByteReader& r, std::size_t min, std::string_view field);

// A NumericString restricted to the digits '0'-'9' (T.124's SimpleNumericString) with a lower
// size bound: length (count - min), then the digit values two per byte, high nibble first.
base::Status write_numeric_string(base::ByteWriter& w, std::string_view digits, std::size_t min);
std::string read_numeric_string(base::ByteReader& r, std::size_t min, std::string_view field);

}  // namespace rdp::core::per
