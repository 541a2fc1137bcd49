// The PulseAudio capture stand-in against a real daemon: a private pulseaudio (own HOME and
// runtime directory, a null sink at 48 kHz) plays a known tone with paplay; the capture loop
// records the sink's monitor and the waves it produces carry the tone's frequency and level,
// without gaps.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "server/src/audio/capture_loop.hpp"
#include "tests/audio/tone.hpp"

namespace quorix::audio {
namespace {

namespace fs = std::filesystem;

pid_t spawn(const std::vector<std::string>& argv, const fs::path& log) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen(log.c_str(), "w", stdout);
    std::freopen(log.c_str(), "a", stderr);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) == 0; }

class PulseDaemon {
 public:
  PulseDaemon() {
    char tmpl[] = "/tmp/kx-pulse-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "run");
    ::chmod((dir_ / "run").c_str(), 0700);
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    ::setenv("PULSE_RUNTIME_PATH", (dir_ / "run").c_str(), 1);
    server_ = "unix:" + (dir_ / "run" / "native").string();
    ::setenv("PULSE_SERVER", server_.c_str(), 1);
    pid_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                  "--log-target=stderr", "-L",
                  "module-native-protocol-unix socket=" + (dir_ / "run" / "native").string() + " auth-anonymous=1",
                  "-L", "module-null-sink sink_name=kxa rate=48000 format=float32le channels=2"},
                 dir_ / "pulse.log");
    for (int i = 0; i < 100 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~PulseDaemon() {
    stop(pid_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool ready() const { return std::system("pactl list short sinks 2>/dev/null | grep -q kxa") == 0; }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  std::string server_;
  pid_t pid_ = -1;
};

TEST(PulseCapture, MonitorOfANullSinkCarriesThePlayedTone) {
  if (!have("pulseaudio") || !have("paplay") || !have("sox")) GTEST_SKIP() << "pulseaudio, paplay or sox missing";
  PulseDaemon pulse;
  ASSERT_TRUE(pulse.ready()) << "pulseaudio did not start";
  const fs::path tone = pulse.dir() / "tone.wav";
  ASSERT_EQ(std::system(("sox -n -r 48000 -c 2 -b 16 " + tone.string() + " synth 6 sine 1000 vol 0.5").c_str()), 0);
  const pid_t player = spawn({"paplay", "-d", "kxa", tone.string()}, pulse.dir() / "paplay.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  auto [tx, rx] = runtime::bounded_channel<tessel::WaveMessage>(tessel::kWaveChannelCapacity);
  CaptureParams p;
  p.audio_sender = std::make_shared<WaveSenderSlot>();
  p.audio_sender->sender = std::move(tx);
  p.generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  p.my_gen = begin_generation(*p.generation);
  auto capture = platform::make_pulse_audio_capture("kxa.monitor");
  base::Result<void> result;
  std::thread loop([&] {
    CaptureEnv env;
    env.capture = capture.get();
    result = capture_loop(p, env);
  });
  std::vector<tessel::WaveMessage> waves;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (waves.size() < 100 && std::chrono::steady_clock::now() < deadline) {
    tessel::WaveMessage m;
    if (rx.try_recv(m) == runtime::TryRecv::Ok) waves.push_back(std::move(m));
    else std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  begin_generation(*p.generation);
  loop.join();
  stop(player);
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  ASSERT_EQ(waves.size(), 100u);  // ~2.3 s of sound
  // Waves arrive at the audio's own pace: their timestamps span about 23.3 ms each.
  const double span = waves.back().timestamp_ms - waves[10].timestamp_ms;
  EXPECT_NEAR(span / 89.0, 1029.0 / 44.1, 4.0);
  std::vector<float> left;
  for (size_t w = 20; w < waves.size(); ++w) {
    ASSERT_EQ(waves[w].data.size(), 4116u);
    std::vector<float> wl;
    for (size_t i = 0; i < waves[w].data.size(); i += 4)
      wl.push_back(static_cast<float>(static_cast<std::int16_t>(waves[w].data[i] | (waves[w].data[i + 1] << 8))) /
                   32767.f);
    // No gap: every wave holds the tone at full level.
    EXPECT_NEAR(test::rms(wl), 0.5 / std::sqrt(2.0), 0.03) << "wave " << w;
    left.insert(left.end(), wl.begin(), wl.end());
  }
  std::span<const float> steady(left.data(), 44100);
  EXPECT_NEAR(test::peak_frequency(steady, 44100, 200, 5000, 5), 1000, 5);
  EXPECT_NEAR(test::tone_amplitude(steady, 44100, 1000), 0.5, 0.03);
}

}  // namespace
}  // namespace quorix::audio
