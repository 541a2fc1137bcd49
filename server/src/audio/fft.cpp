#include "server/src/audio/fft.hpp"

#include <array>
#include <cmath>
#include <numbers>

namespace quorix::audio {

namespace {
// Plain complex product (std::complex's operator* checks for NaN and infinity through a
// library call, far slower in these loops).
inline Fft::Complex mul(Fft::Complex a, Fft::Complex b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
}  // namespace

Fft::Fft(size_t n) : n_(n) {
  size_t rest = n;
  for (size_t p : {4, 2, 3, 5, 7}) {
    while (rest > 1 && rest % p == 0) {
      factors_.push_back(p);
      rest /= p;
    }
  }
  for (size_t p = 11; rest > 1; p += 2) {
    while (rest % p == 0) {
      factors_.push_back(p);
      rest /= p;
    }
  }
  twiddles_.resize(n);
  for (size_t k = 0; k < n; ++k) {
    const double a = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
    twiddles_[k] = Complex(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)));
  }
}

void Fft::run(const Complex* in, Complex* out, bool inv) const {
  if (n_ == 0) return;
  step(in, 1, out, n_, 0, inv);
}

// Decimation in time: the m inputs at `in`, `stride` apart, are split into p interleaved
// subsequences of m/p; each is transformed into its slice of `out`, then combined in place.
void Fft::step(const Complex* in, size_t stride, Complex* out, size_t m, size_t level, bool inv) const {
  if (m == 1) {
    out[0] = in[0];
    return;
  }
  const size_t p = factors_[level];
  const size_t sub = m / p;
  for (size_t r = 0; r < p; ++r) step(in + r * stride, stride * p, out + r * sub, sub, level + 1, inv);

  const size_t tw_m = n_ / m;  // twiddle step for W_m
  const size_t tw_p = n_ / p;  // twiddle step for W_p
  auto tw = [&](size_t idx) { return inv ? std::conj(twiddles_[idx]) : twiddles_[idx]; };
  if (p == 2) {
    for (size_t k = 0; k < sub; ++k) {
      const Complex a = out[k];
      const Complex b = mul(out[sub + k], tw(k * tw_m));
      out[k] = a + b;
      out[sub + k] = a - b;
    }
    return;
  }
  if (p == 4) {
    const Complex j = inv ? Complex(0, 1) : Complex(0, -1);
    for (size_t k = 0; k < sub; ++k) {
      const Complex a0 = out[k];
      const Complex a1 = mul(out[sub + k], tw(k * tw_m));
      const Complex a2 = mul(out[2 * sub + k], tw(2 * k * tw_m));
      const Complex a3 = mul(out[3 * sub + k], tw(3 * k * tw_m));
      const Complex s02 = a0 + a2, d02 = a0 - a2, s13 = a1 + a3, d13 = mul(a1 - a3, j);
      out[k] = s02 + s13;
      out[sub + k] = d02 + d13;
      out[2 * sub + k] = s02 - s13;
      out[3 * sub + k] = d02 - d13;
    }
    return;
  }
  // Generic small radix: W_p^(rq) from a table of p roots, indices stepped without division.
  std::array<Complex, 64> local{}, roots{};
  std::vector<Complex> heap, heap_roots;
  Complex* t = local.data();
  Complex* wp = roots.data();
  if (p > local.size()) {
    heap.resize(p);
    heap_roots.resize(p);
    t = heap.data();
    wp = heap_roots.data();
  }
  for (size_t j = 0; j < p; ++j) wp[j] = tw(j * tw_p);
  for (size_t k = 0; k < sub; ++k) {
    t[0] = out[k];
    for (size_t r = 1; r < p; ++r) t[r] = mul(out[r * sub + k], tw(r * k * tw_m));  // r k n/m < n
    for (size_t q = 0; q < p; ++q) {
      Complex acc = t[0];
      size_t idx = 0;
      for (size_t r = 1; r < p; ++r) {
        idx += q;
        if (idx >= p) idx -= p;
        acc += mul(t[r], wp[idx]);
      }
      out[q * sub + k] = acc;
    }
  }
}

}  // namespace quorix::audio
