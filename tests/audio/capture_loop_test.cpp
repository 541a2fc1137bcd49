// The capture loop on the sim capture with an injected clock and sleep: wave cadence and
// format, back-off, supersession, resync, the mute gate, display choice, set-up failures, a
// full or closed wave channel, AAC waves, and the generation counter's start/stop table.
#include <gtest/gtest.h>

#include <thread>

#include "server/src/audio/capture_loop.hpp"
#include "tests/audio/log_capture.hpp"
#include "tests/audio/tone.hpp"

namespace quorix::audio {
namespace {

using audio::test::LogCapture;
using platform::SimAudioScript;
using platform::SimAudioStats;
using Clock = std::chrono::steady_clock;

struct Harness {
  explicit Harness(SimAudioScript script, size_t capacity = 10000) {
    stats = std::make_shared<SimAudioStats>();
    capture = platform::make_sim_audio_capture(std::move(script), stats);
    auto [tx, rx] = runtime::bounded_channel<tessel::WaveMessage>(capacity);
    rx_.emplace(std::move(rx));
    params.audio_sender = std::make_shared<WaveSenderSlot>();
    params.audio_sender->sender = std::move(tx);
    params.generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    params.my_gen = begin_generation(*params.generation);
    params.use_aac = false;
    env.capture = capture.get();
    // Time follows the captured audio: 48,000 frames a second.
    env.now = [this] {
      return base_time + std::chrono::microseconds(
                             static_cast<std::int64_t>(static_cast<double>(stats->frames_delivered) * 1e6 / 48000.0));
    };
    env.sleep = [this](std::chrono::milliseconds d) {
      sleeps.push_back(static_cast<std::uint32_t>(d.count()));
      if (on_sleep) on_sleep(sleeps.size());
    };
  }
  // Runs the loop; every sleep beyond `max_sleeps` ends it (a newer session starts).
  base::Result<void> run(size_t max_sleeps = 1) {
    if (!on_sleep) on_sleep = [this, max_sleeps](size_t n) {
      if (n >= max_sleeps) begin_generation(*params.generation);
    };
    return capture_loop(params, env);
  }
  std::vector<tessel::WaveMessage> waves() {
    std::vector<tessel::WaveMessage> out;
    tessel::WaveMessage m;
    while (rx_->try_recv(m) == runtime::TryRecv::Ok) out.push_back(std::move(m));
    return out;
  }
  void close_channel() { rx_.reset(); }

  std::shared_ptr<SimAudioStats> stats;
  std::unique_ptr<platform::AudioCapture> capture;
  CaptureParams params;
  CaptureEnv env;
  Clock::time_point base_time = Clock::time_point() + std::chrono::hours(1);
  std::vector<std::uint32_t> sleeps;
  std::function<void(size_t)> on_sleep;

 private:
  std::optional<tessel::WaveReceiver> rx_;
};

SimAudioScript chunks(std::uint32_t samples, std::uint32_t frames = 1024) {
  SimAudioScript s;
  s.frames_per_sample = frames;
  s.samples_per_stream = samples;
  return s;
}

std::vector<float> channel_of(const std::vector<tessel::WaveMessage>& waves, int ch) {
  std::vector<float> out;
  for (const auto& w : waves)
    for (size_t i = 0; i + 3 < w.data.size(); i += 4) {
      const size_t o = i + 2 * static_cast<size_t>(ch);
      out.push_back(static_cast<float>(static_cast<std::int16_t>(w.data[o] | (w.data[o + 1] << 8))) / 32767.f);
    }
  return out;
}

TEST(CaptureLoop, PcmWaveCadenceAndTone) {
  Harness h(chunks(71));
  ASSERT_TRUE(h.run().ok());
  auto waves = h.waves();
  // The first chunk gives nothing; then 32 of every 35 give one 1029-frame wave.
  ASSERT_EQ(waves.size(), 64u);
  std::uint32_t prev = 0;
  for (const auto& w : waves) {
    EXPECT_EQ(w.data.size(), 4116u);
    EXPECT_FALSE(w.duration_ms.has_value());
    EXPECT_GE(w.timestamp_ms, prev);
    prev = w.timestamp_ms;
  }
  EXPECT_NEAR(waves.back().timestamp_ms, 71 * 1024 / 48.0, 25.0);
  auto l = channel_of(waves, 0);
  std::span<const float> steady(l.data() + 4410, 44100);
  EXPECT_NEAR(test::peak_frequency(steady, 44100, 500, 2000, 5), 1000, 5);
  EXPECT_NEAR(test::tone_amplitude(steady, 44100, 1000), 0.5, 0.01);
}

TEST(CaptureLoop, MonoIsHeardOnBothChannels) {
  auto s = chunks(20, 480);
  s.mono = true;
  Harness h(s);
  ASSERT_TRUE(h.run().ok());
  auto waves = h.waves();
  ASSERT_FALSE(waves.empty());
  // Both channels go through the resampler's real and imaginary parts: equal to 1 LSB.
  const auto l = channel_of(waves, 0), r = channel_of(waves, 1);
  ASSERT_EQ(l.size(), r.size());
  for (size_t i = 0; i < l.size(); ++i) ASSERT_NEAR(l[i], r[i], 1.01f / 32767.f) << i;
  EXPECT_GT(test::rms(l), 0.2);
}

TEST(CaptureLoop, PlanarBuffersKeepTheirChannels) {
  auto s = chunks(20, 480);
  s.planar = true;
  Harness h(s);
  ASSERT_TRUE(h.run().ok());
  auto l = channel_of(h.waves(), 0);
  ASSERT_GT(l.size(), 2000u);
  // The sim's right channel is phase-shifted: the two differ.
  Harness h2(chunks(20, 480));
  ASSERT_TRUE(h2.run().ok());
  auto w2 = h2.waves();
  EXPECT_EQ(l, channel_of(w2, 0));
  EXPECT_NE(channel_of(w2, 0), channel_of(w2, 1));
}

TEST(CaptureLoop, BackoffTableAndReset) {
  LogCapture logs;
  auto s = chunks(1);
  s.start_failures = 7;
  Harness h(s);
  ASSERT_TRUE(h.run(8).ok());
  // Seven failed starts, then one delivered sample resets the count before the stream ends.
  EXPECT_EQ(h.sleeps, (std::vector<std::uint32_t>{250, 500, 1000, 2000, 4000, 5000, 5000, 250}));
  EXPECT_EQ(logs.count("audio start_capture failed; retrying: SCStreamError"), 7u);
  EXPECT_EQ(logs.count("attempt=6 backoff_ms=5000"), 1u);
  EXPECT_EQ(logs.count("audio SCK stream ended; restarting capture attempt=1 backoff_ms=250"), 1u);
  EXPECT_EQ(logs.count("audio capture loop superseded; exiting"), 1u);
  EXPECT_EQ(h.stats->start_attempts, 8u);
}

TEST(CaptureLoop, NewSessionDuringBackoffEndsWithoutAnotherStart) {
  auto s = chunks(0);
  s.start_failures = 100;
  Harness h(s);
  ASSERT_TRUE(h.run(1).ok());
  EXPECT_EQ(h.stats->start_attempts, 1u);
  EXPECT_EQ(h.sleeps.size(), 1u);
}

TEST(CaptureLoop, ShareableContentFailureEndsAtOnce) {
  LogCapture logs;
  auto s = chunks(0);
  s.content_error = "SCError { code: -3801, kind: UserDeclined }";
  Harness h(s);
  run_capture(h.params, h.env);
  EXPECT_EQ(logs.count("WARN quorix::audio audio capture loop ended: SCShareableContent for audio: SCError { code: "
                       "-3801, kind: UserDeclined }"),
            1u);
  EXPECT_EQ(h.stats->display_requests, 1u);
  EXPECT_EQ(h.stats->start_attempts, 0u);
  EXPECT_TRUE(h.sleeps.empty());
  EXPECT_EQ(logs.count("retrying"), 0u);
}

TEST(CaptureLoop, DisplayChoiceTable) {
  struct Case {
    std::vector<std::uint32_t> ids;
    std::uint32_t main;
    std::optional<std::uint32_t> target;
    std::optional<std::uint32_t> bound;  // none: the loop ends with "no displays for audio capture"
    bool warned;
  };
  const Case cases[] = {
      {{1, 5, 9}, 1, 5, 5, false},  {{1, 5, 9}, 1, 7, 1, true},   {{1, 5, 9}, 5, std::nullopt, 5, false},
      {{4, 5}, 1, std::nullopt, 4, false}, {{}, 1, std::nullopt, std::nullopt, false}, {{}, 1, 3, std::nullopt, true},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    auto s = chunks(1);
    s.display_ids = c.ids;
    s.main_display = c.main;
    Harness h(s);
    h.params.target_display_id = c.target;
    auto r = h.run();
    if (c.bound) {
      EXPECT_TRUE(r.ok());
      EXPECT_EQ(h.stats->last_display, *c.bound);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "no displays for audio capture");
    }
    EXPECT_EQ(logs.count("audio: no SCK display with that id; falling back to main display"), c.warned ? 1u : 0u);
  }
}

TEST(CaptureLoop, ResyncRebuildsTheStreamAndKeepsTheTimeBase) {
  LogCapture logs;
  std::atomic<bool> resync{false};
  Harness h(chunks(40));
  h.env.resync_requested = &resync;
  // Raise the hotkey once some audio has gone by.
  auto now = h.env.now;
  h.env.now = [&, now] {
    if (h.stats->frames_delivered == 20 * 1024 && h.stats->streams_started == 1) resync = true;
    return now();
  };
  ASSERT_TRUE(h.run().ok());
  EXPECT_EQ(h.stats->streams_started, 2u);
  EXPECT_EQ(logs.count("manual A/V resync (Ctrl+Alt+Shift+R): rebuilding audio capture stream"), 1u);
  // The rebuild does not sleep; only the final stream end does.
  EXPECT_EQ(h.sleeps.size(), 1u);
  auto waves = h.waves();
  ASSERT_GT(waves.size(), 40u);
  EXPECT_NEAR(waves.back().timestamp_ms, 60 * 1024 / 48.0, 1.0);
}

TEST(CaptureLoop, FormatRecordAndRateWarningOncePerStream) {
  LogCapture logs;
  auto s = chunks(5, 441);
  s.delivered_rate = 44100;
  Harness h(s);
  ASSERT_TRUE(h.run(2).ok());
  EXPECT_EQ(logs.count("SCK audio format rate=44100 channels=2"), 2u);
  EXPECT_EQ(logs.count("SCK audio rate differs from what we requested; the 48->44.1 resampler assumes 48 kHz input "
                       "delivered=44100 requested=48000"),
            2u);
}

// The mute gate: with the display suppressed, about one more second of sound, then nothing.
TEST(CaptureLoop, MuteGateTable) {
  struct Case {
    bool mute_on_minimize;
    bool suppressed;
    size_t min_waves, max_waves;
  };
  // 3 s of audio = 140 chunks; one second is ~47 chunks (~43 waves).
  const Case cases[] = {{true, true, 40, 46}, {false, true, 125, 130}, {true, false, 125, 130}};
  for (const auto& c : cases) {
    Harness h(chunks(141));
    h.params.mute_on_minimize = c.mute_on_minimize;
    h.params.display_suppressed = std::make_shared<std::atomic<bool>>(c.suppressed);
    ASSERT_TRUE(h.run().ok());
    const size_t n = h.waves().size();
    EXPECT_GE(n, c.min_waves) << c.mute_on_minimize << c.suppressed;
    EXPECT_LE(n, c.max_waves) << c.mute_on_minimize << c.suppressed;
  }
}

TEST(CaptureLoop, UnsuppressingResumesSound) {
  Harness h(chunks(200));
  h.params.display_suppressed = std::make_shared<std::atomic<bool>>(true);
  auto now = h.env.now;
  h.env.now = [&, now] {
    if (h.stats->frames_delivered >= 100 * 1024) h.params.display_suppressed->store(false);
    return now();
  };
  ASSERT_TRUE(h.run().ok());
  auto waves = h.waves();
  // ~1 s before the gate closes, then sound again from chunk 100 on.
  EXPECT_GT(waves.size(), 40u + 90u);
  EXPECT_GT(waves.back().timestamp_ms, 4000u);
}

TEST(CaptureLoop, FullChannelDropsWithARecord) {
  LogCapture logs;
  Harness h(chunks(100), tessel::kWaveChannelCapacity);
  ASSERT_TRUE(h.run().ok());
  const size_t produced = 100 - 1 - (99 / 35) * 3 - 0;  // close to 91
  EXPECT_EQ(h.waves().size(), 50u);
  EXPECT_GE(logs.count("audio channel full; dropping wave (dispatch_audio behind)"), produced - 50 - 3);
}

TEST(CaptureLoop, ClosedChannelEndsTheLoopQuietly) {
  LogCapture logs;
  Harness h(chunks(0));  // a stream that never ends
  h.close_channel();
  ASSERT_TRUE(h.run().ok());
  EXPECT_TRUE(h.sleeps.empty());
  EXPECT_LE(h.stats->frames_delivered, 3u * 1024u);
  EXPECT_EQ(logs.count("WARN"), 0u);
}

TEST(CaptureLoop, AacWavesCarryTheirDuration) {
  LogCapture logs;
  Harness h(chunks(100));
  h.params.use_aac = true;
  h.params.aac_bitrate = 96000;
  ASSERT_TRUE(h.run().ok());
  EXPECT_EQ(logs.count("AAC-LC audio encoding enabled bitrate=96000"), 1u);
  auto waves = h.waves();
  // ~99 chunks of 1029 frames fed = ~90 packets, less the encoder's delay.
  EXPECT_GE(waves.size(), 85u);
  for (const auto& w : waves) {
    ASSERT_TRUE(w.duration_ms.has_value());
    EXPECT_DOUBLE_EQ(*w.duration_ms, 23.219954648526077);
    EXPECT_LE(w.data.size(), 4096u);
  }
}

TEST(CaptureLoop, AacConverterFailureEndsTheLoop) {
  Harness h(chunks(10));
  h.params.use_aac = true;
  h.env.make_converter = [] { return platform::AacConverterResult{nullptr, platform::kAacStatusUnavailable}; };
  auto r = h.run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "init AAC encoder");
  EXPECT_EQ(r.error().chain().size(), 2u);
  EXPECT_EQ(h.stats->start_attempts, 0u);
}

TEST(CaptureGeneration, StartStopTable) {
  std::atomic<std::uint64_t> g{0};
  // A stop on a backend that never started moves the counter only from 0.
  end_generation(g, 0);
  EXPECT_EQ(g.load(), 1u);
  const auto a = begin_generation(g);
  EXPECT_EQ(a, 2u);
  const auto b = begin_generation(g);  // supersedes a
  EXPECT_EQ(b, 3u);
  end_generation(g, a);  // a was superseded: nothing changes
  EXPECT_EQ(g.load(), 3u);
  end_generation(g, b);
  EXPECT_EQ(g.load(), 4u);
  end_generation(g, 0);
  EXPECT_EQ(g.load(), 4u);
  EXPECT_EQ(begin_generation(g), 5u);
}

// A real capture thread on the paced sim: waves flow; a newer start ends the older loop.
TEST(CaptureGeneration, SpawnedThreadsSupersedeEachOther) {
  auto [tx, rx] = runtime::bounded_channel<tessel::WaveMessage>(tessel::kWaveChannelCapacity);
  auto slot = std::make_shared<WaveSenderSlot>();
  slot->sender = std::move(tx);
  auto gen = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto stats1 = std::make_shared<SimAudioStats>();
  SimAudioScript s;
  s.paced = true;
  CaptureParams p;
  p.audio_sender = slot;
  p.generation = gen;
  p.my_gen = begin_generation(*gen);
  ASSERT_TRUE(spawn_capture_thread(p, platform::make_sim_audio_capture(s, stats1), nullptr).ok());
  size_t got = 0;
  tessel::WaveMessage m;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got < 8 && std::chrono::steady_clock::now() < deadline) {
    if (rx.try_recv(m) == runtime::TryRecv::Ok) ++got;
    else std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(got, 8u);
  auto stats2 = std::make_shared<SimAudioStats>();
  CaptureParams p2 = p;
  p2.my_gen = begin_generation(*gen);
  ASSERT_TRUE(spawn_capture_thread(p2, platform::make_sim_audio_capture(s, stats2), nullptr).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::uint64_t frozen = stats1->frames_delivered.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(stats1->frames_delivered, frozen);  // the first loop has ended
  EXPECT_GT(stats2->frames_delivered, 0u);
  end_generation(*gen, p2.my_gen);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::uint64_t frozen2 = stats2->frames_delivered.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(stats2->frames_delivered, frozen2);
}

}  // namespace
}  // namespace quorix::audio
