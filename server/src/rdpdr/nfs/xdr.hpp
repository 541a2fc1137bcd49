// XDR (RFC 4506): the big-endian, 4-byte aligned encoding of ONC RPC, MOUNT and NFSv3
// messages. Readers bound every variable-length item by a maximum and by the bytes present
// before anything is allocated, and keep the first failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"

namespace quorix::rdpdr::nfs {

class XdrReader {
 public:
  explicit XdrReader(base::ByteView data) : data_(data) {}

  std::uint32_t u32();
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  std::uint64_t u64();
  bool boolean();  // only 0 and 1 are valid
  // Fixed-length opaque data: n bytes and their padding.
  base::ByteView fixed(size_t n);
  // Variable-length opaque data of at most `max` bytes.
  base::ByteView opaque(std::uint32_t max);
  // A string of at most `max` bytes (kept as bytes; names are checked by their users).
  std::string string(std::uint32_t max);
  // The count of a variable-length array of at most `max` elements, each at least
  // `min_element_size` bytes on the wire (so a count the input cannot hold fails at once).
  std::uint32_t array_count(std::uint32_t max, size_t min_element_size);

  bool ok() const { return error_.empty(); }
  size_t remaining() const { return ok() ? data_.size() - pos_ : 0; }
  base::ByteView rest() const { return ok() ? data_.subspan(pos_) : base::ByteView(); }
  // "XDR: <what>" for the first failure.
  base::Status status() const;
  void fail(std::string_view what);

 private:
  bool need(size_t n, std::string_view what);
  base::ByteView data_;
  size_t pos_ = 0;
  std::string error_;
};

class XdrWriter {
 public:
  XdrWriter() = default;
  explicit XdrWriter(base::Bytes& out) : out_(&out) {}
  XdrWriter(const XdrWriter&) = delete;
  XdrWriter& operator=(const XdrWriter&) = delete;
  void u32(std::uint32_t v);
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
  void u64(std::uint64_t v);
  void boolean(bool v) { u32(v ? 1 : 0); }
  void fixed(base::ByteView v);
  void opaque(base::ByteView v);
  void string(std::string_view v);
  base::Bytes& buffer() { return *out_; }
  base::Bytes take() { return std::move(*out_); }

 private:
  void pad(size_t n);
  base::Bytes own_;
  base::Bytes* out_ = &own_;
};

// Bytes of padding after n bytes of opaque data.
inline size_t xdr_pad(size_t n) { return (4 - (n & 3)) & 3; }

}  // namespace quorix::rdpdr::nfs
