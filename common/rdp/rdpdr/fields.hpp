// One field list per fixed-layout structure, visited by a reader, a writer or a sizer, so the
// decoder, the encoder and the encoded size of a layout come from the same description.
//
// A structure describes itself with
//   template <class Io, class Self> static void fields(Io& io, Self& s) { io.u32("Name", s.x); … }
// where Self is the structure (reading) or the const structure (writing and sizing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/base/bytes.hpp"
#include "common/rdp/core/pdu_error.hpp"

namespace rdp::rdpdr::fields {

class Reader {
 public:
  explicit Reader(base::ByteReader& r) : r_(r) {}
  void u8(std::string_view f, std::uint8_t& v) { v = r_.u8(f); }
  void u16(std::string_view f, std::uint16_t& v) { v = r_.u16le(f); }
  void u32(std::string_view f, std::uint32_t& v) { v = r_.u32le(f); }
  void u64(std::string_view f, std::uint64_t& v) { v = r_.u64le(f); }
  void i64(std::string_view f, std::int64_t& v) { v = static_cast<std::int64_t>(r_.u64le(f)); }
  void pad(std::string_view f, size_t n) { r_.skip(n, f); }

 private:
  base::ByteReader& r_;
};

class Writer {
 public:
  explicit Writer(base::ByteWriter& w) : w_(w) {}
  void u8(std::string_view, const std::uint8_t& v) { w_.u8(v); }
  void u16(std::string_view, const std::uint16_t& v) { w_.u16le(v); }
  void u32(std::string_view, const std::uint32_t& v) { w_.u32le(v); }
  void u64(std::string_view, const std::uint64_t& v) { w_.u64le(v); }
  void i64(std::string_view, const std::int64_t& v) { w_.u64le(static_cast<std::uint64_t>(v)); }
  void pad(std::string_view, size_t n) { w_.zeros(n); }

 private:
  base::ByteWriter& w_;
};

class Sizer {
 public:
  void u8(std::string_view, const std::uint8_t&) { n += 1; }
  void u16(std::string_view, const std::uint16_t&) { n += 2; }
  void u32(std::string_view, const std::uint32_t&) { n += 4; }
  void u64(std::string_view, const std::uint64_t&) { n += 8; }
  void i64(std::string_view, const std::int64_t&) { n += 8; }
  void pad(std::string_view, size_t k) { n += k; }
  size_t n = 0;
};

// The encoded size of T's fixed fields.
template <class T>
size_t fixed_size() {
  Sizer s;
  const T t{};
  T::fields(s, t);
  return s.n;
}

template <class T>
void write(const T& v, base::ByteWriter& w) {
  Writer io(w);
  T::fields(io, v);
}

// Reads T's fixed fields; when fewer bytes are left than they take, fails with "not enough
// bytes" naming `what` and reads nothing.
template <class T>
base::Result<T> read(base::ByteReader& r, std::string_view what) {
  const size_t need = fixed_size<T>();
  if (r.remaining() < need) return not_enough_bytes(what, r.remaining(), need);
  T v{};
  Reader io(r);
  T::fields(io, v);
  return v;
}

}  // namespace rdp::rdpdr::fields
