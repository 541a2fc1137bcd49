#include "common/base/bytes.hpp"

#include <string.h>

#include "common/base/utf16.hpp"

namespace base {

bool ByteReader::need(size_t n, std::string_view field) {
  if (failed_) return false;
  if (data_.size() - pos_ >= n) return true;
  fail(field, fmt::format("not enough bytes (need {}, have {})", n, data_.size() - pos_));
  return false;
}

void ByteReader::fail(std::string_view field, std::string_view reason) {
  if (failed_) return;
  failed_ = true;
  failure_ = field.empty() ? std::string(reason) : fmt::format("{}: {}", field, reason);
}

Error ByteReader::error() const {
  if (!failed_) return Error("no error");
  if (what_.empty()) return Error(failure_);
  return Error(fmt::format("{}: {}", what_, failure_));
}

std::uint8_t ByteReader::u8(std::string_view field) {
  if (!need(1, field)) return 0;
  return data_[pos_++];
}

std::uint8_t ByteReader::peek_u8(std::string_view field) {
  if (!need(1, field)) return 0;
  return data_[pos_];
}

std::uint16_t ByteReader::peek_u16le(std::string_view field) {
  if (!need(2, field)) return 0;
  return static_cast<std::uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
}

namespace {
template <int N>
std::uint64_t load_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = N - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
template <int N>
std::uint64_t load_be(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < N; ++i) v = (v << 8) | p[i];
  return v;
}
}  // namespace

#define KX_READ(name, type, n, loader)                  \
  type ByteReader::name(std::string_view field) {       \
    if (!need(n, field)) return 0;                      \
    auto v = static_cast<type>(loader<n>(&data_[pos_])); \
    pos_ += n;                                          \
    return v;                                           \
  }
KX_READ(u16le, std::uint16_t, 2, load_le)
KX_READ(u16be, std::uint16_t, 2, load_be)
KX_READ(u24be, std::uint32_t, 3, load_be)
KX_READ(u32le, std::uint32_t, 4, load_le)
KX_READ(u32be, std::uint32_t, 4, load_be)
KX_READ(u64le, std::uint64_t, 8, load_le)
KX_READ(u64be, std::uint64_t, 8, load_be)
#undef KX_READ

ByteView ByteReader::bytes(size_t n, std::string_view field) {
  if (!need(n, field)) return {};
  auto v = data_.subspan(pos_, n);
  pos_ += n;
  return v;
}

ByteReader ByteReader::sub(size_t n, std::string_view field) {
  ByteReader r(bytes(n, field), what_);
  if (failed_) {
    r.failed_ = true;
    r.failure_ = failure_;
  }
  return r;
}

ByteView ByteReader::rest() {
  if (failed_) return {};
  auto v = data_.subspan(pos_);
  pos_ = data_.size();
  return v;
}

std::string ByteReader::utf16le(size_t nbytes, std::string_view field) {
  if (nbytes % 2 != 0) {
    fail(field, fmt::format("odd UTF-16 byte length {}", nbytes));
    return {};
  }
  auto raw = bytes(nbytes, field);
  if (failed_) return {};
  return utf16le_to_utf8_lossy(raw, true);
}

size_t ByteWriter::utf16le(std::string_view utf8, bool nul_terminate) {
  size_t before = buf_->size();
  append_utf16le(*buf_, utf8);
  if (nul_terminate) u16le(0);
  return buf_->size() - before;
}

void ByteWriter::patch_u16le(size_t pos, std::uint16_t v) {
  (*buf_)[pos] = static_cast<std::uint8_t>(v);
  (*buf_)[pos + 1] = static_cast<std::uint8_t>(v >> 8);
}
void ByteWriter::patch_u16be(size_t pos, std::uint16_t v) {
  (*buf_)[pos] = static_cast<std::uint8_t>(v >> 8);
  (*buf_)[pos + 1] = static_cast<std::uint8_t>(v);
}
void ByteWriter::patch_u32le(size_t pos, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) (*buf_)[pos + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void ByteWriter::patch_u32be(size_t pos, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) (*buf_)[pos + i] = static_cast<std::uint8_t>(v >> (8 * (3 - i)));
}

std::string to_hex(ByteView data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (auto b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

Bytes from_hex(std::string_view hex) {
  Bytes out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

void wipe(void* p, size_t n) {
  if (p && n) explicit_bzero(p, n);
}
void wipe(std::string& s) {
  s.resize(s.capacity());  // the spare capacity may hold an earlier, longer secret
  wipe(s.data(), s.size());
  s.clear();
}
void wipe(Bytes& b) {
  b.resize(b.capacity());
  wipe(b.data(), b.size());
  b.clear();
}

}  // namespace base
