// Secret text and bytes (passwords, tokens, NT hashes, session keys): wiped when dropped and
// never formatted, so they cannot end up in a log line by accident.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/base/bytes.hpp"

namespace security {

// A password or token as UTF-8 text.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string text) : text_(std::move(text)) {}
  explicit Secret(std::string_view text) : text_(text) {}
  explicit Secret(const char* text) : text_(text) {}
  Secret(const Secret& o) : text_(o.text_) {}
  Secret(Secret&& o) noexcept : text_(std::move(o.text_)) { base::wipe(o.text_); }
  Secret& operator=(const Secret& o) {
    if (this != &o) { base::wipe(text_); text_ = o.text_; }
    return *this;
  }
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) { base::wipe(text_); text_ = std::move(o.text_); base::wipe(o.text_); }
    return *this;
  }
  ~Secret() { base::wipe(text_); }

  std::string_view view() const { return text_; }
  bool empty() const { return text_.empty(); }
  size_t size() const { return text_.size(); }

 private:
  std::string text_;
};

// Key material as bytes.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(base::Bytes b) : bytes_(std::move(b)) {}
  explicit SecretBytes(base::ByteView b) : bytes_(b.begin(), b.end()) {}
  SecretBytes(const SecretBytes& o) : bytes_(o.bytes_) {}
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { base::wipe(o.bytes_); }
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) { base::wipe(bytes_); bytes_ = o.bytes_; }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) { base::wipe(bytes_); bytes_ = std::move(o.bytes_); base::wipe(o.bytes_); }
    return *this;
  }
  ~SecretBytes() { base::wipe(bytes_); }

  base::ByteView view() const { return bytes_; }
  std::span<std::uint8_t> span() { return bytes_; }
  const std::uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

 private:
  base::Bytes bytes_;
};

}  // namespace security
