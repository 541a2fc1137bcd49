// BER primitives (definite lengths only) for the MCS Connect-Initial and Connect-Response PDUs.
// Readers record failures in the ByteReader, naming the field.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/base/bytes.hpp"

namespace rdp::core::ber {

constexpr std::uint8_t kTagBoolean = 0x01;
constexpr std::uint8_t kTagInteger = 0x02;
constexpr std::uint8_t kTagOctetString = 0x04;
constexpr std::uint8_t kTagEnumerated = 0x0A;
constexpr std::uint8_t kTagSequence = 0x30;  // constructed

// Length in short form below 0x80, else long form with the fewest bytes (0x81 xx, 0x82 xx xx …).
void write_length(base::ByteWriter& w, std::size_t length);
std::size_t length_size(std::size_t length);
// Reads a definite length (short form or long form of 1 to 4 bytes) and checks it against the
// bytes left in the reader.
std::size_t read_length(base::ByteReader& r, std::string_view field);

// An application-class constructed tag of number `tag` (31 and above: 0x7F followed by the
// number, as the MCS connect PDUs use).
void write_application_tag(base::ByteWriter& w, std::uint8_t tag, std::size_t length);
// Reads the tag and its length; records a failure when the tag differs.
std::size_t read_application_tag(base::ByteReader& r, std::uint8_t tag, std::string_view field);

// A universal tag and its length; records a failure when the tag differs.
std::size_t read_tag(base::ByteReader& r, std::uint8_t tag, std::string_view field);

void write_boolean(base::ByteWriter& w, bool v);
bool read_boolean(base::ByteReader& r, std::string_view field);

// Unsigned integers are written in the fewest bytes that hold the value, without a sign octet
// (65535 is 02 02 FF FF), which is what peers send and expect. Reading accepts 1 to 4 bytes.
void write_integer(base::ByteWriter& w, std::uint32_t v);
std::uint32_t read_integer(base::ByteReader& r, std::string_view field);

void write_enumerated(base::ByteWriter& w, std::uint8_t v);
std::uint8_t read_enumerated(base::ByteReader& r, std::string_view field);

void write_octet_string(base::ByteWriter& w, base::ByteView v);
base::ByteView read_octet_string(base::ByteReader& r, std::string_view field);

}  // namespace rdp::core::ber
