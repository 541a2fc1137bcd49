// The microphone WAV dump: header and size patching, a format change starting a new file, the
// file's mode and exclusive creation, an unwritable directory, and the result read back by
// Debian's sox tools.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "server/src/audin/wav_dump.hpp"
#include "tests/audio/log_capture.hpp"

namespace quorix::audin::wav_dump {
namespace {

namespace fs = std::filesystem;
using audio::test::LogCapture;

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/kx-wav-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

tessel::AudioFormat pcm(std::uint16_t channels, std::uint32_t rate = 44100) {
  tessel::AudioFormat f;
  f.format_tag = 1;
  f.channels = channels;
  f.samples_per_sec = rate;
  f.bits_per_sample = 16;
  return f;
}

std::vector<std::uint8_t> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::uint32_t u32(const std::vector<std::uint8_t>& b, size_t off) {
  return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (static_cast<std::uint32_t>(b[off + 3]) << 24);
}
std::uint16_t u16(const std::vector<std::uint8_t>& b, size_t off) {
  return static_cast<std::uint16_t>(b[off] | (b[off + 1] << 8));
}

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(WavDump, PatchesSizesEveryHundredPacketsAndOnFinalize) {
  TempDir dir;
  WavDumpSink sink(dir.path);
  sink.on_format(pcm(2));
  ASSERT_TRUE(sink.path());
  const fs::path path = *sink.path();
  EXPECT_EQ(path.parent_path(), dir.path);
  EXPECT_EQ(path.filename().string().rfind(fmt::format("quorix-mic-{}-", ::getpid()), 0), 0u);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A 440 Hz stereo tone in 1764-byte (10 ms) packets.
  std::vector<std::uint8_t> packet(1764);
  size_t frame = 0;
  for (int i = 0; i < 250; ++i) {
    for (size_t f = 0; f < 441; ++f, ++frame) {
      const auto v = static_cast<std::uint16_t>(
          static_cast<std::int16_t>(std::lround(12000 * std::sin(2 * M_PI * 440.0 * frame / 44100.0))));
      for (int ch = 0; ch < 2; ++ch) {
        packet[4 * f + 2 * static_cast<size_t>(ch)] = static_cast<std::uint8_t>(v);
        packet[4 * f + 2 * static_cast<size_t>(ch) + 1] = static_cast<std::uint8_t>(v >> 8);
      }
    }
    sink.on_data(packet);
    if (i == 99 || i == 199) {
      auto b = slurp(path);
      EXPECT_EQ(u32(b, 40), 1764u * static_cast<std::uint32_t>(i + 1)) << i;
      EXPECT_EQ(u32(b, 4), 1764u * static_cast<std::uint32_t>(i + 1) + 36) << i;
    }
    if (i == 150) {
      EXPECT_EQ(u32(slurp(path), 40), 176400u);  // not patched between
    }
  }
  sink.finalize();
  auto b = slurp(path);
  ASSERT_EQ(b.size(), 44u + 441000u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
  EXPECT_EQ(u32(b, 4), 441036u);
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32(b, 16), 16u);
  EXPECT_EQ(u16(b, 20), 1u);
  EXPECT_EQ(u16(b, 22), 2u);
  EXPECT_EQ(u32(b, 24), 44100u);
  EXPECT_EQ(u32(b, 28), 176400u);
  EXPECT_EQ(u16(b, 32), 4u);
  EXPECT_EQ(u16(b, 34), 16u);
  EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
  EXPECT_EQ(u32(b, 40), 441000u);
  // Debian's sox reads it back: 2.5 s, stereo 16-bit 44.1 kHz, and the tone's level.
  if (run("command -v soxi").empty()) GTEST_SKIP() << "sox not installed";
  EXPECT_EQ(run("soxi -c " + path.string()), "2");
  EXPECT_EQ(run("soxi -r " + path.string()), "44100");
  EXPECT_EQ(run("soxi -b " + path.string()), "16");
  EXPECT_EQ(run("soxi -s " + path.string()), "110250");
  const std::string stat = run("sox " + path.string() + " -n stat 2>&1 | grep 'RMS     amplitude'");
  double rms = 0;
  ASSERT_EQ(std::sscanf(stat.c_str(), "RMS amplitude: %lf", &rms), 1) << stat;
  EXPECT_NEAR(rms, 12000.0 / 32768.0 / std::sqrt(2.0), 0.005);
  const std::string freq = run("sox " + path.string() + " -n remix 1 stat 2>&1 | grep 'Rough   frequency'");
  int hz = 0;
  ASSERT_EQ(std::sscanf(freq.c_str(), "Rough frequency: %d", &hz), 1) << freq;
  EXPECT_NEAR(hz, 440, 5);
}

TEST(WavDump, FormatChangeStartsANewFile) {
  TempDir dir;
  LogCapture logs;
  WavDumpSink sink(dir.path);
  sink.on_format(pcm(2));
  const fs::path first = *sink.path();
  for (int i = 0; i < 50; ++i) sink.on_data(std::vector<std::uint8_t>(1764, 1));
  sink.on_format(pcm(1));
  ASSERT_NE(*sink.path(), first);
  EXPECT_EQ(sink.packets(), 0u);
  EXPECT_EQ(sink.data_bytes(), 0u);
  auto a = slurp(first);
  EXPECT_EQ(u32(a, 40), 50u * 1764u);
  EXPECT_EQ(u32(a, 4), 50u * 1764u + 36);
  EXPECT_EQ(logs.count(fmt::format("MS-RDPEAI mic dump: finalized WAV bytes=88200 path={}", first.string())), 1u);
  sink.finalize();
  auto b = slurp(*sink.path());
  // Mono: block align 2, byte rate 88200.
  EXPECT_EQ(u16(b, 22), 1u);
  EXPECT_EQ(u16(b, 32), 2u);
  EXPECT_EQ(u32(b, 28), 88200u);
  EXPECT_EQ(u32(b, 40), 0u);
}

TEST(WavDump, UnwritableDirectoryLeavesNoFile) {
  LogCapture logs;
  WavDumpSink sink(fs::path("/nonexistent-dir-for-kx"));
  sink.on_format(pcm(2));
  EXPECT_EQ(logs.count("MS-RDPEAI mic dump: could not create WAV"), 1u);
  sink.on_data(std::vector<std::uint8_t>(100, 1));
  EXPECT_EQ(sink.packets(), 0u);
}

}  // namespace
}  // namespace quorix::audin::wav_dump
