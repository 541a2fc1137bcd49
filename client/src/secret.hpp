// A string that holds a secret (the logon password): its memory is wiped when it is destroyed
// or overwritten, and it has no formatter, so it cannot end up in a log line by accident.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/base/bytes.hpp"

namespace kx_rdp {

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string s) : s_(std::move(s)) {}
  SecretString(const SecretString& o) : s_(o.s_) {}
  SecretString(SecretString&& o) noexcept : s_(std::move(o.s_)) { base::wipe(o.s_); }
  SecretString& operator=(const SecretString& o) {
    if (this != &o) {
      base::wipe(s_);
      s_ = o.s_;
    }
    return *this;
  }
  SecretString& operator=(SecretString&& o) noexcept {
    if (this != &o) {
      base::wipe(s_);
      s_ = std::move(o.s_);
      base::wipe(o.s_);
    }
    return *this;
  }
  ~SecretString() { base::wipe(s_); }

  const std::string& expose() const { return s_; }
  bool empty() const { return s_.empty(); }
  bool operator==(const SecretString& o) const { return s_ == o.s_; }

 private:
  std::string s_;
};

}  // namespace kx_rdp
