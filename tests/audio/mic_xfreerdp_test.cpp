// The client's microphone reaches the machine: in a private PulseAudio daemon a 440 Hz sine
// plays into null sink "kxmic", whose monitor is the client's microphone; xfreerdp
// /microphone:sys:pulse captures it and sends it on the audio-input channel to the server, whose
// microphone sink is the shared-memory ring (a reader process maps it and follows the tone, in
// order, across a wrap) or the WAV dump (read back by sox).
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "server/src/audin/audin_factory.hpp"
#include "server/src/audin/shm_sink.hpp"
#include "server/src/audin/wav_dump.hpp"
#include "tests/audio/realpeer.hpp"
#include "tests/audio/tone.hpp"

namespace {

using namespace kxtest;
using namespace kxtest::sound;
namespace shm = quorix::audin::shm_sink;

constexpr double kFreq = 440;
constexpr double kRate = 44100;
// What the reader takes from the ring: 2.5 s, past the 65,536-frame wrap.
constexpr size_t kReadFrames = 110250;

struct Session {
  std::unique_ptr<PulseDaemon> pulse;
  std::unique_ptr<Xvfb> x;
  std::unique_ptr<ServerHarness> harness;
  std::shared_ptr<RecordingHandler::Log> log = std::make_shared<RecordingHandler::Log>();
  pid_t client = -1;
  ~Session() {
    stop(client);
    harness.reset();
  }
};

void start_session(Session& s, quorix::audin::MacAudinFactory::SinkMaker make_sink) {
  s.pulse = std::make_unique<PulseDaemon>(
      std::vector<std::string>{"module-null-sink sink_name=kxmic rate=44100 channels=2",
                               "module-sine sink=kxmic frequency=" + std::to_string(int(kFreq))});
  ASSERT_TRUE(s.pulse->ready()) << "pulseaudio did not start";
  ASSERT_EQ(std::system("pactl set-default-source kxmic.monitor"), 0);
  s.x = std::make_unique<Xvfb>();
  ASSERT_FALSE(s.x->display().empty()) << "Xvfb gave no display";
  s.harness = start_server(
      nullptr, std::make_unique<quorix::audin::MacAudinFactory>(std::move(make_sink)), s.log);
  ASSERT_TRUE(s.harness);
  const auto port = s.harness->port();
  ASSERT_NE(port, 0);
  s.client =
      spawn({"xfreerdp", "/log-level:ERROR", "/v:127.0.0.1:" + std::to_string(port), "/u:kxtest",
             "/p:correct horse", "/cert:ignore", "-auto-reconnect", "/microphone:sys:pulse"},
            s.pulse->dir() / "xfreerdp.out", s.pulse->dir() / "xfreerdp.err",
            {"DISPLAY=" + s.x->display(), "PULSE_SOURCE=kxmic.monitor"});
}

// Phase of the tone in one block (radians), from its correlation with cos and sin.
double phase_at(std::span<const float> x, size_t first_frame) {
  double re = 0, im = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double a = 2 * std::numbers::pi * kFreq * static_cast<double>(first_frame + i) / kRate;
    re += x[i] * std::cos(a);
    im += x[i] * std::sin(a);
  }
  return std::atan2(im, re);
}

// A continuous tone keeps one phase against the frame count; a lost, repeated or reordered
// stretch shifts it. Counts the 10 ms blocks whose phase is off by more than 0.3 rad.
int phase_jumps(std::span<const float> left) {
  const double ref = phase_at(left.first(441), 0);
  int jumps = 0;
  for (size_t b = 441; b + 441 <= left.size(); b += 441) {
    double d = phase_at(left.subspan(b, 441), b) - ref;
    d = std::remainder(d, 2 * std::numbers::pi);
    if (std::fabs(d) > 0.3) ++jumps;
  }
  return jumps;
}

TEST(MicRealPeer, XfreerdpMicrophoneToneReachesTheRingReader) {
  if (!have("pulseaudio") || !have("Xvfb") || !have("xfreerdp"))
    GTEST_SKIP() << "pulseaudio, Xvfb or xfreerdp missing";
  const std::string name = "/kx_mic_e2e_" + std::to_string(::getpid());
  CaptureSink logs;
  Session s;
  start_session(s, [name] { return std::make_unique<shm::ShmRingSink>(name); });
  ASSERT_TRUE(logs.wait_for("MS-RDPEAI receiving microphone audio from the client", 30s));
  // The reader joins a running stream, as the virtual microphone does.
  std::this_thread::sleep_for(1s);

  // The reader: another process that maps the ring read-only and copies the left channel of
  // every frame from the current write position on, failing if the writer laps it.
  auto* out =
      static_cast<float*>(::mmap(nullptr, kReadFrames * sizeof(float), PROT_READ | PROT_WRITE,
                                 MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(out, MAP_FAILED);
  std::fflush(nullptr);
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0) ::_exit(2);
    auto* b = static_cast<const std::uint8_t*>(
        ::mmap(nullptr, shm::kRingBytes, PROT_READ, MAP_SHARED, fd, 0));
    if (b == MAP_FAILED) ::_exit(3);
    auto magic = std::atomic_ref<const std::uint32_t>(*reinterpret_cast<const std::uint32_t*>(b));
    auto pos = std::atomic_ref<const std::uint64_t>(
        *reinterpret_cast<const std::uint64_t*>(b + shm::kOffWritePos));
    if (magic.load(std::memory_order_acquire) != shm::kMagic) ::_exit(4);
    std::uint64_t next = pos.load(std::memory_order_acquire);
    const std::uint64_t first = next;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (next - first < kReadFrames) {
      if (std::chrono::steady_clock::now() > deadline) ::_exit(5);
      const std::uint64_t p = pos.load(std::memory_order_acquire);
      if (p > next + shm::kCapacity) ::_exit(6);
      for (; next < p && next - first < kReadFrames; ++next)
        std::memcpy(&out[next - first], b + shm::kHeaderBytes + 8 * (next % shm::kCapacity), 4);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The frames read must have crossed the end of the ring.
    ::_exit(first % shm::kCapacity + kReadFrames > shm::kCapacity ? 0 : 8);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "reader failed (5 timeout, 6 lapped, 8 no wrap)";
  std::span<const float> left(out, kReadFrames);
  const double peak = quorix::audio::test::peak_frequency(left.first(44100), kRate, 100, 2000, 2);
  const double level = quorix::audio::test::tone_amplitude(left, kRate, kFreq);
  const int jumps = phase_jumps(left);
  std::printf("ring reader: peak %.1f Hz, level %.4f, phase jumps %d\n", peak, level, jumps);
  EXPECT_NEAR(peak, kFreq, 2);
  EXPECT_GT(level, 0.1);
  EXPECT_EQ(jumps, 0) << "the tone is not continuous in the ring";
  ::munmap(out, kReadFrames * sizeof(float));
}

TEST(MicRealPeer, XfreerdpMicrophoneToneInTheWavDump) {
  if (!have("pulseaudio") || !have("Xvfb") || !have("xfreerdp") || !have("soxi"))
    GTEST_SKIP() << "pulseaudio, Xvfb, xfreerdp or sox missing";
  char tmpl[] = "/tmp/kx-micdump-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  CaptureSink logs;
  {
    Session s;
    start_session(s, [dir] { return std::make_unique<quorix::audin::wav_dump::WavDumpSink>(dir); });
    ASSERT_TRUE(logs.wait_for("MS-RDPEAI receiving microphone audio from the client", 30s));
    std::this_thread::sleep_for(3s);
    stop(s.client);
    s.client = -1;
    // The connection ends, its channel and sink go, and the file gets its final sizes.
    EXPECT_TRUE(s.log->wait_prefix("disconnect ", 10s));
  }
  // xfreerdp confirms the opened format with a Format Change, and every format (re)negotiation
  // starts a new file: the first holds at most a few packets, the last the stream.
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  ASSERT_GE(files.size(), 1u);
  ASSERT_LE(files.size(), 2u);
  std::sort(files.begin(), files.end(), [](const fs::path& x, const fs::path& y) {
    return fs::file_size(x) < fs::file_size(y);
  });
  for (const auto& f : files)
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  const auto wav = files.back();
  auto soxi = [&](const char* opt) {
    std::string cmd = std::string("soxi ") + opt + " " + wav.string() + " 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
    char buf[128] = {};
    if (!p || !std::fgets(buf, sizeof buf, p.get())) return std::string();
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  };
  EXPECT_EQ(soxi("-r"), "44100");
  EXPECT_EQ(soxi("-b"), "16");
  const std::string channels = soxi("-c");
  EXPECT_TRUE(channels == "1" || channels == "2") << channels;
  // The header's data size covers every byte after it.
  const auto samples = std::stoull(soxi("-s"));
  EXPECT_EQ(44 + samples * 2 * std::stoull(channels), fs::file_size(wav));
  EXPECT_GE(samples, 3u * 44100);
  // sox decodes the file; its left channel carries the tone without a jump.
  const fs::path raw = dir / "left.raw";
  ASSERT_EQ(
      std::system(
          ("sox " + wav.string() + " -t raw -e signed -b 16 " + raw.string() + " remix 1").c_str()),
      0);
  auto left = read_s16_channel(raw, 1, 0);
  ASSERT_GE(left.size(), 3u * 44100);
  std::span<const float> steady(left.data() + 44100, 2 * 44100);
  const double peak = quorix::audio::test::peak_frequency(steady.first(44100), kRate, 100, 2000, 2);
  const int jumps = phase_jumps(steady);
  std::printf("wav dump: %zu files, %s samples, peak %.1f Hz, phase jumps %d\n", files.size(),
              soxi("-s").c_str(), peak, jumps);
  EXPECT_NEAR(peak, kFreq, 2);
  EXPECT_EQ(jumps, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
