// The camera backend: Annex B splitting, and H.264 samples made with libx264 decoded into the
// virtual camera's queue (a reader sees the pictures), queue-full drops, no camera present,
// and a non-H.264 media type.
#include "server/src/camera/camera_backend.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "tests/auth_guard/capture_sink.hpp"
#include "tests/support/camera_samples.hpp"

namespace quorix::camera {
namespace {

struct SplitCase {
  std::vector<std::uint8_t> in;
  std::vector<std::vector<std::uint8_t>> units;
};

TEST(AnnexB, SplitTable) {
  const SplitCase cases[] = {
      {{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3}, {{0x67, 1, 2}, {0x68, 3}}},
      {{9, 9, 0, 0, 1, 0x65, 7}, {{0x65, 7}}},  // bytes before the first start code ignored
      {{0, 0, 1, 0, 0, 1, 0x41}, {{0x41}}},     // an empty unit skipped
      {{1, 2, 3}, {}},                          // no start code
      {{0, 0, 1}, {}},
  };
  for (const auto& c : cases) {
    auto got = split_annex_b(c.in);
    ASSERT_EQ(got.size(), c.units.size());
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(std::vector<std::uint8_t>(got[i].begin(), got[i].end()), c.units[i]);
  }
}

// Encodes `frames` pictures of a flat grey level `luma` with libx264 (Annex B, headers first).
kxtest::CameraSamples h264_samples(int w, int h, int frames, std::uint8_t luma) {
  return kxtest::h264_samples(w, h, frames, {.drain = true}, kxtest::flat_luma(luma));
}

TEST(CameraBackend, DecodedPicturesReachTheVirtualCamera) {
  auto queue = platform::register_virtual_camera("6f1b2c3d-4e5a-6b7c-8d9e-a0b1c2d3e4f0", 8);
  MacCameraBackend b;
  b.on_media_type(kFormatH264, 320, 240);
  ASSERT_TRUE(b.has_decoder());
  const auto samples = h264_samples(320, 240, 5, 200);
  ASSERT_EQ(samples.size(), 5u);
  for (const auto& s : samples) b.on_sample(s);
  EXPECT_EQ(b.samples(), 5u);
  EXPECT_EQ(b.stats().decoded, 5u);
  EXPECT_EQ(b.stats().enqueued, 5u);
  for (int i = 0; i < 5; ++i) {
    auto pic = queue->try_pop();
    ASSERT_TRUE(pic.has_value()) << i;
    EXPECT_EQ(pic->width, 320u);
    EXPECT_EQ(pic->height, 240u);
    double sum = 0;
    for (auto v : pic->luma) sum += v;
    EXPECT_NEAR(sum / static_cast<double>(pic->luma.size()), 200.0, 3.0);
  }
  EXPECT_FALSE(queue->try_pop());
}

TEST(CameraBackend, FullQueueDropsAndCounts) {
  auto queue = platform::register_virtual_camera(kVirtualCameraUid, 2);
  MacCameraBackend b;
  b.on_media_type(kFormatH264, 160, 120);
  for (const auto& s : h264_samples(160, 120, 6, 50)) b.on_sample(s);
  EXPECT_EQ(b.stats().decoded, 6u);
  EXPECT_EQ(b.stats().enqueued, 2u);
  EXPECT_EQ(b.stats().dropped_full, 4u);
  EXPECT_EQ(queue->count(), 2u);
}

TEST(CameraBackend, WithoutACameraItOnlyDecodes) {
  MacCameraBackend b;  // no camera registered under the UID any more
  b.on_media_type(kFormatH264, 160, 120);
  for (const auto& s : h264_samples(160, 120, 3, 50)) b.on_sample(s);
  EXPECT_EQ(b.stats().decoded, 3u);
  EXPECT_EQ(b.stats().enqueued, 0u);
}

// Every format but H.264 (MJPEG and the uncompressed ones) gets no decoder and no sink feed;
// its samples are counted only.
TEST(CameraBackend, NonH264IsCountedOnly) {
  auto queue = platform::register_virtual_camera(kVirtualCameraUid, 8);
  for (std::uint8_t format : {kFormatMjpg, std::uint8_t{3}, std::uint8_t{4}, std::uint8_t{7}}) {
    SCOPED_TRACE(int(format));
    MacCameraBackend b;
    b.on_media_type(format, 640, 480);
    EXPECT_FALSE(b.has_decoder());
    b.on_sample(std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF});
    b.on_sample(std::vector<std::uint8_t>{0, 0, 0, 1, 0x65, 1});
    EXPECT_EQ(b.samples(), 2u);
    EXPECT_EQ(b.stats().decoded, 0u);
    EXPECT_EQ(queue->count(), 0u);
  }
}

TEST(CameraBackend, SamplesBeforeParameterSetsDecodeNothing) {
  auto queue = platform::register_virtual_camera(kVirtualCameraUid, 8);
  MacCameraBackend b;
  b.on_media_type(kFormatH264, 160, 120);
  auto samples = h264_samples(160, 120, 2, 90);
  // Strip the parameter sets from the first sample and drop the second.
  std::vector<std::uint8_t> no_params;
  for (auto u : split_annex_b(samples[0])) {
    if ((u[0] & 0x1F) == 7 || (u[0] & 0x1F) == 8) continue;
    no_params.insert(no_params.end(), {0, 0, 0, 1});
    no_params.insert(no_params.end(), u.begin(), u.end());
  }
  b.on_sample(no_params);
  b.on_sample(std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_EQ(b.stats().decoded, 0u);
  EXPECT_EQ(queue->count(), 0u);
}

}  // namespace
}  // namespace quorix::camera

namespace quorix::camera {
namespace {

TEST(CameraDump, WritesTheStreamUpToItsCap) {
  char tmpl[] = "/tmp/kx-camdump-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  ::setenv("TMPDIR", dir.c_str(), 1);
  ::setenv("QUORIX_CAMERA_DUMP", "1", 1);
  {
    MacCameraBackend b;
    b.on_media_type(kFormatH264, 160, 120);
    ASSERT_FALSE(b.dump_path().empty());
    EXPECT_EQ(b.dump_path(),
              dir + "/quorix-camera-" + std::to_string(::getpid()) + "-160x120.h264");
    struct stat st {};
    ASSERT_EQ(::lstat(b.dump_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto samples = h264_samples(160, 120, 3, 80);
    size_t want = 0;
    for (const auto& s : samples) {
      b.on_sample(s);
      want += s.size();
    }
    EXPECT_EQ(b.stats().decoded, 3u);  // the dump does not stop decoding
    // Then 1 MiB samples without start codes until the cap closes the file.
    const std::vector<std::uint8_t> filler(1024 * 1024, 0x5A);
    for (int i = 0; i < 12; ++i) b.on_sample(filler);
    EXPECT_GE(b.dump_bytes(), kDumpCapBytes);
    EXPECT_LT(b.dump_bytes(), kDumpCapBytes + filler.size());
    ASSERT_EQ(::lstat(b.dump_path().c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), b.dump_bytes());
    EXPECT_GT(b.dump_bytes(), want);
  }
  ::unsetenv("QUORIX_CAMERA_DUMP");
  ::unsetenv("TMPDIR");
  std::filesystem::remove_all(dir);
}

// With the dump on, the progress report (at most once a second on the injected clock) writes
// one of the first three frames as a grayscale PNG each time: 4 reports, 3 files.
TEST(CameraDump, FramePngsAtMostThreeOncePerSecond) {
  char tmpl[] = "/tmp/kx-campng-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  ::setenv("TMPDIR", dir.c_str(), 1);
  ::setenv("QUORIX_CAMERA_DUMP", "1", 1);
  std::vector<std::string> paths;
  {
    auto t = std::chrono::steady_clock::time_point{};
    MacCameraBackend b;
    b.set_clock([&] { return t; });
    b.on_media_type(kFormatH264, 160, 120);
    for (const auto& smp : h264_samples(160, 120, 12, 80)) {
      b.on_sample(smp);
      t += std::chrono::milliseconds(400);
    }
    EXPECT_EQ(b.stats().decoded, 12u);
    paths = b.png_paths();
  }
  ::unsetenv("QUORIX_CAMERA_DUMP");
  ::unsetenv("TMPDIR");
  ASSERT_EQ(paths.size(), kMaxPngFrames);
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(paths[i], dir + "/quorix-camera-frame-" + std::to_string(::getpid()) + "-" +
                            std::to_string(i + 1) + ".png");
    struct stat st {};
    ASSERT_EQ(::lstat(paths[i].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    FILE* f = std::fopen(paths[i].c_str(), "rb");
    ASSERT_TRUE(f);
    std::vector<std::uint8_t> png(static_cast<size_t>(st.st_size));
    ASSERT_EQ(std::fread(png.data(), 1, png.size(), f), png.size());
    std::fclose(f);
    const std::uint8_t sig[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    ASSERT_EQ(std::memcmp(png.data(), sig, 8), 0);
    auto be32 = [&](size_t o) {
      return (std::uint32_t{png[o]} << 24) | (std::uint32_t{png[o + 1]} << 16) |
             (std::uint32_t{png[o + 2]} << 8) | png[o + 3];
    };
    EXPECT_EQ(be32(16), 160u);  // IHDR width, height, 8-bit grey
    EXPECT_EQ(be32(20), 120u);
    EXPECT_EQ(png[24], 8);
    EXPECT_EQ(png[25], 0);
    // The IDAT inflates to 120 rows of a filter byte and 160 luma bytes near the grey level.
    const size_t idat = 8 + 25;
    ASSERT_EQ(std::memcmp(png.data() + idat + 4, "IDAT", 4), 0);
    std::vector<std::uint8_t> raw(161 * 120);
    uLongf n = raw.size();
    ASSERT_EQ(uncompress(raw.data(), &n, png.data() + idat + 8, be32(idat)), Z_OK);
    ASSERT_EQ(n, raw.size());
    double sum = 0;
    for (size_t y = 0; y < 120; ++y)
      for (size_t x = 1; x <= 160; ++x) sum += raw[y * 161 + x];
    EXPECT_NEAR(sum / (160.0 * 120.0), 80.0, 3.0);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorix::camera

namespace quorix::camera {
namespace {

std::vector<std::string> messages(kx_test::CaptureSink& sink) {
  std::vector<std::string> out;
  for (auto& e : sink.take()) out.push_back(e.message);
  return out;
}
bool has(const std::vector<std::string>& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// The sink stream is found by its name, started while the backend feeds it and stopped when the
// backend goes; streams without such a name fall back to the second one; one stream is no feed.
TEST(CameraSinkFeed, TheSinkStreamIsChosenStartedAndClosed) {
  using Shape = platform::SimCameraStreamShape;
  struct Case {
    std::vector<Shape> streams;
    std::optional<std::size_t> fed;  // the stream that gets the pictures; none: no feed
    bool fallback_warning;
    std::string error;
  };
  const Case cases[] = {
      {{{"Velmora Camera Source", platform::kCameraStreamInput, 8},
        {"Velmora Camera Sink", platform::kCameraStreamOutput, 8}},
       1,
       false,
       ""},
      {{{"the SINK end", platform::kCameraStreamOutput, 8},
        {"Source", platform::kCameraStreamInput, 8}},
       0,
       false,
       ""},
      {{{"A", platform::kCameraStreamInput, 8}, {"B", platform::kCameraStreamOutput, 8}},
       1,
       true,
       ""},
      {{{std::nullopt, platform::kCameraStreamInput, 8},
        {std::nullopt, platform::kCameraStreamOutput, 8}},
       1,
       true,
       ""},
      {{{"Velmora Camera Sink", platform::kCameraStreamOutput, 8}},
       std::nullopt,
       false,
       "Velmora Camera exposes 1 stream(s); expected a source + a sink"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.streams.size());
    auto device =
        platform::register_camera_device("6f1b2c3d-4e5a-6b7c-8d9e-a0b1c2d3e4f0", c.streams);
    kx_test::CaptureSink sink;
    base::log::set_sink(&sink);
    {
      MacCameraBackend b;
      b.on_media_type(kFormatH264, 160, 120);
      for (const auto& s : h264_samples(160, 120, 3, 50)) b.on_sample(s);
      EXPECT_EQ(b.stats().decoded, 3u);
      if (c.fed) {
        EXPECT_TRUE(device->running(*c.fed));
        EXPECT_EQ(device->queue(*c.fed)->count(), 3u);
        EXPECT_EQ(b.stats().enqueued, 3u);
      } else {
        EXPECT_EQ(b.stats().enqueued, 0u);
      }
      for (std::size_t i = 0; i < device->stream_count(); ++i)
        if (!c.fed || i != *c.fed) {
          EXPECT_FALSE(device->running(i));
          EXPECT_EQ(device->queue(i)->count(), 0u);
        }
    }
    base::log::set_sink(nullptr);
    auto lines = messages(sink);
    EXPECT_EQ(has(lines, "camera Phase-3b: no stream named '*Sink*' — falling back to streams[1]"),
              c.fallback_warning);
    if (c.fed) {
      EXPECT_FALSE(device->running(*c.fed));  // stopped with the backend
      EXPECT_EQ(device->stops(*c.fed), 1u);
      EXPECT_TRUE(has(lines, "camera Phase-3b: feeding the Velmora Camera sink stream"));
      EXPECT_TRUE(has(lines, "camera Phase-3b: sink feed closed"));
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "camera Phase-3b: enumerated stream"),
                static_cast<long>(c.streams.size()));
      EXPECT_FALSE(
          has(lines, "camera Phase-3b: no sink feed (extension inactive?) — decoding only"));
    } else {
      EXPECT_TRUE(
          has(lines, "camera Phase-3b: no sink feed (extension inactive?) — decoding only"));
      EXPECT_FALSE(has(lines, "camera Phase-3b: sink feed closed"));
    }
  }
}

// A second media type on the same device opens the feed again before the old decoder goes: the
// stream keeps running and the pictures go on; it stops with the backend.
TEST(CameraSinkFeed, ASecondMediaTypeKeepsTheStreamRunning) {
  auto device = platform::register_camera_device(
      kVirtualCameraUid, {{"Velmora Camera Source", platform::kCameraStreamInput, 16},
                          {"Velmora Camera Sink", platform::kCameraStreamOutput, 16}});
  {
    MacCameraBackend b;
    b.on_media_type(kFormatH264, 160, 120);
    for (const auto& s : h264_samples(160, 120, 2, 50)) b.on_sample(s);
    b.on_media_type(kFormatH264, 320, 240);
    EXPECT_TRUE(device->running(1));
    for (const auto& s : h264_samples(320, 240, 2, 50)) b.on_sample(s);
    EXPECT_EQ(b.stats().enqueued, 2u);  // the new decoder's pictures
    EXPECT_EQ(device->queue(1)->count(), 4u);
    EXPECT_EQ(device->starts(1), 2u);
    EXPECT_EQ(device->stops(1), 0u);
  }
  EXPECT_FALSE(device->running(1));
  EXPECT_EQ(device->stops(1), 1u);
}

// The reasons given when there is no feed.
TEST(CameraSinkFeed, NoCameraIsDecodingOnlyWithTheReason) {
  kx_test::CaptureSink sink;
  base::log::set_sink(&sink);
  {
    MacCameraBackend b;
    b.on_media_type(kFormatH264, 160, 120);
  }
  base::log::set_sink(nullptr);
  bool found = false;
  for (auto& e : sink.take()) {
    if (e.message != "camera Phase-3b: no sink feed (extension inactive?) — decoding only")
      continue;
    found = true;
    ASSERT_FALSE(e.fields.empty());
    EXPECT_EQ(std::get<std::string>(e.fields[0].second),
              "Velmora Camera device not found (extension not active?)");
  }
  EXPECT_TRUE(found);
}

// The stand-in camera of a running server reads every picture off its sink.
TEST(CameraSinkFeed, TheStandInCameraDrainsItsSink) {
  auto camera = platform::start_virtual_camera(kVirtualCameraUid);
  MacCameraBackend b;
  b.on_media_type(kFormatH264, 160, 120);
  for (const auto& s : h264_samples(160, 120, 20, 50)) b.on_sample(s);
  EXPECT_EQ(b.stats().decoded, 20u);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (camera->pictures_read() < b.stats().enqueued && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(camera->pictures_read(), b.stats().enqueued);
  EXPECT_GT(b.stats().enqueued, 0u);
}

}  // namespace
}  // namespace quorix::camera
