// The sim system-audio capture: a deterministic tone whose phase runs on across streams, and
// scripted start failures, stream ends and formats.
#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>

#include "common/base/env.hpp"
#include "server/platform/audio_capture.hpp"

namespace quorix::platform {
namespace {

struct SimShared {
  SimAudioScript script;
  std::shared_ptr<SimAudioStats> stats;
  std::mutex mu;
  std::uint64_t frame = 0;  // tone position across streams
};

class SimStream final : public AudioStream {
 public:
  explicit SimStream(std::shared_ptr<SimShared> s) : s_(std::move(s)) {}

  std::optional<AudioSampleBuffer> next_sample() override {
    const auto& sc = s_->script;
    if (stopped_ || (sc.samples_per_stream && delivered_ >= sc.samples_per_stream)) return std::nullopt;
    if (sc.paced) {
      if (delivered_ == 0) next_due_ = std::chrono::steady_clock::now();
      next_due_ += std::chrono::microseconds(static_cast<std::int64_t>(1e6 * sc.frames_per_sample / 48000.0));
      std::this_thread::sleep_until(next_due_);
    }
    ++delivered_;
    AudioSampleBuffer b;
    b.rate = sc.delivered_rate;
    b.channels = sc.mono ? 1 : 2;
    std::lock_guard<std::mutex> l(s_->mu);
    const std::uint32_t n = sc.frames_per_sample;
    auto value = [&](std::uint64_t k, int ch) {
      const double t = static_cast<double>(k) / 48000.0;
      return static_cast<float>(sc.amplitude * std::sin(2 * std::numbers::pi * sc.tone_hz * t + (ch ? 0.5 : 0.0)));
    };
    if (sc.mono) {
      b.buffers.push_back({1, {}});
      for (std::uint32_t i = 0; i < n; ++i) b.buffers[0].samples.push_back(value(s_->frame + i, 0));
    } else if (sc.planar) {
      b.buffers.push_back({1, {}});
      b.buffers.push_back({1, {}});
      for (std::uint32_t i = 0; i < n; ++i) {
        b.buffers[0].samples.push_back(value(s_->frame + i, 0));
        b.buffers[1].samples.push_back(value(s_->frame + i, 1));
      }
    } else {
      b.buffers.push_back({2, {}});
      for (std::uint32_t i = 0; i < n; ++i) {
        b.buffers[0].samples.push_back(value(s_->frame + i, 0));
        b.buffers[0].samples.push_back(value(s_->frame + i, 1));
      }
    }
    s_->frame += n;
    if (s_->stats) s_->stats->frames_delivered += n;
    return b;
  }
  void stop() override { stopped_ = true; }

 private:
  std::shared_ptr<SimShared> s_;
  std::uint32_t delivered_ = 0;
  bool stopped_ = false;
  std::chrono::steady_clock::time_point next_due_;
};

class SimCapture final : public AudioCapture {
 public:
  SimCapture(SimAudioScript script, std::shared_ptr<SimAudioStats> stats) : s_(std::make_shared<SimShared>()) {
    s_->script = std::move(script);
    s_->stats = stats ? std::move(stats) : std::make_shared<SimAudioStats>();
  }
  base::Result<std::vector<std::uint32_t>> displays() override {
    std::lock_guard<std::mutex> l(s_->mu);
    ++s_->stats->display_requests;
    if (s_->script.content_error) return base::Error(*s_->script.content_error);
    return s_->script.display_ids;
  }
  std::uint32_t main_display_id() override { return s_->script.main_display; }
  base::Result<std::unique_ptr<AudioStream>> start_stream(std::uint32_t display_id, const AudioStreamConfig&) override {
    std::lock_guard<std::mutex> l(s_->mu);
    ++s_->stats->start_attempts;
    s_->stats->last_display = display_id;
    if (s_->stats->start_attempts <= s_->script.start_failures)
      return base::Error("SCStreamError { code: -3805, kind: FailedToStart }");
    ++s_->stats->streams_started;
    return std::unique_ptr<AudioStream>(std::make_unique<SimStream>(s_));
  }

 private:
  std::shared_ptr<SimShared> s_;
};

}  // namespace

std::unique_ptr<AudioCapture> make_sim_audio_capture(SimAudioScript script, std::shared_ptr<SimAudioStats> stats) {
  return std::make_unique<SimCapture>(std::move(script), std::move(stats));
}

std::unique_ptr<AudioCapture> make_audio_capture() {
  if (base::env::get("QUORIX_AUDIO_CAPTURE") == std::optional<std::string>("sim")) {
    SimAudioScript s;
    s.paced = true;
    return make_sim_audio_capture(s);
  }
  auto src = base::env::get("QUORIX_PULSE_SOURCE");
  return make_pulse_audio_capture(src && !src->empty() ? *src : "@DEFAULT_MONITOR@");
}

}  // namespace quorix::platform
