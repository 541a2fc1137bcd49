// The FFT resampler of the sound capture: fixed 1024-frame input chunks of 48 kHz stereo float
// become 44.1 kHz. Input is gathered into blocks of whole 160-frame units covering one chunk
// (1120 frames), each block is low-pass filtered by FFT convolution and resampled by moving its
// spectrum to a 1029-frame output grid; blocks are joined by overlap-add. A chunk therefore gives
// either nothing or exactly one block of output.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/base/result.hpp"
#include "server/src/audio/fft.hpp"

namespace quorix::audio {

struct ResamplerConfig {
  std::uint32_t input_rate = 48000;
  std::uint32_t output_rate = 44100;
  size_t chunk_frames = 1024;
};

class FftResampler {
 public:
  static base::Result<FftResampler> create(const ResamplerConfig& cfg);

  size_t chunk_frames() const { return chunk_; }
  size_t block_in() const { return block_in_; }
  size_t block_out() const { return block_out_; }
  // Filter delay in input frames (the centre of the anti-alias filter).
  double delay_input_frames() const { return (static_cast<double>(block_in_) - 1.0) / 2.0; }
  // The filter taps (block_in of them, summing to 1), for tests.
  const std::vector<double>& taps() const { return taps_; }

  // Takes exactly chunk_frames() frames per channel; returns the output frame count (0 or
  // block_out()); the output is valid in out_left()/out_right() until the next call.
  base::Result<size_t> process(std::span<const float> left, std::span<const float> right);
  std::span<const float> out_left() const { return {out_l_.data(), out_frames_}; }
  std::span<const float> out_right() const { return {out_r_.data(), out_frames_}; }

 private:
  FftResampler(size_t chunk, size_t block_in, size_t block_out, double cutoff);
  void run_block();

  size_t chunk_, block_in_, block_out_;
  std::vector<double> taps_;
  Fft fwd_, inv_;
  std::vector<Fft::Complex> filter_;  // filter spectrum, scaled for the inverse transform
  std::vector<Fft::Complex> time_, spec_, out_spec_, out_time_;
  std::vector<float> in_l_, in_r_;  // pending input, at most block_in + chunk frames
  size_t pending_ = 0;
  std::vector<float> overlap_l_, overlap_r_;
  std::vector<float> out_l_, out_r_;
  size_t out_frames_ = 0;
};

// Float samples to interleaved little-endian 16-bit stereo: clamp to [-1, 1], times 32767,
// round half away from zero; NaN gives 0. Writes min(left, right) frames into `out` (resized).
void to_pcm16_interleaved(std::span<const float> left, std::span<const float> right, std::vector<std::uint8_t>& out);

}  // namespace quorix::audio
