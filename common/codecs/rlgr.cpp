#include "common/codecs/rlgr.hpp"

#include <algorithm>

namespace codecs {
namespace {

constexpr int kCount = 4096;
constexpr int kKpMax = 80;
constexpr int kLsgr = 3;
constexpr int kUpGr = 4;
constexpr int kDnGr = 6;
constexpr int kUqGr = 3;
constexpr int kDqGr = 3;

// Most significant bit first; bits are gathered in a 64-bit word and written 32 at a time.
class BitWriter {
 public:
  BitWriter(std::uint8_t* out, std::size_t capacity) : out_(out), cap_(capacity) {}

  // Appends the low n bits of v (n <= 32, v < 2^n).
  void put(std::uint32_t v, int n) {
    acc_ = (acc_ << n) | v;
    bits_ += n;
    if (bits_ >= 32) {
      bits_ -= 32;
      const auto word = static_cast<std::uint32_t>(acc_ >> bits_);
      if (pos_ + 4 > cap_) {
        overflow_ = true;
        pos_ = 0;
        return;
      }
      out_[pos_] = static_cast<std::uint8_t>(word >> 24);
      out_[pos_ + 1] = static_cast<std::uint8_t>(word >> 16);
      out_[pos_ + 2] = static_cast<std::uint8_t>(word >> 8);
      out_[pos_ + 3] = static_cast<std::uint8_t>(word);
      pos_ += 4;
    }
  }
  void ones(std::uint32_t n) {
    while (n >= 32) {
      put(0xffffffffu, 32);
      n -= 32;
    }
    if (n) put((std::uint32_t{1} << n) - 1, static_cast<int>(n));
  }
  // Pads the last byte with zero bits; returns the byte count or 0 on overflow.
  std::size_t finish() {
    while (bits_ > 0 && !overflow_) {
      const int take = std::min(bits_, 8);
      const auto byte = static_cast<std::uint8_t>((acc_ >> (bits_ - take)) << (8 - take));
      bits_ -= take;
      if (pos_ + 1 > cap_) {
        overflow_ = true;
        break;
      }
      out_[pos_++] = byte;
    }
    return overflow_ ? 0 : pos_;
  }
  bool overflow() const { return overflow_; }

 private:
  std::uint8_t* out_;
  std::size_t cap_;
  std::size_t pos_ = 0;
  std::uint64_t acc_ = 0;
  int bits_ = 0;
  bool overflow_ = false;
};

inline void update(int& param, int delta, int& derived) {
  param = std::clamp(param + delta, 0, kKpMax);
  derived = param >> kLsgr;
}

// Golomb-Rice code of val with the adaptive parameter krp: vk ones, a zero, then the low kr bits
// (written with one call when they fit 32 bits, as nearly always).
[[gnu::always_inline]] inline void code_gr(BitWriter& w, int& krp, std::uint32_t val) {
  const int kr = krp >> kLsgr;
  const std::uint32_t vk = val >> kr;
  const std::uint32_t rem = val & ((std::uint32_t{1} << kr) - 1);
  if (vk + 1 + static_cast<std::uint32_t>(kr) <= 32) {
    const std::uint64_t code = ((((std::uint64_t{1} << vk) - 1) << 1) << kr) | rem;
    w.put(static_cast<std::uint32_t>(code), static_cast<int>(vk) + 1 + kr);
  } else {
    w.ones(vk);
    w.put(0, 1);
    if (kr) w.put(rem, kr);
  }
  int unused;
  if (vk == 0) {
    update(krp, -2, unused);
  } else if (vk > 1) {
    update(krp, static_cast<int>(std::min<std::uint32_t>(vk, kKpMax)), unused);
  }
}

// 2 * |v| - (v < 0 ? 1 : 0), without a branch.
inline std::uint32_t two_mag_sign(int v) {
  return static_cast<std::uint32_t>((v * 2) ^ (v >> 31));
}

// Index of the first non-zero coefficient at or after i, or kCount.
inline int next_nonzero(const std::uint64_t* nz, int i) {
  int word = i >> 6;
  std::uint64_t bits = nz[word] & (~std::uint64_t{0} << (i & 63));
  while (bits == 0) {
    if (++word == kCount / 64) return kCount;
    bits = nz[word];
  }
  return (word << 6) + __builtin_ctzll(bits);
}

}  // namespace

std::size_t rlgr_encode(RlgrMode mode, const std::int16_t* data, const std::uint64_t* nonzero,
                        std::uint8_t* out, std::size_t capacity) {
  BitWriter w(out, capacity);
  int k = 1, kp = 1 << kLsgr;
  int krp = 1 << kLsgr;
  int i = 0;
  // After an overflow the writer keeps inside its capacity and the result is dropped, so the
  // loop need not test for it.
  while (i < kCount) {
    if (k) {
      // Run-length mode: a run of zeros, then the non-zero value that ends it.
      const int j = next_nonzero(nonzero, i);
      int zeros = j - i;
      int runmax = 1 << k;
      while (zeros >= runmax) {
        w.put(0, 1);
        zeros -= runmax;
        update(kp, kUpGr, k);
        runmax = 1 << k;
      }
      if (j == kCount) {
        w.put(1, 1);
        if (k) w.put(static_cast<std::uint32_t>(zeros), k);
        break;
      }
      // The terminating one, the rest of the run in k bits and the sign, in one go.
      const int v = data[j];
      w.put((std::uint32_t{1} << (k + 1)) | static_cast<std::uint32_t>(zeros) << 1 | (v < 0 ? 1u : 0u), k + 2);
      code_gr(w, krp, static_cast<std::uint32_t>(v < 0 ? -v : v) - 1);
      update(kp, -kDnGr, k);
      i = j + 1;
    } else if (mode == RlgrMode::rlgr1) {
      const std::uint32_t ms = two_mag_sign(data[i++]);
      code_gr(w, krp, ms);
      update(kp, ms == 0 ? kUqGr : -kDqGr, k);
    } else {
      const std::uint32_t ms1 = two_mag_sign(data[i++]);
      const std::uint32_t ms2 = i < kCount ? two_mag_sign(data[i++]) : 0;
      const std::uint32_t sum = ms1 + ms2;
      code_gr(w, krp, sum);
      const int nbits = sum ? 32 - __builtin_clz(sum) : 0;
      if (nbits) w.put(ms1, nbits);
      if (ms1 && ms2) {
        update(kp, -2 * kDqGr, k);
      } else if (!ms1 && !ms2) {
        update(kp, 2 * kUqGr, k);
      }
    }
  }
  return w.finish();
}

}  // namespace codecs
