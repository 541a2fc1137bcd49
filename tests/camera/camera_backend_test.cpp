// The camera backend: Annex B splitting, and H.264 samples made with libx264 decoded into the
// virtual camera's queue (a reader sees the pictures), queue-full drops, no camera present,
// and a non-H.264 media type.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "server/src/camera/camera_backend.hpp"

extern "C" {
#include <x264.h>
}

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
std::vector<std::vector<std::uint8_t>> h264_samples(int w, int h, int frames, std::uint8_t luma) {
  x264_param_t p;
  x264_param_default_preset(&p, "ultrafast", "zerolatency");
  p.i_width = w;
  p.i_height = h;
  p.i_csp = X264_CSP_I420;
  p.b_annexb = 1;
  p.b_repeat_headers = 1;
  p.i_threads = 1;
  p.i_log_level = X264_LOG_ERROR;
  x264_param_apply_profile(&p, "baseline");
  x264_t* enc = x264_encoder_open(&p);
  x264_picture_t pic, out;
  x264_picture_alloc(&pic, X264_CSP_I420, w, h);
  std::vector<std::vector<std::uint8_t>> samples;
  for (int f = 0; f < frames; ++f) {
    std::memset(pic.img.plane[0], luma, static_cast<size_t>(w) * h);
    std::memset(pic.img.plane[1], 128, static_cast<size_t>(w / 2) * (h / 2));
    std::memset(pic.img.plane[2], 128, static_cast<size_t>(w / 2) * (h / 2));
    pic.i_pts = f;
    x264_nal_t* nals = nullptr;
    int n = 0;
    const int size = x264_encoder_encode(enc, &nals, &n, &pic, &out);
    if (size > 0) samples.emplace_back(nals[0].p_payload, nals[0].p_payload + size);
  }
  while (x264_encoder_delayed_frames(enc) > 0) {
    x264_nal_t* nals = nullptr;
    int n = 0;
    const int size = x264_encoder_encode(enc, &nals, &n, nullptr, &out);
    if (size > 0) samples.emplace_back(nals[0].p_payload, nals[0].p_payload + size);
  }
  x264_picture_clean(&pic);
  x264_encoder_close(enc);
  return samples;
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

TEST(CameraBackend, NonH264IsCountedOnly) {
  MacCameraBackend b;
  b.on_media_type(2, 640, 480);
  EXPECT_FALSE(b.has_decoder());
  b.on_sample(std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF});
  EXPECT_EQ(b.samples(), 1u);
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
