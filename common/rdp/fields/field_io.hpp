// One field list for both directions: a PDU layout is written once as a function templated on
// an Io (FieldReader or FieldWriter), so the encoder and the decoder visit the same fields in
// the same order and cannot drift apart. Little-endian throughout.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "common/base/bytes.hpp"

namespace rdp::fields {

// Fills the visited fields from a reader; a short input leaves zeros and fails the reader.
class FieldReader {
 public:
  static constexpr bool kReading = true;
  explicit FieldReader(base::ByteReader& r) : r_(r) {}
  void u8(std::uint8_t& v, std::string_view f) { v = r_.u8(f); }
  void u16(std::uint16_t& v, std::string_view f) { v = r_.u16le(f); }
  void i16(std::int16_t& v, std::string_view f) { v = r_.i16le(f); }
  void u32(std::uint32_t& v, std::string_view f) { v = r_.u32le(f); }
  void i32(std::int32_t& v, std::string_view f) { v = r_.i32le(f); }
  void u64(std::uint64_t& v, std::string_view f) { v = r_.u64le(f); }
  // A 64-bit value carried as two 32-bit halves, the low one first or the high one first.
  void u64_low_high(std::uint64_t& v, std::string_view f) { v = r_.u64le(f); }
  void u64_high_low(std::uint64_t& v, std::string_view f) {
    std::uint64_t hi = r_.u32le(f);
    v = (hi << 32) | r_.u32le(f);
  }
  template <size_t N>
  void bytes(std::array<std::uint8_t, N>& v, std::string_view f) {
    auto b = r_.bytes(N, f);
    if (b.size() == N) std::copy(b.begin(), b.end(), v.begin());
  }
  // Padding or reserved bytes: skipped on read, zeros on write.
  void pad(size_t n, std::string_view f) { r_.skip(n, f); }
  base::ByteReader& reader() { return r_; }

 private:
  base::ByteReader& r_;
};

// Appends the visited fields to a writer.
class FieldWriter {
 public:
  static constexpr bool kReading = false;
  explicit FieldWriter(base::ByteWriter& w) : w_(w) {}
  void u8(std::uint8_t v, std::string_view) { w_.u8(v); }
  void u16(std::uint16_t v, std::string_view) { w_.u16le(v); }
  void i16(std::int16_t v, std::string_view) { w_.i16le(v); }
  void u32(std::uint32_t v, std::string_view) { w_.u32le(v); }
  void i32(std::int32_t v, std::string_view) { w_.i32le(v); }
  void u64(std::uint64_t v, std::string_view) { w_.u64le(v); }
  void u64_low_high(std::uint64_t v, std::string_view) { w_.u64le(v); }
  void u64_high_low(std::uint64_t v, std::string_view) {
    w_.u32le(static_cast<std::uint32_t>(v >> 32));
    w_.u32le(static_cast<std::uint32_t>(v));
  }
  template <size_t N>
  void bytes(const std::array<std::uint8_t, N>& v, std::string_view) {
    w_.bytes(base::ByteView(v.data(), N));
  }
  void pad(size_t n, std::string_view) { w_.zeros(n); }
  base::ByteWriter& writer() { return w_; }

 private:
  base::ByteWriter& w_;
};

// Decodes a T whose layout is `visit(io, t)` from the reader.
template <class T, class Visit>
T read_fields(base::ByteReader& r, Visit visit) {
  T t{};
  FieldReader io(r);
  visit(io, t);
  return t;
}

template <class T, class Visit>
void write_fields(base::ByteWriter& w, const T& t, Visit visit) {
  FieldWriter io(w);
  visit(io, t);
}

}  // namespace rdp::fields
