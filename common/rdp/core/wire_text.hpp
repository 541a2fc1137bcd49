// Text fields of fixed size in the core PDUs: NUL-padded UTF-16LE and single-byte (Latin-1)
// fields, and Latin-1 conversion for the non-Unicode form of the Client Info PDU.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/base/bytes.hpp"
#include "common/base/utf16.hpp"

namespace rdp::core {

// Writes `text` as UTF-16LE into exactly `size` bytes, cut to leave room for a NUL (never in
// the middle of a surrogate pair) and padded with zeros.
inline void write_fixed_utf16(base::ByteWriter& w, std::string_view text, std::size_t size) {
  std::u16string units = base::utf8_to_utf16(text);
  std::size_t max_units = size / 2 - 1;
  if (units.size() > max_units) {
    units.resize(max_units);
    if (!units.empty() && units.back() >= 0xD800 && units.back() < 0xDC00) units.pop_back();
  }
  for (char16_t u : units) w.u16le(static_cast<std::uint16_t>(u));
  w.zeros(size - units.size() * 2);
}

// A NUL-padded UTF-16LE field of `size` bytes as UTF-8: up to its first NUL and at most
// size/2 - 1 code units, so that what is read can always be written back the same.
inline std::string read_fixed_utf16(base::ByteReader& r, std::size_t size, std::string_view field) {
  auto v = r.bytes(size, field);
  if (v.size() < 2) return {};
  return base::utf16le_to_utf8_lossy(v.first(v.size() - 2), true);
}

// UTF-8 text as Latin-1 bytes; characters beyond U+00FF become '?'.
inline std::string utf8_to_latin1(std::string_view text) {
  std::string out;
  for (char16_t u : base::utf8_to_utf16(text))
    out.push_back(u <= 0xFF ? static_cast<char>(u) : '?');
  return out;
}

inline std::string latin1_to_utf8(base::ByteView bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

// Writes `text` as single-byte characters into exactly `size` bytes (NUL-padded, cut to leave
// a NUL).
inline void write_fixed_ansi(base::ByteWriter& w, std::string_view text, std::size_t size) {
  std::size_t n = std::min(text.size(), size - 1);
  w.bytes(text.substr(0, n));
  w.zeros(size - n);
}

// A NUL-padded single-byte field of `size` bytes, up to its first NUL and at most size - 1
// characters (the last byte is the terminator's place even when a peer filled it).
inline std::string read_fixed_ansi(base::ByteReader& r, std::size_t size, std::string_view field) {
  auto v = r.bytes(size, field);
  if (v.empty()) return {};
  auto end = std::find(v.begin(), v.end() - 1, 0);
  return std::string(v.begin(), end);
}

}  // namespace rdp::core
