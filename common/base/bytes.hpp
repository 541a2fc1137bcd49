// Bounds-checked byte reader and growable byte writer used by every PDU codec.
//
// ByteReader keeps the first failure: once a read runs past the end (or a decoder calls
// fail()), every later read yields zero or an empty span, and error() names the PDU, the
// field and the shortfall. Decoders read a run of fields and check ok() once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.hpp"

namespace base {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(ByteView data, std::string_view what = {}) : data_(data), what_(what) {}

  size_t size() const { return data_.size(); }
  size_t position() const { return pos_; }
  size_t remaining() const { return failed_ ? 0 : data_.size() - pos_; }
  bool empty() const { return remaining() == 0; }
  bool ok() const { return !failed_; }
  std::string_view what() const { return what_; }

  // True when n more bytes are available; otherwise records a shortfall for `field`.
  bool need(size_t n, std::string_view field);

  std::uint8_t u8(std::string_view field);
  std::uint16_t u16le(std::string_view field);
  std::uint16_t u16be(std::string_view field);
  std::uint32_t u24be(std::string_view field);
  std::uint32_t u32le(std::string_view field);
  std::uint32_t u32be(std::string_view field);
  std::uint64_t u64le(std::string_view field);
  std::uint64_t u64be(std::string_view field);
  std::int16_t i16le(std::string_view field) { return static_cast<std::int16_t>(u16le(field)); }
  std::int32_t i32le(std::string_view field) { return static_cast<std::int32_t>(u32le(field)); }

  std::uint8_t peek_u8(std::string_view field);
  std::uint16_t peek_u16le(std::string_view field);

  // The next n bytes as a view into the input.
  ByteView bytes(size_t n, std::string_view field);
  void skip(size_t n, std::string_view field) { (void)bytes(n, field); }
  // A reader over the next n bytes; this reader moves past them.
  ByteReader sub(size_t n, std::string_view field);
  // Everything that is left.
  ByteView rest();
  // `nbytes` bytes of UTF-16LE text as UTF-8; a trailing NUL (and what follows it) is dropped.
  // Unpaired surrogates become U+FFFD. An odd byte count is an error.
  std::string utf16le(size_t nbytes, std::string_view field);

  // Records a decoder-specific failure ("invalid value 7" and the like) for `field`.
  void fail(std::string_view field, std::string_view reason);

  // The recorded failure, "<what>: <field>: <reason>".
  Error error() const;
  Status status() const { return ok() ? Status{} : Status{error()}; }

 private:
  ByteView data_;
  size_t pos_ = 0;
  std::string_view what_;
  bool failed_ = false;
  std::string failure_;
};

class ByteWriter {
 public:
  // Writes into an internal buffer.
  ByteWriter() : buf_(&own_) {}
  // Appends to `out` (so callers can reuse one buffer without allocating).
  explicit ByteWriter(Bytes& out) : buf_(&out) {}
  ByteWriter(const ByteWriter&) = delete;
  ByteWriter& operator=(const ByteWriter&) = delete;

  size_t size() const { return buf_->size(); }
  Bytes& buffer() { return *buf_; }
  const Bytes& buffer() const { return *buf_; }
  Bytes take() { return std::move(*buf_); }
  void reserve(size_t n) { buf_->reserve(buf_->size() + n); }

  void u8(std::uint8_t v) { buf_->push_back(v); }
  void u16le(std::uint16_t v) { put_le(v, 2); }
  void u16be(std::uint16_t v) { put_be(v, 2); }
  void u24be(std::uint32_t v) { put_be(v, 3); }
  void u32le(std::uint32_t v) { put_le(v, 4); }
  void u32be(std::uint32_t v) { put_be(v, 4); }
  void u64le(std::uint64_t v) { put_le(v, 8); }
  void u64be(std::uint64_t v) { put_be(v, 8); }
  void i16le(std::int16_t v) { u16le(static_cast<std::uint16_t>(v)); }
  void i32le(std::int32_t v) { u32le(static_cast<std::uint32_t>(v)); }
  void bytes(ByteView v) { buf_->insert(buf_->end(), v.begin(), v.end()); }
  void bytes(std::string_view v) { buf_->insert(buf_->end(), v.begin(), v.end()); }
  void zeros(size_t n) { buf_->insert(buf_->end(), n, 0); }
  // UTF-8 text as UTF-16LE, optionally followed by a NUL code unit. Returns bytes written.
  size_t utf16le(std::string_view utf8, bool nul_terminate);

  // Overwrites an already written field at byte offset `pos`.
  void patch_u8(size_t pos, std::uint8_t v) { (*buf_)[pos] = v; }
  void patch_u16le(size_t pos, std::uint16_t v);
  void patch_u16be(size_t pos, std::uint16_t v);
  void patch_u32le(size_t pos, std::uint32_t v);
  void patch_u32be(size_t pos, std::uint32_t v);

 private:
  void put_le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) buf_->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void put_be(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) buf_->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  Bytes own_;
  Bytes* buf_;
};

// Lower-case hex of bytes, and back (whitespace ignored); for tests and logs of non-secret data.
std::string to_hex(ByteView data);
Bytes from_hex(std::string_view hex);

// Overwrites memory that held a secret, in a way the compiler does not remove.
void wipe(void* p, size_t n);
void wipe(std::string& s);
void wipe(Bytes& b);

}  // namespace base
