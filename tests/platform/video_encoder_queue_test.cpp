// The encoder queue with a fake codec, under ThreadSanitizer in CI: submissions from two
// threads while the encoder works and while it is destroyed; every frame reported exactly
// once, in each thread's order; bit-rate changes reach the codec on its own thread; the
// key-frame interval and forced IDRs as the codec sees them; padding of odd sizes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "server/platform/video_encoder_backend.hpp"

namespace quorix::platform::detail {
namespace {

// Records what it was asked; "encodes" by echoing the picture's first luma byte.
class FakeBackend final : public VideoBackend {
 public:
  struct Seen {
    std::mutex m;
    std::vector<bool> idr;
    std::vector<std::uint32_t> bitrates;
    std::vector<std::uint8_t> corner;  // the padded bottom-right luma sample of each picture
    std::thread::id thread;
  };
  FakeBackend(Seen& seen, std::uint32_t w, std::uint32_t h) : seen_(seen), w_(w), h_(h) {}
  std::string_view name() const override { return "fake"; }
  base::Status encode(const Nv12View& p, bool idr, std::vector<Nal>& nals,
                      bool& keyframe) override {
    {
      std::lock_guard l(seen_.m);
      seen_.idr.push_back(idr);
      seen_.corner.push_back(p.y[(h_ - 1) * p.y_stride + (w_ - 1)]);
      seen_.thread = std::this_thread::get_id();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    byte_ = p.y[0];
    nals.clear();
    if (idr) nals.push_back({&kSps, 1, true, false});
    nals.push_back({&byte_, 1, false, false});
    keyframe = idr;
    return {};
  }
  base::Status set_bitrate(std::uint32_t bps) override {
    std::lock_guard l(seen_.m);
    seen_.bitrates.push_back(bps);
    return {};
  }

 private:
  static constexpr std::uint8_t kSps = 0x67;
  Seen& seen_;
  std::uint32_t w_, h_;
  std::uint8_t byte_ = 0;
};

VideoEncoderConfig cfg(std::uint16_t w, std::uint16_t h, std::uint32_t interval) {
  VideoEncoderConfig c;
  c.width = w;
  c.height = h;
  c.keyframe_interval = interval;
  return c;
}

TEST(VideoEncoderQueue, TwoSubmittersAndDestructionReportEveryFrameOnce) {
  FakeBackend::Seen seen;
  std::mutex m;
  std::map<std::int64_t, int> reported;
  std::vector<std::int64_t> order;
  std::atomic<int> callbacks{0}, encoded{0};
  const std::uint16_t w = 33, h = 17;
  std::vector<std::uint8_t> y(w * h, 9), uv(17 * 2 * 9, 128);
  VideoPicture pic;
  pic.plane[0] = y.data();
  pic.plane[1] = uv.data();
  pic.stride[0] = w;
  pic.stride[1] = 34;
  {
    auto enc = make_queued_encoder(std::make_unique<FakeBackend>(seen, 34, 18), cfg(w, h, 1000),
                                   [&](EncodedVideoFrame&& f) {
                                     std::lock_guard l(m);
                                     ++reported[f.pts];
                                     order.push_back(f.pts);
                                     ++callbacks;
                                     if (f.status == VideoFrameStatus::Encoded) ++encoded;
                                   });
    auto submitter = [&](std::int64_t base) {
      for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(enc->submit(pic, base + i, i % 50 == 0));
        if (i % 7 == 0) {
          ASSERT_TRUE(enc->set_bitrate(1000 + i));
        }
      }
    };
    std::thread a(submitter, 0), b(submitter, 10'000);
    a.join();
    b.join();
    // The encoding thread may not have run at all yet; once one frame is encoded the encoder
    // goes, most likely with frames still queued. (The wait ends as soon as the thread gets to
    // the first picture; the bound only keeps a broken queue from hanging the test.)
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (encoded.load() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(encoded.load(), 0) << "no frame was encoded";
  }  // destroyed, most likely with frames still queued
  EXPECT_EQ(callbacks.load(), 600);
  EXPECT_GT(encoded.load(), 0);
  for (std::int64_t base : {0, 10'000}) {
    std::int64_t prev = -1;
    for (auto pts : order)
      if (pts >= base && pts < base + 300) {
        EXPECT_GT(pts, prev) << "out of order";
        prev = pts;
      }
    for (int i = 0; i < 300; ++i) EXPECT_EQ(reported[base + i], 1) << base + i;
  }
  std::lock_guard l(seen.m);
  EXPECT_NE(seen.thread, std::this_thread::get_id());
  // Bitrate changes reach the backend with the frames after them; when the encoder goes with
  // those frames still queued, none may have been applied.
  if (seen.idr.size() >= 100) {
    EXPECT_FALSE(seen.bitrates.empty());
  }
  for (auto c : seen.corner) EXPECT_EQ(c, 9) << "padding repeats the edge";
}

TEST(VideoEncoderQueue, KeyFramesByIntervalAndForce) {
  FakeBackend::Seen seen;
  std::mutex m;
  std::vector<EncodedVideoFrame> out;
  std::vector<std::uint8_t> y(16 * 16), uv(16 * 8);
  VideoPicture pic;
  pic.plane[0] = y.data();
  pic.plane[1] = uv.data();
  pic.stride[0] = pic.stride[1] = 16;
  auto enc = make_queued_encoder(std::make_unique<FakeBackend>(seen, 16, 16), cfg(16, 16, 4),
                                 [&](EncodedVideoFrame&& f) {
                                   std::lock_guard l(m);
                                   out.push_back(std::move(f));
                                 });
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(enc->submit(pic, i, i == 6));
    for (int k = 0; k < 200; ++k) {
      {
        std::lock_guard l(m);
        if (out.size() == static_cast<std::size_t>(i) + 1) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  enc.reset();
  std::vector<int> keys;
  for (const auto& f : out) {
    if (f.keyframe) {
      keys.push_back(static_cast<int>(f.pts));
      ASSERT_EQ(f.parameter_sets.size(), 1u);
    } else {
      EXPECT_TRUE(f.parameter_sets.empty());
    }
    // Length-prefixed: 00 00 00 01 then the byte; the parameter set never inside data.
    ASSERT_EQ(f.data.size(), 5u);
    EXPECT_EQ(f.data[3], 1);
  }
  EXPECT_EQ(keys, (std::vector<int>{0, 4, 6, 10}));
}

}  // namespace
}  // namespace quorix::platform::detail
