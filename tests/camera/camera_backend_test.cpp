// The camera backend: Annex B splitting, and H.264 samples made with libx264 decoded into the
// virtual camera's queue (a reader sees the pictures), queue-full drops, no camera present,
// and a non-H.264 media type.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <cstring>
#include <vector>

#include "server/src/camera/camera_backend.hpp"
#include "tests/support/camera_samples.hpp"

#include <zlib.h>


namespace quorix::camera {
namespace {

struct SplitCase {
  std::vector<std::uint8_t> in;
  std::vector<std::vector<std::uint8_t>> units;
};

TEST(AnnexB, SplitTable) {
  const SplitCase cases[] = {
      {{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3}, {{0x67, 1, 2}, {0x68, 3}}},
      {{9, 9, 0, 0, 1, 0x65, 7}, {{0x65, 7}}},      // bytes before the first start code ignored
      {{0, 0, 1, 0, 0, 1, 0x41}, {{0x41}}},          // an empty unit skipped
      {{1, 2, 3}, {}},                               // no start code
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

// Uncompressed formats get no decoder and are counted only; MJPEG is decoded (a broken JPEG
// gives no picture).
TEST(CameraBackend, NonH264IsCountedOnly) {
  MacCameraBackend b;
  b.on_media_type(3, 640, 480);  // YUY2
  EXPECT_FALSE(b.has_decoder());
  b.on_sample(std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF});
  EXPECT_EQ(b.samples(), 1u);
  MacCameraBackend m;
  m.on_media_type(kFormatMjpg, 640, 480);
  EXPECT_TRUE(m.has_decoder());
  m.on_sample(std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF});
  EXPECT_EQ(m.samples(), 1u);
  EXPECT_EQ(m.stats().decoded, 0u);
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
    EXPECT_EQ(b.dump_path(), dir + "/quorix-camera-" + std::to_string(::getpid()) + "-160x120.h264");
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
    EXPECT_EQ(paths[i], dir + "/quorix-camera-frame-" + std::to_string(::getpid()) + "-" + std::to_string(i + 1) + ".png");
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
      return (std::uint32_t{png[o]} << 24) | (std::uint32_t{png[o + 1]} << 16) | (std::uint32_t{png[o + 2]} << 8) | png[o + 3];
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
