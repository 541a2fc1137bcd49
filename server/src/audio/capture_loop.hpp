// The system-audio capture loop of one sound session: captures the display's sound (48 kHz
// float), resamples it to 44.1 kHz 16-bit stereo, keeps it as PCM or encodes it as AAC, and
// puts every result as one wave into the session's wave channel without ever waiting on the
// engine. It restarts streams that fail or end with a growing back-off, rebuilds the stream on
// the A/V resync hotkey, drops the sound while the client keeps its display suspended, and ends
// when a newer session supersedes it (the process-wide generation counter moves on), when its
// backend stops it, or when the wave channel closes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>

#include "common/base/result.hpp"
#include "server/platform/aac_converter.hpp"
#include "server/platform/audio_capture.hpp"
#include "server/rdp/server/server_event.hpp"

namespace quorix::audio {

// The factory's wave-sender slot, shared with every backend and capture loop.
struct WaveSenderSlot {
  std::mutex mu;
  std::optional<tessel::WaveSender> sender;
};

struct CaptureParams {
  std::optional<std::uint32_t> target_display_id;
  std::shared_ptr<WaveSenderSlot> audio_sender;
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
  std::uint64_t my_gen = 0;
  std::shared_ptr<std::atomic<bool>> display_suppressed;  // may be null
  std::uint32_t aac_bitrate = 128000;
  bool mute_on_minimize = true;
  bool use_aac = false;
  // The A/V resync hotkey's audio flag, held for the life of the loop; may be null.
  std::shared_ptr<std::atomic<bool>> resync_requested;
};

// What the loop runs on; the clock and the sleep are replaceable so tests of the back-off and
// the mute gate run at once.
struct CaptureEnv {
  platform::AudioCapture* capture = nullptr;
  std::atomic<bool>* resync_requested = nullptr;  // the A/V resync hotkey's flag; may be null
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  std::function<platform::AacConverterResult()> make_converter = [] { return platform::create_aac_converter(); };
};

// 250 ms doubling per consecutive failure, at most 5000 ms (attempt counts from 1).
std::uint32_t backoff_ms(std::uint32_t attempt);

// The loop itself: success when superseded, stopped or the wave channel closed.
base::Result<void> capture_loop(const CaptureParams& params, CaptureEnv& env);
// Runs the loop and logs how it failed.
void run_capture(const CaptureParams& params, CaptureEnv& env);

// The generation counter's two moves: a start takes the next value and owns it; a stop moves
// the counter on only while it still holds the stopping loop's value.
std::uint64_t begin_generation(std::atomic<std::uint64_t>& generation);
void end_generation(std::atomic<std::uint64_t>& generation, std::uint64_t my_gen);

// Starts a detached capture thread "quorix-audio-<my_gen>" that owns `capture`.
base::Result<void> spawn_capture_thread(CaptureParams params, std::unique_ptr<platform::AudioCapture> capture,
                                        std::atomic<bool>* resync_requested);

}  // namespace quorix::audio
