// A secret held in one page-aligned buffer that is locked into memory (never swapped out) and
// overwritten with zeros when it goes away. Its text is never formatted or logged.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace quorix {

class LockedSecret {
 public:
  // A copy of `text`; the caller wipes its own copy.
  static std::shared_ptr<const LockedSecret> copy_of(std::string_view text);
  LockedSecret(const LockedSecret&) = delete;
  LockedSecret& operator=(const LockedSecret&) = delete;
  ~LockedSecret();

  std::string_view view() const { return {data_, size_}; }
  bool locked() const { return locked_; }  // whether mlock succeeded

 private:
  LockedSecret() = default;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
  bool locked_ = false;
};

}  // namespace quorix
