// A growable byte buffer that the encoders write into and reuse from frame to frame: growing
// keeps the bytes written so far and never zero-fills, so steady state allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace codecs {

class OutputBuffer {
 public:
  // Makes room for at least n bytes in total; the first size() bytes are kept.
  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    std::size_t cap = capacity_ ? capacity_ : 4096;
    while (cap < n) cap *= 2;
    auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
    if (size_) std::memcpy(fresh.get(), data_.get(), size_);
    data_ = std::move(fresh);
    capacity_ = cap;
  }
  void clear() { size_ = 0; }
  // Sets the count of valid bytes (at most the capacity).
  void set_size(std::size_t n) { size_ = n; }
  void append(const void* p, std::size_t n) {
    reserve(size_ + n);
    if (n) std::memcpy(data_.get() + size_, p, n);
    size_ += n;
  }

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

}  // namespace codecs
