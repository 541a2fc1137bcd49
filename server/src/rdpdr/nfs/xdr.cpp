#include "server/src/rdpdr/nfs/xdr.hpp"

#include <fmt/format.h>

namespace quorix::rdpdr::nfs {

bool XdrReader::need(size_t n, std::string_view what) {
  if (!ok()) return false;
  if (data_.size() - pos_ >= n) return true;
  fail(fmt::format("{}: not enough bytes (need {}, have {})", what, n, data_.size() - pos_));
  return false;
}

void XdrReader::fail(std::string_view what) {
  if (ok()) error_ = std::string(what);
}

base::Status XdrReader::status() const {
  if (ok()) return {};
  return base::Error("XDR: " + error_);
}

std::uint32_t XdrReader::u32() {
  if (!need(4, "uint32")) return 0;
  const std::uint8_t* p = data_.data() + pos_;
  pos_ += 4;
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

std::uint64_t XdrReader::u64() {
  std::uint64_t hi = u32();
  std::uint64_t lo = u32();
  return (hi << 32) | lo;
}

bool XdrReader::boolean() {
  std::uint32_t v = u32();
  if (v > 1) fail("bool: invalid value");
  return v == 1;
}

base::ByteView XdrReader::fixed(size_t n) {
  size_t padded = n + xdr_pad(n);
  if (padded < n || !need(padded, "opaque")) return {};
  base::ByteView v = data_.subspan(pos_, n);
  pos_ += padded;
  return v;
}

base::ByteView XdrReader::opaque(std::uint32_t max) {
  std::uint32_t n = u32();
  if (!ok()) return {};
  if (n > max) {
    fail(fmt::format("opaque: length {} over the limit {}", n, max));
    return {};
  }
  return fixed(n);
}

std::string XdrReader::string(std::uint32_t max) {
  base::ByteView v = opaque(max);
  return std::string(v.begin(), v.end());
}

std::uint32_t XdrReader::array_count(std::uint32_t max, size_t min_element_size) {
  std::uint32_t n = u32();
  if (!ok()) return 0;
  if (n > max) {
    fail(fmt::format("array: {} elements over the limit {}", n, max));
    return 0;
  }
  if (min_element_size && remaining() / min_element_size < n) {
    fail(fmt::format("array: {} elements cannot fit in {} bytes", n, remaining()));
    return 0;
  }
  return n;
}

void XdrWriter::u32(std::uint32_t v) {
  out_->push_back(static_cast<std::uint8_t>(v >> 24));
  out_->push_back(static_cast<std::uint8_t>(v >> 16));
  out_->push_back(static_cast<std::uint8_t>(v >> 8));
  out_->push_back(static_cast<std::uint8_t>(v));
}

void XdrWriter::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v >> 32));
  u32(static_cast<std::uint32_t>(v));
}

void XdrWriter::pad(size_t n) { out_->insert(out_->end(), xdr_pad(n), 0); }

void XdrWriter::fixed(base::ByteView v) {
  out_->insert(out_->end(), v.begin(), v.end());
  pad(v.size());
}

void XdrWriter::opaque(base::ByteView v) {
  u32(static_cast<std::uint32_t>(v.size()));
  fixed(v);
}

void XdrWriter::string(std::string_view v) {
  opaque(base::ByteView(reinterpret_cast<const std::uint8_t*>(v.data()), v.size()));
}

}  // namespace quorix::rdpdr::nfs
