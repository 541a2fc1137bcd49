// AudioCapture: the system-audio capture the sound loop binds to one display: the list of
// capturable displays, the main display, and streams that deliver sample buffers of 32-bit
// float audio (asked for at 48 kHz stereo) until they end.
// `sim` produces a known tone with scripted failures; `linux` records a PulseAudio monitor source.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/result.hpp"

namespace quorix::platform {

// One buffer of a sample: `channels` interleaved float channels.
struct AudioBuffer {
  std::uint32_t channels = 0;
  std::vector<float> samples;
};

// One delivered sample buffer. A format description may be missing; a media type other than
// sound reports no rate or channel count.
struct AudioSampleBuffer {
  bool has_format = true;
  bool is_sound = true;
  double rate = 48000;
  std::uint32_t channels = 2;
  std::vector<AudioBuffer> buffers;  // one interleaved buffer, or one per channel (planar)
};

struct AudioStreamConfig {
  std::uint32_t sample_rate = 48000;
  std::uint32_t channels = 2;
};

class AudioStream {
 public:
  virtual ~AudioStream() = default;
  // Waits for the next sample buffer; nothing once the stream has ended.
  virtual std::optional<AudioSampleBuffer> next_sample() = 0;
  // Stops capturing (a later next_sample reports the end).
  virtual void stop() = 0;
};

class AudioCapture {
 public:
  virtual ~AudioCapture() = default;
  // The ids of the displays whose sound can be captured (the shareable content).
  virtual base::Result<std::vector<std::uint32_t>> displays() = 0;
  virtual std::uint32_t main_display_id() = 0;
  // A started stream bound to `display_id`.
  virtual base::Result<std::unique_ptr<AudioStream>> start_stream(std::uint32_t display_id,
                                                                  const AudioStreamConfig& config) = 0;
};

// The sim capture's script.
struct SimAudioScript {
  double tone_hz = 1000;
  float amplitude = 0.5f;
  std::uint32_t frames_per_sample = 480;  // 10 ms at 48 kHz
  double delivered_rate = 48000;          // the rate the format description reports
  bool mono = false;                      // one buffer with one channel
  bool planar = false;                    // one buffer per channel
  // 0: streams never end; else each stream ends after this many samples.
  std::uint32_t samples_per_stream = 0;
  // The first this many stream starts fail.
  std::uint32_t start_failures = 0;
  std::vector<std::uint32_t> display_ids{1};
  std::uint32_t main_display = 1;
  std::optional<std::string> content_error;  // the displays request fails with this
  bool paced = false;                         // deliver in real time rather than at once
};

// Counters the sim capture keeps (shared, so a test can read them while the loop runs).
struct SimAudioStats {
  std::atomic<std::uint32_t> display_requests{0};
  std::atomic<std::uint32_t> start_attempts{0};
  std::atomic<std::uint32_t> streams_started{0};
  std::atomic<std::uint32_t> last_display{0};
  std::atomic<std::uint64_t> frames_delivered{0};
};

std::unique_ptr<AudioCapture> make_sim_audio_capture(SimAudioScript script,
                                                     std::shared_ptr<SimAudioStats> stats = nullptr);

// Records `source` (a PulseAudio source name, "@DEFAULT_MONITOR@" for what the default sink
// plays) as 48 kHz float stereo in 10 ms buffers; display 1 is the only display.
std::unique_ptr<AudioCapture> make_pulse_audio_capture(std::string source);

// The capture for this process: QUORIX_AUDIO_CAPTURE=sim gives the sim tone, anything else
// the PulseAudio source named by QUORIX_PULSE_SOURCE (default "@DEFAULT_MONITOR@").
std::unique_ptr<AudioCapture> make_audio_capture();

}  // namespace quorix::platform
