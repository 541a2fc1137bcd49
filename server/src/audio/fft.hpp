// A mixed-radix complex FFT of any length, for the sound resampler (whose block sizes, such as
// 2240 and 2058, are not powers of two). Twiddles and the factor plan are made once.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace quorix::audio {

class Fft {
 public:
  using Complex = std::complex<float>;

  explicit Fft(size_t n);

  size_t size() const { return n_; }
  // out[k] = sum_j in[j] e^(-2 pi i jk/n). `in` and `out` must not overlap.
  void forward(const Complex* in, Complex* out) const { run(in, out, false); }
  // out[j] = sum_k in[k] e^(+2 pi i jk/n), not divided by n.
  void inverse(const Complex* in, Complex* out) const { run(in, out, true); }

 private:
  void run(const Complex* in, Complex* out, bool inv) const;
  void step(const Complex* in, size_t stride, Complex* out, size_t m, size_t level, bool inv) const;

  size_t n_;
  std::vector<size_t> factors_;
  std::vector<Complex> twiddles_;  // e^(-2 pi i k/n), k < n
};

}  // namespace quorix::audio
