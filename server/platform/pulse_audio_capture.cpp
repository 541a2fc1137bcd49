// The linux system-audio capture: a PulseAudio record stream (the simple API) on a monitor
// source, 48 kHz float stereo in 10 ms buffers. A read error (the daemon went away, the source
// was removed) ends the stream.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>

#include "server/platform/audio_capture.hpp"

namespace quorix::platform {
namespace {

class PulseStream final : public AudioStream {
 public:
  PulseStream(pa_simple* s, std::uint32_t rate, std::uint32_t channels)
      : s_(s), rate_(rate), channels_(channels), frames_(rate / 100) {}
  ~PulseStream() override {
    if (s_) pa_simple_free(s_);
  }
  std::optional<AudioSampleBuffer> next_sample() override {
    if (stopped_.load()) return std::nullopt;
    AudioSampleBuffer b;
    b.rate = rate_;
    b.channels = channels_;
    b.buffers.push_back({channels_, std::vector<float>(static_cast<size_t>(frames_) * channels_)});
    int err = 0;
    if (pa_simple_read(s_, b.buffers[0].samples.data(), b.buffers[0].samples.size() * sizeof(float), &err) < 0)
      return std::nullopt;
    return b;
  }
  void stop() override { stopped_ = true; }

 private:
  pa_simple* s_;
  std::uint32_t rate_, channels_, frames_;
  std::atomic<bool> stopped_{false};
};

class PulseCapture final : public AudioCapture {
 public:
  explicit PulseCapture(std::string source) : source_(std::move(source)) {}
  base::Result<std::vector<std::uint32_t>> displays() override { return std::vector<std::uint32_t>{1}; }
  std::uint32_t main_display_id() override { return 1; }
  base::Result<std::unique_ptr<AudioStream>> start_stream(std::uint32_t, const AudioStreamConfig& cfg) override {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = cfg.sample_rate;
    spec.channels = static_cast<std::uint8_t>(cfg.channels);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = cfg.sample_rate / 100 * cfg.channels * 4;  // 10 ms
    int err = 0;
    pa_simple* s = pa_simple_new(nullptr, "kx-rdpd", PA_STREAM_RECORD, source_.c_str(), "system audio", &spec,
                                 nullptr, &attr, &err);
    if (!s) return base::Error::msg("PulseAudio record stream on {}: {}", source_, pa_strerror(err));
    return std::unique_ptr<AudioStream>(std::make_unique<PulseStream>(s, cfg.sample_rate, cfg.channels));
  }

 private:
  std::string source_;
};

}  // namespace

std::unique_ptr<AudioCapture> make_pulse_audio_capture(std::string source) {
  return std::make_unique<PulseCapture>(std::move(source));
}

}  // namespace quorix::platform
