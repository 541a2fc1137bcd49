#include "server/src/audio/capture_loop.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>
#include <vector>

#include "common/base/log.hpp"
#include "server/src/aac/aac_encoder.hpp"
#include "server/src/audio/resampler.hpp"

namespace quorix::audio {
namespace {

constexpr std::string_view kTarget = "quorix::audio";
constexpr std::uint32_t kRequestedRate = 48000;
constexpr size_t kChunk = 1024;

using Clock = std::chrono::steady_clock;

// Captured samples waiting for a full chunk.
struct PendingInput {
  std::vector<float> left, right;
  PendingInput() {
    left.reserve(2048);
    right.reserve(2048);
  }
  void clear() {
    left.clear();
    right.clear();
  }
  void drop_front(size_t n) {
    left.erase(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(n));
    right.erase(right.begin(), right.begin() + static_cast<std::ptrdiff_t>(n));
  }
};

// Left and right from a sample's buffer list: interleaved, mono (to both sides) or planar.
size_t append_sample(const platform::AudioSampleBuffer& s, PendingInput& p) {
  if (s.buffers.empty()) return 0;
  const auto& b0 = s.buffers[0];
  if (s.buffers.size() >= 2) {
    const auto& b1 = s.buffers[1];
    const size_t n = std::min(b0.samples.size(), b1.samples.size());
    p.left.insert(p.left.end(), b0.samples.begin(), b0.samples.begin() + static_cast<std::ptrdiff_t>(n));
    p.right.insert(p.right.end(), b1.samples.begin(), b1.samples.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  if (b0.channels >= 2) {
    const size_t n = b0.samples.size() / b0.channels;
    for (size_t i = 0; i < n; ++i) {
      p.left.push_back(b0.samples[i * b0.channels]);
      p.right.push_back(b0.samples[i * b0.channels + 1]);
    }
    return n;
  }
  if (b0.channels == 1) {
    p.left.insert(p.left.end(), b0.samples.begin(), b0.samples.end());
    p.right.insert(p.right.end(), b0.samples.begin(), b0.samples.end());
    return b0.samples.size();
  }
  return 0;
}

struct Stats {
  std::uint64_t in_frames = 0, out_frames = 0, waves = 0, bytes = 0;
  Clock::time_point window_start;
};

enum class SendOutcome { Sent, Dropped, Closed };

class Loop {
 public:
  Loop(const CaptureParams& p, CaptureEnv& e) : p_(p), e_(e) {}

  base::Result<void> run() {
    auto displays = e_.capture->displays();
    if (!displays.ok()) return base::Error("SCShareableContent for audio: " + displays.error().message());
    const std::uint32_t main_id = e_.capture->main_display_id();
    std::optional<std::uint32_t> bound;
    if (p_.target_display_id) {
      if (std::find(displays->begin(), displays->end(), *p_.target_display_id) != displays->end()) {
        bound = *p_.target_display_id;
      } else {
        KX_WARN(kTarget, "audio: no SCK display with that id; falling back to main display",
                kv("target_id", *p_.target_display_id));
      }
    }
    if (!bound) {
      if (displays->empty()) return base::Error("no displays for audio capture");
      bound = std::find(displays->begin(), displays->end(), main_id) != displays->end() ? main_id : displays->front();
    }
    display_ = *bound;
    KX_DEBUG(kTarget, "audio: SCStream content filter bound to display", kv("bound_display_id", display_),
             kv("requested", p_.target_display_id ? fmt::format("Some({})", *p_.target_display_id) : "None"));
    auto rs = FftResampler::create({kRequestedRate, 44100, kChunk});
    if (!rs.ok()) return std::move(rs).take_error();
    resampler_.emplace(std::move(rs).value());
    in_l_.assign(kChunk, 0.f);
    in_r_.assign(kChunk, 0.f);
    if (p_.use_aac) {
      auto enc = aac::AacEncoder::create(e_.make_converter(), p_.aac_bitrate);
      if (!enc.ok()) return std::move(enc).take_error().context("init AAC encoder");
      encoder_.emplace(std::move(enc).value());
      KX_INFO(kTarget, "AAC-LC audio encoding enabled", kv("bitrate", p_.aac_bitrate));
    }
    attempt_ = 0;
    time_base_ = e_.now();
    stats_.window_start = time_base_;

    for (;;) {
      // Stream start.
      if (superseded()) {
        KX_DEBUG(kTarget, "audio capture loop superseded; exiting", kv("my_gen", p_.my_gen));
        KX_DEBUG(kTarget, "audio capture loop exiting", kv("my_gen", p_.my_gen));
        return {};
      }
      auto stream = e_.capture->start_stream(display_, {kRequestedRate, 2});
      if (!stream.ok()) {
        attempt_ = attempt_ == UINT32_MAX ? attempt_ : attempt_ + 1;
        const std::uint32_t b = backoff_ms(attempt_);
        KX_WARN(kTarget, "audio start_capture failed; retrying: " + stream.error().message(), kv("attempt", attempt_),
                kv("backoff_ms", b));
        e_.sleep(std::chrono::milliseconds(b));
        continue;
      }
      KX_DEBUG(kTarget, "audio capture started", kv("my_gen", p_.my_gen));
      first_sample_seen_ = false;
      pending_.clear();
      auto r = stream_body(**stream);
      if (!r.ok()) return std::move(r).take_error();
      if (*r) return {};  // ended for good
    }
  }

 private:
  bool superseded() const { return p_.generation->load(std::memory_order_acquire) != p_.my_gen; }

  // true: the loop ends (success); false: go back to the stream start.
  base::Result<bool> stream_body(platform::AudioStream& stream) {
    for (;;) {
      if (superseded()) {
        KX_DEBUG(kTarget, "audio capture loop superseded; exiting", kv("my_gen", p_.my_gen));
        stream.stop();
        KX_DEBUG(kTarget, "audio capture loop exiting", kv("my_gen", p_.my_gen));
        return true;
      }
      if (e_.resync_requested && e_.resync_requested->exchange(false)) {
        stream.stop();
        attempt_ = 0;
        KX_INFO(kTarget, "manual A/V resync (Ctrl+Alt+Shift+R): rebuilding audio capture stream",
                kv("my_gen", p_.my_gen));
        return false;
      }
      auto sample = stream.next_sample();
      if (!sample) {
        stream.stop();
        attempt_ = attempt_ == UINT32_MAX ? attempt_ : attempt_ + 1;
        const std::uint32_t b = backoff_ms(attempt_);
        KX_WARN(kTarget, "audio SCK stream ended; restarting capture", kv("attempt", attempt_), kv("backoff_ms", b));
        e_.sleep(std::chrono::milliseconds(b));
        return false;
      }
      auto r = handle_sample(*sample);
      if (!r.ok()) return std::move(r).take_error();
      if (*r) return true;
    }
  }

  // true: the wave channel closed.
  base::Result<bool> handle_sample(const platform::AudioSampleBuffer& s) {
    attempt_ = 0;
    if (!first_sample_seen_) {
      first_sample_seen_ = true;
      if (s.has_format) {
        const double rate = s.is_sound ? std::max(0.0, s.rate) : 0.0;
        const std::uint32_t channels = s.is_sound ? s.channels : 0;
        KX_INFO(kTarget, "SCK audio format", kv("rate", rate), kv("channels", channels));
        if (rate != 0 && std::abs(rate - kRequestedRate) > 1.0) {
          KX_WARN(kTarget,
                  "SCK audio rate differs from what we requested; the 48->44.1 resampler assumes 48 kHz input",
                  kv("delivered", rate), kv("requested", kRequestedRate));
        }
      }
    }
    stats_.in_frames += append_sample(s, pending_);
    const auto now = e_.now();
    if (now - stats_.window_start >= std::chrono::seconds(5)) log_rates(now);

    while (pending_.left.size() >= kChunk && pending_.right.size() >= kChunk) {
      if (p_.mute_on_minimize && p_.display_suppressed) {
        if (p_.display_suppressed->load()) {
          const auto t = e_.now();
          if (!suppressed_since_) suppressed_since_ = t;
          if (t - *suppressed_since_ >= std::chrono::seconds(1)) {
            pending_.drop_front(kChunk);
            continue;
          }
        } else {
          suppressed_since_.reset();
        }
      }
      std::copy_n(pending_.left.begin(), kChunk, in_l_.begin());
      std::copy_n(pending_.right.begin(), kChunk, in_r_.begin());
      auto n = resampler_->process(in_l_, in_r_);
      pending_.drop_front(kChunk);
      if (!n.ok()) return base::Error("resampler: " + n.error().message());
      stats_.out_frames += *n;
      if (*n == 0) continue;
      to_pcm16_interleaved(resampler_->out_left(), resampler_->out_right(), pcm_);
      if (!encoder_) {
        if (send_wave(base::Bytes(pcm_), std::nullopt) == SendOutcome::Closed) return true;
        continue;
      }
      auto packets = encoder_->encode(pcm_);
      if (!packets.ok()) {
        KX_WARN(kTarget, "AAC encode failed: " + packets.error().message());
        continue;
      }
      for (auto& pkt : *packets)
        if (send_wave(std::move(pkt), encoder_->packet_ms()) == SendOutcome::Closed) return true;
    }
    return false;
  }

  SendOutcome send_wave(base::Bytes data, std::optional<double> duration) {
    ++stats_.waves;
    stats_.bytes += data.size();
    const auto elapsed = e_.now() - time_base_;
    const auto ms = elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    const auto ts = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms));
    if (!wave_sender_ && p_.audio_sender) {
      std::lock_guard<std::mutex> l(p_.audio_sender->mu);
      wave_sender_ = p_.audio_sender->sender;
    }
    // Without a wave channel the wave has nowhere to go: the engine takes sound only from it.
    if (!wave_sender_) return SendOutcome::Dropped;
    switch (wave_sender_->try_send(tessel::WaveMessage{std::move(data), ts, duration})) {
      case runtime::TrySend::Ok:
        return SendOutcome::Sent;
      case runtime::TrySend::Full:
        KX_DEBUG(kTarget, "audio channel full; dropping wave (dispatch_audio behind)");
        return SendOutcome::Dropped;
      case runtime::TrySend::Closed:
        return SendOutcome::Closed;
    }
    return SendOutcome::Dropped;
  }

  void log_rates(Clock::time_point now) {
    const double t = std::chrono::duration<double>(now - stats_.window_start).count();
    const double avg_samples = stats_.waves ? static_cast<double>(stats_.out_frames) / stats_.waves : 0.0;
    KX_DEBUG(kTarget, "audio capture rates", kv("in_rate", stats_.in_frames / t), kv("in_expected", 48000.0),
             kv("out_rate", stats_.out_frames / t), kv("out_expected", 44100.0),
             kv("waves_per_sec", stats_.waves / t), kv("waves_expected", encoder_ ? 43.06640625 : 46.875),
             kv("avg_wave_samples", avg_samples), kv("avg_wave_ms", stats_.waves ? avg_samples / 44100.0 * 1000 : 0.0),
             kv("wire_kbps", stats_.bytes * 8 / t / 1000), kv("codec", encoder_ ? "aac" : "pcm"),
             kv("model_wave_ms", 21.333333333333332));
    stats_ = Stats{};
    stats_.window_start = now;
  }

  const CaptureParams& p_;
  CaptureEnv& e_;
  std::uint32_t display_ = 0;
  std::optional<FftResampler> resampler_;
  std::optional<aac::AacEncoder> encoder_;
  PendingInput pending_;
  std::vector<float> in_l_, in_r_;
  std::vector<std::uint8_t> pcm_;
  std::optional<tessel::WaveSender> wave_sender_;
  std::uint32_t attempt_ = 0;
  Clock::time_point time_base_;
  std::optional<Clock::time_point> suppressed_since_;
  bool first_sample_seen_ = false;
  Stats stats_;
};

}  // namespace

std::uint32_t backoff_ms(std::uint32_t attempt) {
  const std::uint32_t shift = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 5);
  return std::min<std::uint32_t>(250u << shift, 5000u);
}

base::Result<void> capture_loop(const CaptureParams& params, CaptureEnv& env) { return Loop(params, env).run(); }

void run_capture(const CaptureParams& params, CaptureEnv& env) {
  auto r = capture_loop(params, env);
  if (!r.ok()) KX_WARN(kTarget, "audio capture loop ended: " + r.error().message());
}

std::uint64_t begin_generation(std::atomic<std::uint64_t>& generation) {
  return generation.fetch_add(1, std::memory_order_acq_rel) + 1;
}

void end_generation(std::atomic<std::uint64_t>& generation, std::uint64_t my_gen) {
  std::uint64_t expected = my_gen;
  (void)generation.compare_exchange_strong(expected, my_gen + 1, std::memory_order_acq_rel);
}

base::Result<void> spawn_capture_thread(CaptureParams params, std::unique_ptr<platform::AudioCapture> capture,
                                        std::atomic<bool>* resync_requested) {
  try {
    std::thread([params = std::move(params), capture = std::move(capture), resync_requested]() mutable {
      // Thread names hold 15 bytes.
      const std::string name = fmt::format("quorix-audio-{}", params.my_gen).substr(0, 15);
      pthread_setname_np(pthread_self(), name.c_str());
      CaptureEnv env;
      env.capture = capture.get();
      env.resync_requested = resync_requested;
      run_capture(params, env);
    }).detach();
  } catch (const std::system_error& e) {
    return base::Error(e.what()).context("spawn audio capture thread");
  }
  return {};
}

}  // namespace quorix::audio
