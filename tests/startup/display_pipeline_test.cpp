// Display geometry and the graphics-pipeline settings: the example values of the settings
// table, the geometry rules with and without a virtual display, and the failures.
#include "server/src/display_pipeline.hpp"

#include <gtest/gtest.h>

#include "common/base/env.hpp"
#include "tests/auth_guard/capture_sink.hpp"

namespace quorix {
namespace {

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override { base::env::clear_overlay(); }
  void TearDown() override { base::env::clear_overlay(); }
  DisplayPipelineConfig build(const Args& a, bool macos13 = true) {
    return build(a, [macos13] { return macos13; });
  }
  DisplayPipelineConfig build(const Args& a, const std::function<bool()>& hevc_encodable) {
    DisplayGeometry g;
    g.width = 1920;
    g.height = 1080;
    g.fps = a.fps.value_or(60);
    g.desktop_size = std::make_shared<std::atomic<std::uint32_t>>(pack_size(1920, 1080));
    return build_pipeline_config(a, g, PipelineCells{}, hevc_encodable);
  }
};

TEST_F(Pipeline, Defaults) {
  Args a;
  a.enable_h264 = true;
  auto c = build(a);
  EXPECT_EQ(c.h264.ceiling_bps, 6'000'000u);
  EXPECT_EQ(c.h264.fps, 60u);
  EXPECT_EQ(c.h264.max_in_flight, 2u);
  EXPECT_EQ(c.h264.wire_format, h264::WireFormat::AnnexB);
  EXPECT_EQ(c.adaptive.floor_bps, 750'000u);
  EXPECT_EQ(c.adaptive.increase_bps, 375'000u);
  EXPECT_EQ(c.adaptive.normal_keyframe_frames, 120u);
  EXPECT_EQ(c.adaptive.stretched_keyframe_frames, 36'000u);
  EXPECT_EQ(c.adaptive.floor_frame_interval, std::chrono::milliseconds(100));
  EXPECT_EQ(c.h264.ack_max_lag, 4u);
  EXPECT_EQ(c.h264.udp_max_frame_lag, 16u);
  EXPECT_TRUE(c.h264.udp_watchdog);
  EXPECT_EQ(c.blank.max_attempts, 2u);
  EXPECT_EQ(c.generation->load(), 1u);
  EXPECT_EQ(c.blank_drops->load(), 0u);
}

TEST_F(Pipeline, ExampleValues) {
  EXPECT_EQ(ceiling_bps_for(5000), 4'294'967'295u);
  EXPECT_EQ(ceiling_bps_for(0), 1'000'000u);
  EXPECT_EQ(normal_keyframe_frames(15, 0.01f), 1u);
  EXPECT_EQ(stretched_keyframe_frames(15, 1), 9000u);
  EXPECT_EQ(normal_keyframe_frames(0, 2.0f), 1u);
  EXPECT_EQ(stretched_keyframe_frames(0, 1), 2u);
  EXPECT_EQ(normal_keyframe_frames(1, 2.5f), 3u);  // halves away from zero

  Args two;
  two.enable_h264 = true;
  two.bitrate = 2;
  auto c = build(two);
  EXPECT_EQ(c.adaptive.floor_bps, 500'000u);
  EXPECT_EQ(c.adaptive.increase_bps, 250'000u);
  base::env::set("QUORIX_UDP_ADAPTIVE_FLOOR_BPS", "9000000");
  EXPECT_EQ(build(two).adaptive.floor_bps, 2'000'000u);
}

TEST_F(Pipeline, KnobTable) {
  struct Case {
    const char* name;
    const char* value;
    std::function<bool(const DisplayPipelineConfig&)> check;
  };
  const std::vector<Case> cases = {
      {"QUORIX_ADAPTIVE_FLOOR_FPS", "3",
       [](auto& c) { return c.adaptive.floor_frame_interval.count() == 333; }},
      {"QUORIX_ADAPTIVE_FLOOR_FPS", "1000",
       [](auto& c) { return c.adaptive.floor_frame_interval.count() == 1; }},
      {"QUORIX_ADAPTIVE_FLOOR_FPS", "2000",
       [](auto& c) { return c.adaptive.floor_frame_interval.count() == 0; }},
      {"QUORIX_EGFX_ACK_MAX_LAG", "0", [](auto& c) { return c.h264.ack_max_lag == 4; }},
      {"QUORIX_UDP_EGFX_MAX_FRAME_LAG", "+8",
       [](auto& c) { return c.h264.udp_max_frame_lag == 8; }},
      {"QUORIX_BLANK_RECOVERY_MAX_ATTEMPTS", "1",
       [](auto& c) { return c.blank.max_attempts == 2; }},
      {"QUORIX_H264_LENGTH_PREFIXED", "TRUE",
       [](auto& c) { return c.h264.wire_format == h264::WireFormat::LengthPrefixed; }},
      {"QUORIX_UDP_EGFX_WATCHDOG", "false", [](auto& c) { return !c.h264.udp_watchdog; }},
      {"QUORIX_UDP_ADAPTIVE_BITRATE", "on", [](auto& c) { return c.adaptive.enabled; }},
      {"QUORIX_EGFX_HEVC", "1", [](auto& c) { return c.h264.want_hevc; }},
  };
  for (const auto& k : cases) {
    base::env::clear_overlay();
    base::env::set(k.name, k.value);
    Args a;
    a.enable_h264 = true;
    EXPECT_TRUE(k.check(build(a))) << k.name << "=" << k.value;
  }
  base::env::clear_overlay();
  base::env::set("QUORIX_BLANK_RECOVERY_MAX_ATTEMPTS", "1");
  base::env::set("QUORIX_BLANK_RECOVERY_REACTIVATE", "off");
  Args a;
  a.enable_h264 = true;
  EXPECT_EQ(build(a).blank.max_attempts, 1u);
}

TEST_F(Pipeline, HevcNeedsMacos13) {
  base::env::set("QUORIX_EGFX_HEVC", "1");
  Args a;
  a.enable_h264 = true;
  kx_test::CaptureSink sink;
  base::log::set_sink(&sink);
  auto c = build(a, false);
  base::log::set_sink(nullptr);
  EXPECT_FALSE(c.h264.want_hevc);
  bool warned = false;
  for (auto& e : sink.take())
    warned |=
        e.message ==
        "EGFX_HEVC is set but this macOS cannot produce decodable HEVC (needs 13+); using H.264";
  EXPECT_TRUE(warned);
}

// The system is asked whether it can encode HEVC (a question that builds an encoder) only when
// HEVC is wanted.
TEST_F(Pipeline, HevcEncoderAskedForOnlyWhenHevcIsWanted) {
  for (bool wanted : {false, true}) {
    SCOPED_TRACE(wanted ? "QUORIX_EGFX_HEVC=1" : "no QUORIX_EGFX_HEVC");
    base::env::clear_overlay();
    if (wanted) base::env::set("QUORIX_EGFX_HEVC", "1");
    Args a;
    a.enable_h264 = true;
    int asked = 0;
    auto c = build(a, [&] {
      ++asked;
      return true;
    });
    EXPECT_EQ(asked, wanted ? 1 : 0);
    EXPECT_EQ(c.h264.want_hevc, wanted);
  }
}

TEST_F(Pipeline, CopiesShareHandles) {
  Args a;
  a.enable_h264 = true;
  auto c = build(a);
  auto copy = c;
  copy.cells.egfx_on_udp->store(true);
  EXPECT_TRUE(c.cells.egfx_on_udp->load());
  EXPECT_EQ(copy.desktop_size.get(), c.desktop_size.get());
}

struct GeometryCase {
  const char* name;
  std::function<void(Args&)> opts;
  std::uint16_t width, height;
  bool auto_adopt;
};

TEST(Geometry, MainDisplayRules) {
  const std::vector<GeometryCase> cases = {
      {"defaults", [](Args&) {}, 1920, 1080, true},
      {"width alone", [](Args& a) { a.width = 1280; }, 1280, 1080, false},
      {"hidpi", [](Args& a) { a.hidpi = true; }, 3840, 2160, false},
      {"hidpi with width",
       [](Args& a) {
         a.hidpi = true;
         a.width = 1280;
       },
       1280, 1080, false},
      {"no client resolution", [](Args& a) { a.no_client_resolution = true; }, 1920, 1080, false},
  };
  for (const auto& c : cases) {
    platform::SimDisplays::Config cfg;
    cfg.scale = 2;
    platform::SimDisplays displays(cfg);
    platform::SimVirtualDisplays vds;
    Args a;
    c.opts(a);
    auto g = decide_display_geometry(a, std::nullopt, displays, vds);
    ASSERT_TRUE(g) << c.name;
    EXPECT_EQ(g->width, c.width) << c.name;
    EXPECT_EQ(g->height, c.height) << c.name;
    EXPECT_EQ(g->auto_adopt, c.auto_adopt) << c.name;
    EXPECT_EQ(g->desktop_size->load(), pack_size(c.width, c.height)) << c.name;
    EXPECT_FALSE(g->letterbox->load());
    EXPECT_EQ(g->fps, 15u);
    EXPECT_EQ(g->points_width, 1920.0);
  }
}

TEST(Geometry, FramesPerSecond) {
  platform::SimDisplays displays;
  platform::SimVirtualDisplays vds;
  Args a;
  a.enable_h264 = true;
  EXPECT_EQ(decide_display_geometry(a, std::nullopt, displays, vds)->fps, 60u);
  a.fps = 24;
  EXPECT_EQ(decide_display_geometry(a, std::nullopt, displays, vds)->fps, 24u);
}

TEST(Geometry, PicksMainDisplayOrFirst) {
  platform::SimDisplays::Config cfg;
  cfg.extra = {{7, 1280, 800}};
  platform::SimDisplays displays(cfg);
  platform::SimVirtualDisplays vds;
  displays.set_main(7);
  EXPECT_EQ(decide_display_geometry(Args{}, std::nullopt, displays, vds)->width, 1280);
  displays.set_main(99);
  EXPECT_EQ(decide_display_geometry(Args{}, std::nullopt, displays, vds)->width, 1920);
}

TEST(Geometry, Failures) {
  platform::SimVirtualDisplays vds;
  {
    platform::SimDisplays displays;
    displays.fail_list("The user declined TCCs for application, window, display capture");
    auto g = decide_display_geometry(Args{}, std::nullopt, displays, vds);
    ASSERT_FALSE(g);
    EXPECT_NE(g.error().message().find("fetching the shareable content failed"), std::string::npos);
    EXPECT_NE(g.error().message().find("Screen Recording"), std::string::npos);
    EXPECT_EQ(g.error().root(), "The user declined TCCs for application, window, display capture");
  }
  {
    platform::SimDisplays::Config cfg;
    cfg.width = 70000;
    platform::SimDisplays displays(cfg);
    EXPECT_EQ(decide_display_geometry(Args{}, std::nullopt, displays, vds).error().message(),
              "display width > u16");
  }
  {
    platform::SimDisplays::Config cfg;
    cfg.height = 70000;
    platform::SimDisplays displays(cfg);
    EXPECT_EQ(decide_display_geometry(Args{}, std::nullopt, displays, vds).error().message(),
              "display height > u16");
  }
  {
    platform::SimDisplays displays;
    displays.set_no_mode(true);
    Args a;
    a.hidpi = true;
    kx_test::CaptureSink sink;
    base::log::set_sink(&sink);
    auto g = decide_display_geometry(a, std::nullopt, displays, vds);
    base::log::set_sink(nullptr);
    EXPECT_EQ(g->width, 1920);
    bool warned = false;
    for (auto& e : sink.take())
      warned |=
          e.message == "--hidpi: could not read backing pixel size; staying at logical points";
    EXPECT_TRUE(warned);
  }
}

TEST(Geometry, VirtualDisplay) {
  platform::SimDisplays displays;
  platform::SimVirtualDisplays vds;
  auto made = vds.create({"quorix", 2560, 1440, 0, 0, 0, 0, 0});
  ASSERT_NE(made.object, 0u);
  ASSERT_EQ(vds.apply_settings(made.object, {false, {{2560, 1440, 60}}}),
            platform::ApplyFailure::None);
  auto id = vds.display_id(made.object);
  Args a;
  a.virtual_display = true;
  a.width = 2560;
  a.height = 1440;
  a.hidpi = true;  // plays no part with a virtual display
  kx_test::CaptureSink sink;
  base::log::set_sink(&sink);
  auto g = decide_display_geometry(a, id, displays, vds);
  base::log::set_sink(nullptr);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 2560);
  EXPECT_EQ(g->virtual_display_id, id);
  EXPECT_TRUE(g->auto_adopt);
  EXPECT_EQ(g->points_width, vds.bounds(id).width);
  std::vector<std::string> msgs;
  for (auto& e : sink.take()) msgs.push_back(e.message);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "desktop size (virtual display)");
  EXPECT_EQ(msgs[1],
            "client-resolution auto-adopt enabled — the session will be served at the resolution "
            "the client "
            "requests, re-moding the virtual display to match (--no-client-resolution disables)");
}

}  // namespace
}  // namespace quorix

namespace quorix::platform {
namespace {

TEST(SimDisplayKnob, Forms) {
  auto c = parse_sim_display("2560x1440@2");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->width, 2560u);
  EXPECT_EQ(c->height, 1440u);
  EXPECT_EQ(c->scale, 2u);
  EXPECT_EQ(parse_sim_display("800x600")->scale, 1u);
  for (const char* bad :
       {"", "800", "x600", "800x", "0x600", "800x600@0", "800x600@", "-1x5", "800X600", "123456x1"})
    EXPECT_FALSE(parse_sim_display(bad)) << bad;
}

}  // namespace
}  // namespace quorix::platform
