// Tone measurements for the sound tests: the power of one frequency (Goertzel) and the
// strongest frequency in a range.
#pragma once

#include <cmath>
#include <numbers>
#include <span>

namespace quorix::audio::test {

// Amplitude of the component at `freq` (a sine of amplitude A gives about A).
inline double tone_amplitude(std::span<const float> x, double rate, double freq) {
  double re = 0, im = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double a = 2 * std::numbers::pi * freq * static_cast<double>(i) / rate;
    re += x[i] * std::cos(a);
    im -= x[i] * std::sin(a);
  }
  return 2 * std::hypot(re, im) / static_cast<double>(x.size());
}

// The frequency between lo and hi (in `step` Hz steps) with the largest amplitude.
inline double peak_frequency(std::span<const float> x, double rate, double lo, double hi, double step) {
  double best = lo, best_amp = -1;
  for (double f = lo; f <= hi; f += step) {
    const double a = tone_amplitude(x, rate, f);
    if (a > best_amp) {
      best_amp = a;
      best = f;
    }
  }
  return best;
}

inline double rms(std::span<const float> x) {
  double e = 0;
  for (float v : x) e += static_cast<double>(v) * v;
  return x.empty() ? 0 : std::sqrt(e / static_cast<double>(x.size()));
}

}  // namespace quorix::audio::test
