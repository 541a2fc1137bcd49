#include "server/src/audio/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>

namespace quorix::audio {

namespace {

double sinc(double x) {
  if (x == 0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

// Squared Blackman-Harris window, symmetric over n points.
double window(size_t i, size_t n) {
  const double x = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n - 1);
  const double w = 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
  return w * w;
}

}  // namespace

base::Result<FftResampler> FftResampler::create(const ResamplerConfig& cfg) {
  if (cfg.input_rate == 0 || cfg.output_rate == 0 || cfg.chunk_frames == 0)
    return base::Error("resampler: rates and chunk size must be non-zero");
  const std::uint32_t g = std::gcd(cfg.input_rate, cfg.output_rate);
  const size_t unit_in = cfg.input_rate / g, unit_out = cfg.output_rate / g;
  const size_t units = (cfg.chunk_frames + unit_in - 1) / unit_in;
  const size_t block_in = units * unit_in, block_out = units * unit_out;
  if (block_in > (1u << 20) || block_out > (1u << 20))
    return base::Error::msg("resampler: {} -> {} Hz needs blocks too large", cfg.input_rate, cfg.output_rate);
  // Cutoff relative to the input Nyquist frequency, leaving room for the window's transition.
  const double n = static_cast<double>(std::min(block_in, block_out));
  const double ratio = std::min(1.0, static_cast<double>(block_out) / static_cast<double>(block_in));
  const double cutoff = ratio / (1.0 + 13.745203 / n + 121.73533 / (n * n) + 5964.163 / (n * n * n));
  return FftResampler(cfg.chunk_frames, block_in, block_out, cutoff);
}

FftResampler::FftResampler(size_t chunk, size_t block_in, size_t block_out, double cutoff)
    : chunk_(chunk), block_in_(block_in), block_out_(block_out), fwd_(2 * block_in), inv_(2 * block_out) {
  taps_.resize(block_in);
  const double centre = (static_cast<double>(block_in) - 1.0) / 2.0;
  double sum = 0;
  for (size_t i = 0; i < block_in; ++i) {
    taps_[i] = cutoff * sinc(cutoff * (static_cast<double>(i) - centre)) * window(i, block_in);
    sum += taps_[i];
  }
  for (auto& t : taps_) t /= sum;

  time_.assign(2 * block_in, {});
  spec_.assign(2 * block_in, {});
  filter_.assign(2 * block_in, {});
  for (size_t i = 0; i < block_in; ++i) time_[i] = {static_cast<float>(taps_[i]), 0.f};
  fwd_.forward(time_.data(), filter_.data());
  // The inverse transform is not normalised: fold 1 / (2 block_in) into the filter, which keeps
  // the amplitude of a tone across the change of grid.
  const float scale = 1.0f / static_cast<float>(2 * block_in);
  for (auto& c : filter_) c *= scale;

  out_spec_.assign(2 * block_out, {});
  out_time_.assign(2 * block_out, {});
  in_l_.assign(block_in + chunk, 0.f);
  in_r_.assign(block_in + chunk, 0.f);
  overlap_l_.assign(block_out, 0.f);
  overlap_r_.assign(block_out, 0.f);
  out_l_.assign(block_out, 0.f);
  out_r_.assign(block_out, 0.f);
}

base::Result<size_t> FftResampler::process(std::span<const float> left, std::span<const float> right) {
  if (left.size() != chunk_ || right.size() != chunk_)
    return base::Error::msg("resampler: expected {} frames per channel, got {} and {}", chunk_, left.size(),
                            right.size());
  std::memcpy(in_l_.data() + pending_, left.data(), chunk_ * sizeof(float));
  std::memcpy(in_r_.data() + pending_, right.data(), chunk_ * sizeof(float));
  pending_ += chunk_;
  out_frames_ = 0;
  if (pending_ < block_in_) return size_t{0};
  run_block();
  pending_ -= block_in_;
  std::memmove(in_l_.data(), in_l_.data() + block_in_, pending_ * sizeof(float));
  std::memmove(in_r_.data(), in_r_.data() + block_in_, pending_ * sizeof(float));
  out_frames_ = block_out_;
  return out_frames_;
}

// Both channels go through one complex transform (left real, right imaginary): the filter is
// real, and the spectrum move treats positive and negative frequencies alike, so the two parts
// stay separate.
void FftResampler::run_block() {
  const size_t ni = 2 * block_in_, no = 2 * block_out_;
  for (size_t i = 0; i < block_in_; ++i) time_[i] = {in_l_[i], in_r_[i]};
  for (size_t i = block_in_; i < ni; ++i) time_[i] = {};
  fwd_.forward(time_.data(), spec_.data());
  const size_t keep = std::min(block_out_, block_in_);  // bins 0..keep-1 on each side
  std::fill(out_spec_.begin(), out_spec_.end(), Fft::Complex{});
  auto mul = [](Fft::Complex a, Fft::Complex b) {
    return Fft::Complex(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
  };
  out_spec_[0] = mul(spec_[0], filter_[0]);
  for (size_t k = 1; k < keep; ++k) {
    out_spec_[k] = mul(spec_[k], filter_[k]);
    out_spec_[no - k] = mul(spec_[ni - k], filter_[ni - k]);
  }
  inv_.inverse(out_spec_.data(), out_time_.data());
  for (size_t i = 0; i < block_out_; ++i) {
    out_l_[i] = out_time_[i].real() + overlap_l_[i];
    out_r_[i] = out_time_[i].imag() + overlap_r_[i];
    overlap_l_[i] = out_time_[block_out_ + i].real();
    overlap_r_[i] = out_time_[block_out_ + i].imag();
  }
}

void to_pcm16_interleaved(std::span<const float> left, std::span<const float> right, std::vector<std::uint8_t>& out) {
  const size_t n = std::min(left.size(), right.size());
  out.resize(n * 4);
  auto conv = [](float f) -> std::int16_t {
    if (std::isnan(f)) return 0;
    const double v = std::round(static_cast<double>(std::clamp(f, -1.0f, 1.0f)) * 32767.0);
    return static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
  };
  for (size_t i = 0; i < n; ++i) {
    const auto l = static_cast<std::uint16_t>(conv(left[i]));
    const auto r = static_cast<std::uint16_t>(conv(right[i]));
    out[4 * i] = static_cast<std::uint8_t>(l);
    out[4 * i + 1] = static_cast<std::uint8_t>(l >> 8);
    out[4 * i + 2] = static_cast<std::uint8_t>(r);
    out[4 * i + 3] = static_cast<std::uint8_t>(r >> 8);
  }
}

}  // namespace quorix::audio
