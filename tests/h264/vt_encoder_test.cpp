// VtEncoder over the platform encoder, as the pipeline's encoder factory builds it: environment
// switches, key-frame interval, refused buffers, and frames out of the channel that libavcodec
// decodes back to the picture, coded in whole macroblocks, in the range the switch chose.
#include "server/src/h264/vt_encoder.hpp"

#include <gtest/gtest.h>

#include "common/base/env.hpp"
#include "common/codecs/nv12.hpp"
#include "server/src/h264/encoder.hpp"
#include "tests/support/av_decoder.hpp"

namespace quorix::h264 {
namespace {

struct EnvGuard {
  ~EnvGuard() { base::env::clear_overlay(); }
};

TEST(VtEncoder, EnvironmentSwitches) {
  EnvGuard g;
  struct Case {
    const char* value;
    bool full_range;
  };
  for (const Case c : {Case{"0", false}, Case{"false", false}, Case{"FALSE", false},
                       Case{"False", true}, Case{"", true}, Case{"1", true}}) {
    base::env::set("QUORIX_H264_FULL_RANGE", c.value);
    EXPECT_EQ(full_range_from_env(), c.full_range) << c.value;
    // The encoder the program builds: without full range it takes the captured BGRA as is.
    auto [tx, rx] = runtime::bounded_channel<EncodedFrame>(8);
    auto enc = platform_encoder_factory()(EncoderParams{64, 64, 30, 1'000'000, 2.0f, false},
                                          std::move(tx));
    ASSERT_TRUE(enc) << enc.error().to_string();
    EXPECT_EQ((*enc)->takes_bgra(), !c.full_range) << c.value;
  }
  base::env::set("QUORIX_H264_PROFILE", "main");
  auto t = h264_profile_tuning();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].key, "ProfileLevel");
  EXPECT_EQ(std::get<std::string>(t[0].value), "H264_Main_AutoLevel");
  EXPECT_EQ(std::get<std::string>(t[1].value), "CABAC");
  base::env::set("QUORIX_H264_PROFILE", "Main");
  EXPECT_TRUE(h264_profile_tuning().empty());
  base::env::set("QUORIX_H264_PROFILE", "baseline");
  EXPECT_TRUE(h264_profile_tuning().empty());
}

TEST(VtEncoder, KeyframeIntervalFrames) {
  EXPECT_EQ(keyframe_interval_frames(60, 2.0f), 120u);
  EXPECT_EQ(keyframe_interval_frames(60, 0.001f), 1u);
  EXPECT_EQ(keyframe_interval_frames(30, 0.05f), 2u);  // 1.5 rounds away from zero
}

TEST(VtEncoder, EncodesDecodableFramesAndRefusesShortBuffers) {
  for (bool hevc : {false, true})
    for (bool full : {true, false}) {
      SCOPED_TRACE(fmt::format("hevc {} full range {}", hevc, full));
      EnvGuard g;
      if (!full) base::env::set("QUORIX_H264_FULL_RANGE", "0");
      const int w = 161, h = 97;  // odd: chroma rounds up
      auto [tx, rx] = runtime::bounded_channel<EncodedFrame>(8);
      auto enc =
          platform_encoder_factory()(EncoderParams{w, h, 30, 3'000'000, 2.0f, hevc}, std::move(tx));
      ASSERT_TRUE(enc) << enc.error().to_string();
      ASSERT_EQ((*enc)->takes_bgra(), !full);
      const std::size_t stride = w * 4 + 8;
      std::vector<std::uint8_t> bgra(stride * h);
      for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
          auto* p = &bgra[r * stride + c * 4];
          p[0] = static_cast<std::uint8_t>(c * 255 / w);
          p[1] = static_cast<std::uint8_t>(r * 255 / h);
          p[2] = static_cast<std::uint8_t>((r / 8 + c / 8) % 2 ? 220 : 40);
        }
      std::vector<std::uint8_t> y(w * h), uv((w + 1) / 2 * 2 * ((h + 1) / 2));
      codecs::bgra_to_nv12(bgra.data(), stride, w, h, y.data(), w, uv.data(), (w + 1) / 2 * 2);
      if (!full) {
        auto st = (*enc)->encode_bgra(std::span(bgra).first(stride * h - 1), stride, false);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(),
                  fmt::format("BGRA buffer too small: have {}, need {} (stride {} * height {})",
                              stride * h - 1, stride * h, stride, h));
      }
      const Nv12View view{y.data(), std::size_t(w), uv.data(), std::size_t((w + 1) / 2 * 2)};
      for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(full ? (*enc)->encode_nv12(view, i == 2)
                         : (*enc)->encode_bgra(bgra, stride, i == 2));
      test_support::AvDecoder dec(hevc);
      for (int i = 0; i < 3; ++i) {
        auto f = rx.blocking_recv_for(std::chrono::seconds(10));
        ASSERT_TRUE(f);
        EXPECT_EQ(f->pts, i);
        ASSERT_FALSE(f->dropped);
        EXPECT_EQ(f->keyframe, i != 1) << i;
        EXPECT_EQ(f->parameter_sets.size(), f->keyframe ? (hevc ? 3u : 2u) : 0u);
        std::vector<std::uint8_t> au;
        for (const auto& ps : f->parameter_sets) {
          au.insert(au.end(), {0, 0, 0, 1});
          au.insert(au.end(), ps.begin(), ps.end());
        }
        test_support::append_annex_b(au, f->data, true);
        auto pics = dec.decode(au);
        ASSERT_EQ(pics.size(), 1u);
        // Whole macroblocks, not cropped back to the picture: the surface's rectangles crop.
        EXPECT_EQ(pics[0].width, 176);
        EXPECT_EQ(pics[0].height, 112);
        EXPECT_EQ(pics[0].full_range, full);
        // Full range decodes to our own conversion; the encoder's limited-range one differs in
        // scale only.
        if (full) {
          EXPECT_GE(test_support::plane_psnr(y.data(), w, pics[0].y.data(), pics[0].width, w, h), 38.0);
        }
      }
    }
}

}  // namespace
}  // namespace quorix::h264
