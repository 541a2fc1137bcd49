// The microphone shared-memory ring: layout, conversion, wrap, format warnings, creation
// failures, teardown against a newer owner, and readers (a thread on the writer's mapping, run
// under ThreadSanitizer, and another process mapping the object read-only) following a tone in
// order across wraps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "server/src/audin/mic_sink.hpp"
#include "server/src/audin/shm_sink.hpp"
#include "server/src/audin/wav_dump.hpp"
#include "tests/audio/log_capture.hpp"

namespace quorix::audin::shm_sink {
namespace {

using audio::test::LogCapture;

std::string unique_name() {
  static int n = 0;
  return fmt::format("/quorix_mic_ring_t{}_{}", ::getpid(), n++);
}

tessel::AudioFormat fmt16(std::uint16_t channels, std::uint32_t rate = 44100, std::uint16_t bits = 16) {
  tessel::AudioFormat f;
  f.format_tag = 1;
  f.channels = channels;
  f.samples_per_sec = rate;
  f.bits_per_sample = bits;
  f.block_align = static_cast<std::uint16_t>(channels * bits / 8);
  f.avg_bytes_per_sec = rate * f.block_align;
  return f;
}

// A second, writable mapping of a ring object, as a test's window on it.
struct Peek {
  explicit Peek(const std::string& name) {
    fd = ::shm_open(name.c_str(), O_RDWR, 0);
    if (fd >= 0) base = static_cast<std::uint8_t*>(::mmap(nullptr, kRingBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  }
  ~Peek() {
    if (base && base != MAP_FAILED) ::munmap(base, kRingBytes);
    if (fd >= 0) ::close(fd);
  }
  std::uint32_t u32(size_t off) const {
    std::uint32_t v;
    std::memcpy(&v, base + off, 4);
    return v;
  }
  std::uint64_t u64(size_t off) const {
    std::uint64_t v;
    std::memcpy(&v, base + off, 8);
    return v;
  }
  float sample(size_t slot, int ch) const {
    float v;
    std::memcpy(&v, base + kHeaderBytes + 8 * slot + 4 * static_cast<size_t>(ch), 4);
    return v;
  }
  int fd = -1;
  std::uint8_t* base = nullptr;
};

std::vector<std::uint8_t> s16(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int x : v) {
    const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(x));
    out.push_back(static_cast<std::uint8_t>(u));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

bool exists(const std::string& name) {
  const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST(MicRing, CreatesTheLayoutOnFirstFormat) {
  LogCapture logs;
  const auto name = unique_name();
  {
    ShmRingSink sink(name);
    EXPECT_FALSE(sink.has_ring());
    sink.on_format(fmt16(2));
    ASSERT_TRUE(sink.has_ring());
    Peek p(name);
    ASSERT_NE(p.base, nullptr);
    struct stat st {};
    ASSERT_EQ(::fstat(p.fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(static_cast<size_t>(st.st_size), 524328u);
    const std::uint8_t magic_bytes[4] = {0x4D, 0x52, 0x5A, 0x51};
    EXPECT_EQ(std::memcmp(p.base, magic_bytes, 4), 0);
    EXPECT_EQ(p.u32(4), 2u);
    EXPECT_EQ(p.u32(8), 44100u);
    EXPECT_EQ(p.u32(12), 2u);
    EXPECT_EQ(p.u32(16), 65536u);
    EXPECT_EQ(p.u32(20), 0u);
    EXPECT_EQ(p.u64(24), 0u);
    EXPECT_NE(p.u64(32), 0u);
    EXPECT_EQ(p.u64(32), sink.token());
    EXPECT_EQ(logs.count("mic feed: shared ring created (Float32 stereo 44100 Hz, 65536 frames) mode=644"), 1u);
    EXPECT_EQ(logs.count("mic feed: negotiated capture format channels=2 rate=44100 bits=16 feeding=true"), 1u);
  }
  EXPECT_FALSE(exists(name));
  EXPECT_EQ(logs.count("mic feed: shared ring wiped and released"), 1u);
}

struct DataCase {
  const char* what;
  std::uint16_t channels;
  std::vector<std::uint8_t> pcm;
  std::uint64_t frames;                           // write-position growth
  std::vector<std::pair<float, float>> expect;  // first frames written
};

TEST(MicRing, DataTable) {
  std::vector<std::uint8_t> mono882(882);
  for (size_t i = 0; i < 441; ++i) {
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(i * 10 - 2000));
    mono882[2 * i] = static_cast<std::uint8_t>(v);
    mono882[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  // One stereo frame and 3 trailing bytes.
  auto seven = s16({100, -100});
  seven.insert(seven.end(), {1, 2, 3});
  const DataCase cases[] = {
      {"mono 441 frames", 1, mono882, 441, {{-2000 / 32768.f, -2000 / 32768.f}, {-1990 / 32768.f, -1990 / 32768.f}}},
      {"stereo 7 bytes", 2, seven, 1, {{100 / 32768.f, -100 / 32768.f}}},
      {"stereo 3 bytes", 2, {1, 2, 3}, 0, {}},
      {"extremes", 2, s16({-32768, 0, 32767, 0}), 2, {{-1.0f, 0.0f}, {0.999969482421875f, 0.0f}}},
      {"three channels", 3, s16({1000, 2000, 3000, 4000, 5000, 6000}), 2,
       {{1000 / 32768.f, 2000 / 32768.f}, {4000 / 32768.f, 5000 / 32768.f}}},
  };
  for (const auto& c : cases) {
    const auto name = unique_name();
    ShmRingSink sink(name);
    sink.on_format(fmt16(c.channels));
    Peek p(name);
    sink.on_data(c.pcm);
    EXPECT_EQ(p.u64(24), c.frames) << c.what;
    for (size_t i = 0; i < c.expect.size(); ++i) {
      EXPECT_EQ(p.sample(i, 0), c.expect[i].first) << c.what << " frame " << i;
      EXPECT_EQ(p.sample(i, 1), c.expect[i].second) << c.what << " frame " << i;
    }
  }
}

TEST(MicRing, WrapsAtCapacity) {
  const auto name = unique_name();
  ShmRingSink sink(name);
  sink.on_format(fmt16(2));
  Peek p(name);
  const std::uint64_t pos = 65535;
  std::memcpy(p.base + 24, &pos, 8);
  sink.on_data(s16({1000, -1000, 2000, -2000}));
  EXPECT_EQ(p.u64(24), 65537u);
  EXPECT_EQ(p.sample(65535, 0), 1000 / 32768.f);
  EXPECT_EQ(p.sample(0, 0), 2000 / 32768.f);
  EXPECT_EQ(p.sample(0, 1), -2000 / 32768.f);
}

TEST(MicRing, OnlySixteenBitAndRateWarning) {
  LogCapture logs;
  const auto name = unique_name();
  ShmRingSink sink(name);
  sink.on_format(fmt16(2, 44100, 24));
  Peek p(name);
  sink.on_data(std::vector<std::uint8_t>(600, 1));
  sink.on_data(std::vector<std::uint8_t>(600, 1));
  EXPECT_EQ(logs.count("mic feed: only 16-bit PCM is handled — dropping bits=24"), 1u);
  EXPECT_EQ(p.u64(24), 0u);
  sink.on_format(fmt16(2, 48000, 16));
  EXPECT_EQ(logs.count("client rate != device rate"), 1u);
  EXPECT_EQ(logs.count("src_rate=48000 ring_rate=44100"), 1u);
  sink.on_data(s16({1, 2}));
  EXPECT_EQ(p.u64(24), 1u);
  sink.on_format(fmt16(2, 44100, 24));
  sink.on_data(s16({1, 2}));
  EXPECT_EQ(logs.count("only 16-bit PCM"), 2u);  // the flag was cleared by the new format
}

TEST(MicRing, UmaskThatClosesTheRingFailsTheModeCheck) {
  LogCapture logs;
  const auto name = unique_name();
  const mode_t old = ::umask(077);
  {
    ShmRingSink sink(name);
    sink.on_format(fmt16(1));
    EXPECT_FALSE(sink.has_ring());
    sink.on_data(s16({1, 2, 3}));
  }
  ::umask(old);
  EXPECT_EQ(logs.count("mic feed: the new shared ring has an unexpected owner or mode — not feeding the mic"), 1u);
  EXPECT_EQ(logs.count("mode=600"), 1u);
  EXPECT_FALSE(exists(name));
  // With the umask back, the next format creates the ring.
  ShmRingSink again(name);
  again.on_format(fmt16(1));
  EXPECT_TRUE(again.has_ring());
}

TEST(MicRing, TeardownLeavesANewerOwnersRingAlone) {
  const auto name = unique_name();
  auto older = std::make_unique<ShmRingSink>(name);
  older->on_format(fmt16(2));
  older->on_data(s16({5, 5}));
  ShmRingSink newer(name);
  newer.on_format(fmt16(2));
  newer.on_data(s16({9000, 9000, 9000, 9000}));
  ASSERT_NE(older->token(), newer.token());
  older.reset();
  ASSERT_TRUE(exists(name));
  Peek p(name);
  EXPECT_EQ(p.u32(0), kMagic);
  EXPECT_EQ(p.u64(32), newer.token());
  EXPECT_EQ(p.sample(1, 0), 9000 / 32768.f);
}

TEST(MicRing, SinkChoiceFollowsTheDumpKnob) {
  struct Case {
    const char* value;
    bool wav;
  };
  const Case cases[] = {{"1", true}, {"true", true}, {"0", false}, {"yes", false}, {"TRUE", false}, {" 1", false},
                        {nullptr, false}};
  for (const auto& c : cases) {
    if (c.value) ::setenv("QUORIX_MIC_DUMP", c.value, 1);
    else ::unsetenv("QUORIX_MIC_DUMP");
    auto sink = make_mic_sink();
    EXPECT_EQ(dynamic_cast<wav_dump::WavDumpSink*>(sink.get()) != nullptr, c.wav) << (c.value ? c.value : "unset");
    EXPECT_EQ(dynamic_cast<ShmRingSink*>(sink.get()) != nullptr, !c.wav);
  }
  ::unsetenv("QUORIX_MIC_DUMP");
}

// The 16-bit value of frame k of the test signal: a 441 Hz tone whose left and right differ,
// so order and channel mix-ups show.
std::int16_t tone_at(std::uint64_t k, int ch) {
  return static_cast<std::int16_t>(std::lround(16000 * std::sin(2 * M_PI * 441.0 * static_cast<double>(k) / 44100.0 + ch)));
}

std::vector<std::uint8_t> tone_packet(std::uint64_t start, size_t frames) {
  std::vector<std::uint8_t> out(frames * 4);
  for (size_t i = 0; i < frames; ++i) {
    for (int ch = 0; ch < 2; ++ch) {
      const auto v = static_cast<std::uint16_t>(tone_at(start + i, ch));
      out[4 * i + 2 * static_cast<size_t>(ch)] = static_cast<std::uint8_t>(v);
      out[4 * i + 2 * static_cast<size_t>(ch) + 1] = static_cast<std::uint8_t>(v >> 8);
    }
  }
  return out;
}

// A reader on the writer's own mapping, acquire-loading the position and reading only frames
// below it; the writer stays within half a ring of the reader (test pacing), so every read is
// of a published frame. ThreadSanitizer checks the publication order.
TEST(MicRing, ConcurrentReaderSeesPublishedFramesInOrder) {
  const auto name = unique_name();
  ShmRingSink sink(name);
  sink.on_format(fmt16(2));
  const std::uint8_t* base = sink.mapping();
  ASSERT_NE(base, nullptr);
  constexpr std::uint64_t kTotal = 3 * 65536 + 1234;
  std::atomic<std::uint64_t> read_upto{0};
  std::atomic<bool> bad{false};
  std::thread reader([&] {
    std::uint64_t next = 0;
    auto pos_ref = std::atomic_ref<const std::uint64_t>(*reinterpret_cast<const std::uint64_t*>(base + kOffWritePos));
    while (next < kTotal) {
      const std::uint64_t pos = pos_ref.load(std::memory_order_acquire);
      for (; next < pos; ++next) {
        const auto* f = reinterpret_cast<const float*>(base + kHeaderBytes + 8 * (next % kCapacity));
        if (f[0] != tone_at(next, 0) / 32768.f || f[1] != tone_at(next, 1) / 32768.f) bad = true;
      }
      read_upto.store(next, std::memory_order_release);
      std::this_thread::yield();
    }
  });
  std::uint64_t written = 0;
  while (written < kTotal) {
    const size_t n = static_cast<size_t>(std::min<std::uint64_t>(441, kTotal - written));
    while (written + n > read_upto.load(std::memory_order_acquire) + kCapacity / 2) std::this_thread::yield();
    sink.on_data(tone_packet(written, n));
    written += n;
  }
  reader.join();
  EXPECT_FALSE(bad.load());
}

// Another process maps the object read-only, waits for the magic and follows the tone across
// several wraps while this process writes 10 ms packets.
TEST(MicRing, ReaderProcessFollowsTheToneAcrossWraps) {
  const auto name = unique_name();
  ShmRingSink sink(name);
  sink.on_format(fmt16(2));
  constexpr std::uint64_t kTotal = 2 * 65536 + 4410;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0) ::_exit(2);
    auto* b = static_cast<const std::uint8_t*>(::mmap(nullptr, kRingBytes, PROT_READ, MAP_SHARED, fd, 0));
    if (b == MAP_FAILED) ::_exit(3);
    auto magic = std::atomic_ref<const std::uint32_t>(*reinterpret_cast<const std::uint32_t*>(b));
    auto pos = std::atomic_ref<const std::uint64_t>(*reinterpret_cast<const std::uint64_t*>(b + kOffWritePos));
    if (magic.load(std::memory_order_acquire) != kMagic) ::_exit(4);
    std::uint64_t next = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (next < kTotal) {
      if (std::chrono::steady_clock::now() > deadline) ::_exit(5);
      const std::uint64_t p = pos.load(std::memory_order_acquire);
      if (p > next + kCapacity) ::_exit(6);  // lapped: frames lost
      for (; next < p; ++next) {
        float f[2];
        std::memcpy(f, b + kHeaderBytes + 8 * (next % kCapacity), 8);
        if (f[0] != tone_at(next, 0) / 32768.f || f[1] != tone_at(next, 1) / 32768.f) ::_exit(7);
      }
    }
    ::_exit(0);
  }
  std::uint64_t written = 0;
  while (written < kTotal) {
    sink.on_data(tone_packet(written, 441));
    written += 441;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quorix::audin::shm_sink
