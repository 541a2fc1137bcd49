// The machine's sound reaches a real client: a private PulseAudio daemon plays a 1 kHz sine
// into null sink "kxa"; the server's capture stand-in records kxa's monitor and streams it on
// the sound channel; xfreerdp plays it through PulseAudio into null sink "kxb", whose monitor
// parec records. The recording must carry the tone, at its level, without a gap over 10 s, in
// PCM and in AAC.
#include <cmath>

#include "server/platform/audio_capture.hpp"
#include "server/src/audio/sound.hpp"
#include "tests/audio/realpeer.hpp"
#include "tests/audio/tone.hpp"

namespace {

using namespace kxtest;
using namespace kxtest::sound;
namespace qa = quorix::audio;

struct Outcome {
  std::vector<std::string> client_tags;  // the format tags xfreerdp offered
  std::string negotiated;
  std::vector<float> left;  // what kxb played, left channel, 44.1 kHz
};

void run_session(bool enable_aac, Outcome& o) {
  PulseDaemon pulse({"module-null-sink sink_name=kxa rate=48000 format=float32le channels=2",
                     "module-null-sink sink_name=kxb rate=44100 format=s16le channels=2",
                     "module-sine sink=kxa frequency=1000"});
  ASSERT_TRUE(pulse.ready()) << "pulseaudio did not start";
  ASSERT_EQ(std::system("pactl set-default-sink kxb"), 0);
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb gave no display";

  CaptureSink logs;
  qa::SoundSettings settings;
  settings.enable_aac = enable_aac;
  settings.display_suppressed = std::make_shared<std::atomic<bool>>(false);
  qa::SoundHooks hooks;
  hooks.macos_13_or_later = [] { return true; };
  hooks.make_capture = [] { return quorix::platform::make_pulse_audio_capture("kxa.monitor"); };
  auto log = std::make_shared<RecordingHandler::Log>();
  auto harness = start_server(std::make_unique<qa::MacSoundFactory>(settings, hooks), nullptr, log);
  ASSERT_TRUE(harness);
  const auto port = harness->port();
  ASSERT_NE(port, 0);

  const fs::path rec = pulse.dir() / "kxb.raw";
  const pid_t recorder = spawn({"parec", "-d", "kxb.monitor", "--rate=44100", "--channels=2",
                                "--format=s16le", "--latency-msec=20"},
                               rec);
  const pid_t client =
      spawn({"xfreerdp", "/log-level:ERROR", "/v:127.0.0.1:" + std::to_string(port), "/u:kxtest",
             "/p:correct horse", "/cert:ignore", "-auto-reconnect", "/sound:sys:pulse"},
            pulse.dir() / "xfreerdp.out", pulse.dir() / "xfreerdp.err",
            {"DISPLAY=" + x.display(), "PULSE_SINK=kxb"});
  EXPECT_TRUE(logs.wait_for("sound format negotiated", 30s));
  // Sound until the recording holds 11 s after its first sound (the first second settles the
  // client's buffer, the next ten are measured), however long the client takes to start
  // playing on a loaded machine; 40 s after the negotiation at the most.
  const auto until = std::chrono::steady_clock::now() + 40s;
  std::this_thread::sleep_for(11s);
  while (std::chrono::steady_clock::now() < until) {
    const auto heard = read_s16_channel(rec, 2, 0);
    size_t first = 0;
    while (first < heard.size() && std::fabs(heard[first]) < 0.05f) ++first;
    if (first < heard.size() && heard.size() >= first + 11 * 44100 + 4410) break;
    std::this_thread::sleep_for(250ms);
  }
  stop(client);
  stop(recorder, SIGINT);
  for (const auto& line : logs.lines()) {
    if (line.rfind("sound format negotiated", 0) == 0) o.negotiated = line;
  }
  o.left = read_s16_channel(rec, 2, 0);
}

// The recording's first sound onwards, checked in 10 ms windows over 10 s.
void expect_tone_without_gaps(const std::vector<float>& left, double level) {
  size_t start = 0;
  while (start < left.size() && std::fabs(left[start]) < 0.05f) ++start;
  ASSERT_LT(start, left.size()) << "the client played nothing";
  start += 44100;  // the first second settles the client's buffer
  ASSERT_GE(left.size(), start + 10 * 44100) << "under 10 s of sound after the start";
  std::span<const float> ten(left.data() + start, 10 * 44100);
  std::printf("recorded %zu frames, sound from frame %zu, peak %.1f Hz, level %.4f\n", left.size(),
              start - 44100,
              quorix::audio::test::peak_frequency(ten.first(44100), 44100, 200, 5000, 5),
              quorix::audio::test::tone_amplitude(ten, 44100, 1000));
  EXPECT_NEAR(quorix::audio::test::peak_frequency(ten.first(44100), 44100, 200, 5000, 5), 1000, 5);
  EXPECT_NEAR(quorix::audio::test::tone_amplitude(ten, 44100, 1000), level, 0.1 * level);
  int gaps = 0;
  for (size_t w = 0; w + 441 <= ten.size(); w += 441) {
    const double r = quorix::audio::test::rms(ten.subspan(w, 441));
    if (r < 0.5 * level / std::sqrt(2.0)) ++gaps;
  }
  EXPECT_EQ(gaps, 0) << "10 ms windows below half the tone's level";
}

// module-sine plays at amplitude 1/2 (its default volume of half).
double sine_level() { return 0.5; }

TEST(SoundRealPeer, XfreerdpPlaysTheCapturedTonePcm) {
  if (!have("pulseaudio") || !have("parec") || !have("Xvfb") || !have("xfreerdp"))
    GTEST_SKIP() << "pulseaudio, parec, Xvfb or xfreerdp missing";
  Outcome o;
  run_session(false, o);
  std::printf("%s\n", o.negotiated.c_str());
  EXPECT_NE(o.negotiated.find("tag=0x0001"), std::string::npos) << o.negotiated;
  expect_tone_without_gaps(o.left, sine_level());
}

}  // namespace

namespace {

// With AAC offered first, xfreerdp (2.11) takes format 0xA106 and decodes our raw AAC-LC
// access units: the tone plays at its level without a gap.
TEST(SoundRealPeer, XfreerdpPlaysTheCapturedToneAac) {
  if (!have("pulseaudio") || !have("parec") || !have("Xvfb") || !have("xfreerdp"))
    GTEST_SKIP() << "pulseaudio, parec, Xvfb or xfreerdp missing";
  Outcome o;
  run_session(true, o);
  std::printf("%s\n", o.negotiated.c_str());
  const bool aac = o.negotiated.find("tag=0xa106") != std::string::npos;
  EXPECT_TRUE(aac) << o.negotiated;
  expect_tone_without_gaps(o.left, sine_level());
}

}  // namespace
