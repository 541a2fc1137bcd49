// The x264/x265 video encoder: libavcodec decodes what it produces; key frames, forced IDR,
// key-frame interval, bit-rate changes, size changes, odd sizes and the report of every frame.
#include "server/platform/video_encoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "tests/support/av_decoder.hpp"

namespace quorix::platform {
namespace {

using test_support::AvDecoder;
using test_support::DecodedPicture;

// An NV12 picture with a moving pattern: a gradient background, text-like stripes and a box
// that moves with `t`.
struct Nv12Frame {
  int w, h;
  std::vector<std::uint8_t> y, uv;
  Nv12Frame(int w_, int h_, int t, bool noise = false) : w(w_), h(h_) {
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    y.resize(static_cast<std::size_t>(w) * h);
    uv.resize(static_cast<std::size_t>(cw) * 2 * ch);
    std::uint32_t seed = 12345u + static_cast<std::uint32_t>(t) * 7919u;
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) {
        int v = (c * 3 + r * 2) / 4 % 200 + 20;
        if ((r / 6) % 3 == 0 && (c / 3 + r) % 5 < 2) v = 230;
        if (c >= (t * 7) % (w / 2 + 1) && c < (t * 7) % (w / 2 + 1) + w / 4 && r >= h / 3 &&
            r < h / 3 + h / 4)
          v = 40;
        if (noise) {
          seed = seed * 1664525u + 1013904223u;
          v = std::clamp(v + static_cast<int>(seed >> 28) * 2 - 15, 0, 255);
        }
        y[static_cast<std::size_t>(r) * w + c] = static_cast<std::uint8_t>(v);
      }
    for (int r = 0; r < ch; ++r)
      for (int c = 0; c < cw; ++c) {
        uv[static_cast<std::size_t>(r) * cw * 2 + c * 2] =
            static_cast<std::uint8_t>(100 + (c + t) % 56);
        uv[static_cast<std::size_t>(r) * cw * 2 + c * 2 + 1] =
            static_cast<std::uint8_t>(150 - r % 40);
      }
  }
  VideoPicture picture() const {
    VideoPicture p;
    p.format = VideoPictureFormat::Nv12;
    p.plane[0] = y.data();
    p.plane[1] = uv.data();
    p.stride[0] = static_cast<std::size_t>(w);
    p.stride[1] = static_cast<std::size_t>((w + 1) / 2 * 2);
    return p;
  }
};

// Collects the callback's frames and lets a test wait for a count.
struct Sink {
  std::mutex m;
  std::condition_variable cv;
  std::vector<EncodedVideoFrame> frames;
  std::thread::id thread;
  VideoEncoderCallback callback() {
    return [this](EncodedVideoFrame&& f) {
      std::lock_guard l(m);
      thread = std::this_thread::get_id();
      frames.push_back(std::move(f));
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return frames.size() >= n; });
  }
};

struct CodecCase {
  VideoCodec codec;
  const char* name;
  std::vector<int> parameter_set_types;  // NAL unit types of the parameter sets, in order
};

int nal_type(VideoCodec c, const std::vector<std::uint8_t>& nal) {
  return c == VideoCodec::Hevc ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
}

std::vector<std::uint8_t> annex_b(const EncodedVideoFrame& f, bool length_prefixed) {
  std::vector<std::uint8_t> out;
  for (const auto& ps : f.parameter_sets) {
    static const std::uint8_t start[4] = {0, 0, 0, 1};
    out.insert(out.end(), start, start + 4);
    out.insert(out.end(), ps.begin(), ps.end());
  }
  test_support::append_annex_b(out, f.data, length_prefixed);
  return out;
}

double luma_psnr(const Nv12Frame& src, const DecodedPicture& got) {
  return test_support::plane_psnr(src.y.data(), static_cast<std::size_t>(src.w), got.y.data(),
                                  static_cast<std::size_t>(got.width), src.w, src.h);
}

class VideoEncoderTest : public ::testing::TestWithParam<CodecCase> {
 protected:
  VideoEncoderConfig config(int w, int h) const {
    VideoEncoderConfig c;
    c.codec = GetParam().codec;
    c.width = static_cast<std::uint16_t>(w);
    c.height = static_cast<std::uint16_t>(h);
    c.fps = 30;
    c.bitrate_bps = 4'000'000;
    c.keyframe_interval = 1000;
    return c;
  }
  bool hevc() const { return GetParam().codec == VideoCodec::Hevc; }
};

TEST_P(VideoEncoderTest, DecodesWithParameterSetsOnKeyFramesOnly) {
  Sink sink;
  auto enc = create_video_encoder(config(320, 240), sink.callback());
  ASSERT_TRUE(enc) << enc.error().to_string();
  std::vector<Nv12Frame> src;
  for (int t = 0; t < 12; ++t) {
    src.emplace_back(320, 240, t);
    ASSERT_TRUE((*enc)->submit(src.back().picture(), 100 + t, false));
    ASSERT_TRUE(
        sink.wait_for(static_cast<std::size_t>(t) + 1));  // real time: one frame out per frame in
  }
  EXPECT_NE(sink.thread, std::this_thread::get_id());
  AvDecoder dec(hevc());
  for (std::size_t i = 0; i < sink.frames.size(); ++i) {
    const auto& f = sink.frames[i];
    ASSERT_EQ(f.status, VideoFrameStatus::Encoded) << f.error;
    EXPECT_EQ(f.pts, 100 + static_cast<std::int64_t>(i));
    EXPECT_EQ(f.keyframe, i == 0) << i;
    if (f.keyframe) {
      ASSERT_EQ(f.parameter_sets.size(), GetParam().parameter_set_types.size());
      for (std::size_t k = 0; k < f.parameter_sets.size(); ++k)
        EXPECT_EQ(nal_type(GetParam().codec, f.parameter_sets[k]),
                  GetParam().parameter_set_types[k]);
    } else {
      EXPECT_TRUE(f.parameter_sets.empty());
    }
    auto pics = dec.decode(annex_b(f, true));
    ASSERT_EQ(pics.size(), 1u) << "frame " << i << " did not come out at once";
    EXPECT_EQ(pics[0].width, 320);
    EXPECT_TRUE(pics[0].full_range);
    EXPECT_EQ(pics[0].matrix, AVCOL_SPC_BT709);
    EXPECT_GE(luma_psnr(src[i], pics[0]), 35.0) << "frame " << i;
  }
  EXPECT_EQ(dec.errors(), 0);
}

TEST_P(VideoEncoderTest, ForcedIdrAndIntervalChangesAreExact) {
  Sink sink;
  auto cfg = config(192, 108);
  cfg.keyframe_interval = 5;
  cfg.bitstream = VideoBitstream::AnnexB;
  auto enc = create_video_encoder(cfg, sink.callback());
  ASSERT_TRUE(enc) << enc.error().to_string();
  std::vector<Nv12Frame> src;
  for (int t = 0; t < 20; ++t) {
    if (t == 11) {
      ASSERT_TRUE((*enc)->set_keyframe_interval(3));
    }
    src.emplace_back(192, 108, t);
    ASSERT_TRUE((*enc)->submit(src.back().picture(), t, t == 7));
    ASSERT_TRUE(sink.wait_for(static_cast<std::size_t>(t) + 1));
  }
  std::vector<int> keys;
  for (const auto& f : sink.frames)
    if (f.keyframe) keys.push_back(static_cast<int>(f.pts));
  // 0, 5 by the interval; 7 forced; at 11 the interval is 3 and 11 is 4 after 7; then 14, 17.
  EXPECT_EQ(keys, (std::vector<int>{0, 5, 7, 11, 14, 17}));
  // A fresh decoder starts at the forced IDR and decodes on from it.
  AvDecoder dec(hevc());
  for (int i = 7; i < 10; ++i) {
    const auto& f = sink.frames[static_cast<std::size_t>(i)];
    ASSERT_EQ(f.data.size() > 4 ? f.data[3] : 0, 1) << "Annex-B start code";
    auto pics = dec.decode(annex_b(f, false));
    ASSERT_EQ(pics.size(), 1u);
    EXPECT_GE(luma_psnr(src[static_cast<std::size_t>(i)], pics[0]), 35.0);
  }
}

TEST_P(VideoEncoderTest, LowerBitrateTakesEffectOnTheFly) {
  Sink sink;
  auto cfg = config(640, 360);
  cfg.bitrate_bps = 8'000'000;
  auto enc = create_video_encoder(cfg, sink.callback());
  ASSERT_TRUE(enc) << enc.error().to_string();
  const int n = 40;
  for (int t = 0; t < 2 * n; ++t) {
    if (t == n) {
      ASSERT_TRUE((*enc)->set_bitrate(400'000));
    }
    Nv12Frame f(640, 360, t, /*noise=*/true);
    ASSERT_TRUE((*enc)->submit(f.picture(), t, false));
    ASSERT_TRUE(sink.wait_for(static_cast<std::size_t>(t) + 1));
  }
  auto bytes = [&](int from, int to) {
    std::size_t s = 0;
    for (int i = from; i < to; ++i) s += sink.frames[static_cast<std::size_t>(i)].data.size();
    return double(s);
  };
  // Steady state of each half (skip the first key frame and the transition).
  const double high = bytes(10, n) / (n - 10), low = bytes(n + 10, 2 * n) / (n - 10);
  const double low_target = 400'000.0 / 8 / 30;
  EXPECT_LT(low, high * 0.25) << "high " << high << " low " << low;
  EXPECT_LT(low, low_target * 2.0) << "low " << low << " target " << low_target;
}

TEST_P(VideoEncoderTest, NewSizeByRecreationAndOddSizesPad) {
  for (auto [w, h] : {std::pair{320, 240}, std::pair{251, 141}, std::pair{1, 1}}) {
    Sink sink;
    auto enc = create_video_encoder(config(w, h), sink.callback());
    ASSERT_TRUE(enc) << w << "x" << h << ": " << enc.error().to_string();
    Nv12Frame src(w, h, 3);
    ASSERT_TRUE((*enc)->submit(src.picture(), 0, false));
    ASSERT_TRUE(sink.wait_for(1));
    ASSERT_EQ(sink.frames[0].status, VideoFrameStatus::Encoded);
    AvDecoder dec(hevc());
    auto pics = dec.decode(annex_b(sink.frames[0], true));
    ASSERT_EQ(pics.size(), 1u);
    // 4:2:0 cannot crop a single column or row: odd sizes come out one larger, the padding
    // repeating the picture's edge.
    const int min = hevc() ? 32 : 2;  // HEVC: at least one coding tree unit
    EXPECT_EQ(pics[0].width, std::max(min, (w + 1) & ~1));
    EXPECT_EQ(pics[0].height, std::max(min, (h + 1) & ~1));
    if (w > 8) {
      EXPECT_GE(luma_psnr(src, pics[0]), 35.0) << w << "x" << h;
    }
  }
}

// A coded alignment: the stream is the picture rounded up to whole blocks, not cropped back,
// and the padding repeats the picture's last row and column.
TEST_P(VideoEncoderTest, CodedAlignmentPadsWithoutCropping) {
  struct Case {
    int w, h, coded_w, coded_h;
  };
  for (auto c : {Case{1920, 1080, 1920, 1088}, Case{1366, 768, 1376, 768}, Case{251, 141, 256, 144},
                 Case{1280, 720, 1280, 720}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    Sink sink;
    auto cfg = config(c.w, c.h);
    cfg.coded_alignment = 16;
    cfg.bitrate_bps = 80'000'000;  // the first key frame of a busy 1080p picture: no rate cap
    auto enc = create_video_encoder(cfg, sink.callback());
    ASSERT_TRUE(enc) << enc.error().to_string();
    Nv12Frame src(c.w, c.h, 5);
    ASSERT_TRUE((*enc)->submit(src.picture(), 0, false));
    ASSERT_TRUE(sink.wait_for(1));
    ASSERT_EQ(sink.frames[0].status, VideoFrameStatus::Encoded) << sink.frames[0].error;
    AvDecoder dec(hevc());
    auto pics = dec.decode(annex_b(sink.frames[0], true));
    ASSERT_EQ(pics.size(), 1u);
    EXPECT_EQ(pics[0].width, c.coded_w);
    EXPECT_EQ(pics[0].height, c.coded_h);
    EXPECT_GE(luma_psnr(src, pics[0]), 30.0);  // a shifted or rescaled picture: under 20
    // Every padding row looks like the picture's last row, every padding column like its last
    // column.
    const auto* last_row = src.y.data() + static_cast<std::size_t>(c.h - 1) * c.w;
    for (int r = c.h; r < pics[0].height; ++r)
      EXPECT_GE(test_support::plane_psnr(
                    last_row, 0, pics[0].y.data() + std::size_t(r) * pics[0].width, 0, c.w, 1),
                30.0)
          << "row " << r;
    for (int col = c.w; col < pics[0].width; ++col)
      EXPECT_GE(
          test_support::plane_psnr(src.y.data() + c.w - 1, std::size_t(c.w), pics[0].y.data() + col,
                                   std::size_t(pics[0].width), 1, c.h),
          30.0)
          << "column " << col;
  }
}

TEST_P(VideoEncoderTest, EveryFrameIsReportedOnceInOrderEvenWhenDropped) {
  Sink sink;
  auto cfg = config(1280, 720);
  cfg.threads = 1;
  std::size_t submitted = 0;
  {
    auto enc = create_video_encoder(cfg, sink.callback());
    ASSERT_TRUE(enc) << enc.error().to_string();
    Nv12Frame src(1280, 720, 0, true);
    ASSERT_TRUE((*enc)->submit(src.picture(), 0, false));
    ASSERT_TRUE(sink.wait_for(1));
    ++submitted;
    // Faster than the encoder can go: some are dropped. Destroying the encoder with frames
    // still queued reports those too.
    for (int t = 1; t < 30; ++t, ++submitted) ASSERT_TRUE((*enc)->submit(src.picture(), t, false));
  }
  ASSERT_EQ(sink.frames.size(), submitted);
  int dropped = 0, encoded = 0;
  for (std::size_t i = 0; i < sink.frames.size(); ++i) {
    EXPECT_EQ(sink.frames[i].pts, static_cast<std::int64_t>(i));
    if (sink.frames[i].status == VideoFrameStatus::Dropped) {
      ++dropped;
      EXPECT_TRUE(sink.frames[i].data.empty());
    }
    if (sink.frames[i].status == VideoFrameStatus::Encoded) ++encoded;
  }
  EXPECT_GT(dropped, 0);
  EXPECT_GT(encoded, 0);
}

TEST_P(VideoEncoderTest, RefusesWhatItCannotDo) {
  Sink sink;
  auto cfg = config(64, 64);
  cfg.tuning.push_back({"NoSuchProperty", std::int32_t{1}});
  EXPECT_FALSE(create_video_encoder(cfg, sink.callback()));
  cfg.tuning = {{"MaxFrameDelayCount", std::int32_t{3}}};
  EXPECT_FALSE(create_video_encoder(cfg, sink.callback()));
  EXPECT_FALSE(create_video_encoder(config(0, 64), sink.callback()));
  auto enc = create_video_encoder(config(64, 64), sink.callback());
  ASSERT_TRUE(enc);
  VideoPicture missing;
  EXPECT_FALSE((*enc)->submit(missing, 0, false));
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoEncoderTest,
                         ::testing::Values(CodecCase{VideoCodec::H264, "H264", {7, 8}},
                                           CodecCase{VideoCodec::Hevc, "Hevc", {32, 33, 34}}),
                         [](const auto& tp) { return std::string(tp.param.name); });

// H.264 profiles through tuning: Main with CABAC decodes; CABAC on Baseline is refused.
TEST(VideoEncoderH264, ProfileTuning) {
  Sink sink;
  VideoEncoderConfig cfg;
  cfg.width = 160;
  cfg.height = 96;
  cfg.tuning = {{"ProfileLevel", std::string("H264_Main_AutoLevel")},
                {"H264EntropyMode", std::string("CABAC")}};
  auto enc = create_video_encoder(cfg, sink.callback());
  ASSERT_TRUE(enc) << enc.error().to_string();
  Nv12Frame src(160, 96, 1);
  ASSERT_TRUE((*enc)->submit(src.picture(), 0, false));
  ASSERT_TRUE(sink.wait_for(1));
  ASSERT_FALSE(sink.frames[0].parameter_sets.empty());
  EXPECT_EQ(sink.frames[0].parameter_sets[0][1], 77);  // profile_idc Main
  AvDecoder dec(false);
  auto pics = dec.decode(annex_b(sink.frames[0], true));
  ASSERT_EQ(pics.size(), 1u);
  EXPECT_GE(luma_psnr(src, pics[0]), 35.0);

  cfg.tuning = {{"H264EntropyMode", std::string("CABAC")}};
  EXPECT_FALSE(create_video_encoder(cfg, sink.callback()));
}

// A still screen converges under the bit-rate cap: the same picture submitted again and again
// (the trailing re-sends after a change) comes out sharper each time while the cap held the
// key frame back, within the cap; with room under the cap the key frame is already at the
// encoder's quality and the re-sends cost almost nothing.
TEST(VideoEncoderH264, UnchangedPictureConvergesWithinTheCap) {
  struct Case {
    std::uint32_t bitrate_bps;
    bool capped;  // the key frame's quality does not fit under the cap
  };
  for (const Case c : {Case{300'000, true}, Case{20'000'000, false}}) {
    SCOPED_TRACE(c.bitrate_bps);
    Sink sink;
    VideoEncoderConfig cfg;
    cfg.width = 320;
    cfg.height = 240;
    cfg.fps = 30;
    cfg.bitrate_bps = c.bitrate_bps;
    cfg.keyframe_interval = 1000;
    auto enc = create_video_encoder(cfg, sink.callback());
    ASSERT_TRUE(enc) << enc.error().to_string();
    Nv12Frame still(320, 240, 3, /*noise=*/true);
    const int n = 60;  // two seconds
    for (int t = 0; t < n; ++t) {
      ASSERT_TRUE((*enc)->submit(still.picture(), t, false));
      ASSERT_TRUE(sink.wait_for(static_cast<std::size_t>(t) + 1));
    }
    AvDecoder dec(false);
    std::vector<double> psnr;
    std::size_t bytes = 0;
    for (const auto& f : sink.frames) {
      ASSERT_EQ(f.status, VideoFrameStatus::Encoded) << f.error;
      bytes += f.data.size();
      auto pics = dec.decode(annex_b(f, true));
      ASSERT_EQ(pics.size(), 1u);
      psnr.push_back(luma_psnr(still, pics[0]));
    }
    for (int t = 1; t < n; ++t) EXPECT_GE(psnr[t], psnr[t - 1] - 0.05) << "frame " << t;
    if (c.capped) {
      EXPECT_GE(psnr[n - 1], psnr[0] + 2.0) << "first " << psnr[0] << " last " << psnr[n - 1];
      // Two seconds at the cap plus the half-second buffer, with a margin.
      EXPECT_LT(double(bytes), 1.2 * c.bitrate_bps / 8 * 2.5) << bytes;
    } else {
      // Converged: the last re-send is skipped blocks only.
      EXPECT_GE(psnr[0], 35.0);
      EXPECT_LT(sink.frames[n - 1].data.size(), sink.frames[0].data.size() / 100)
          << sink.frames[n - 1].data.size();
    }
  }
}

// The stand-in's answer to "can HEVC be made here" is its HEVC library's: libx265 opens, so it
// is true whatever operating-system version the process is told (that number describes the
// Mac's encoder, not this one).
TEST(VideoEncoderHevc, AvailableOnTheStandInWhateverTheOsVersion) {
  ::setenv("QUORIX_OS_PRODUCT_VERSION", "12.7", 1);
  EXPECT_TRUE(hevc_encoding_available());
  ::unsetenv("QUORIX_OS_PRODUCT_VERSION");
  EXPECT_TRUE(hevc_encoding_available());
  VideoEncoderConfig cfg;
  cfg.codec = VideoCodec::Hevc;
  cfg.width = 64;
  cfg.height = 64;
  Sink sink;
  EXPECT_TRUE(create_video_encoder(cfg, sink.callback()));
}

}  // namespace
}  // namespace quorix::platform
