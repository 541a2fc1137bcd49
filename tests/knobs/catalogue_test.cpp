// The server's knob catalogue: defaults with nothing set, and the rules that tie knobs together.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/base/env.hpp"
#include "server/src/knobs.hpp"

namespace quorix::knobs {
namespace {

using std::chrono::milliseconds;

class Catalogue : public ::testing::Test {
 protected:
  void SetUp() override { base::env::clear_overlay(); }
  void TearDown() override { base::env::clear_overlay(); }
  void set(std::map<std::string, std::string, std::less<>> m) {
    base::env::set_overlay(std::move(m));
  }
};

TEST_F(Catalogue, DefaultsWithNothingSet) {
  auto log = read_log_knobs();
  EXPECT_EQ(log.log_max_bytes, 10485760u);
  EXPECT_EQ(log.log_max_files, 5u);
  EXPECT_EQ(log.audit_max_bytes, 10485760u);
  EXPECT_EQ(log.audit_max_files, 5u);
  EXPECT_FALSE(log.audit_json);

  auto h = read_h264_knobs(8000000);
  H264Knobs d;                       // the record's own defaults are the built-in ones
  d.adaptive_floor_bps = 1000000;    // 8 Mbit/s / 8
  d.adaptive_increase_bps = 500000;  // 8 Mbit/s / 16
  EXPECT_EQ(h.length_prefixed, d.length_prefixed);
  EXPECT_EQ(h.udp_ack_active, milliseconds(500));
  EXPECT_EQ(h.udp_ack_stall, milliseconds(200));
  EXPECT_EQ(h.udp_ack_recovery_time, milliseconds(1000));
  EXPECT_EQ(h.udp_max_frame_lag, 16u);
  EXPECT_EQ(h.ack_max_lag, 4u);
  EXPECT_FALSE(h.hevc);
  EXPECT_TRUE(h.udp_watchdog);
  EXPECT_EQ(h.udp_watchdog_time, milliseconds(3000));
  EXPECT_EQ(h.adaptive_floor_bps, d.adaptive_floor_bps);
  EXPECT_EQ(h.adaptive_increase_bps, d.adaptive_increase_bps);
  EXPECT_FLOAT_EQ(h.adaptive_decrease, 0.7f);
  EXPECT_DOUBLE_EQ(h.adaptive_queue_high_ms, 100.0);
  EXPECT_DOUBLE_EQ(h.adaptive_ewma_alpha, 0.3);
  EXPECT_EQ(h.adaptive_retx_tolerance, 2u);
  EXPECT_EQ(h.adaptive_floor_fps, 10u);
  EXPECT_EQ(h.adaptive_seed_rtt_ms, 50u);
  EXPECT_TRUE(h.blank_recovery);
  EXPECT_TRUE(h.blank_recovery_reactivate);
  EXPECT_EQ(h.blank_min_qoe, 24u);
  EXPECT_EQ(h.blank_established_max_wait, milliseconds(30000));
  EXPECT_EQ(h.blank_heal_confirm_ms, 8000u);
  EXPECT_EQ(h.blank_max_attempts, 2u);  // 1, raised to 2 while reactivate is on
  EXPECT_EQ(h.blank_max_rtt_ms, 80u);
  EXPECT_EQ(h.blank_min_wall_reports, 1u);

  auto helpers = read_helper_knobs();
  EXPECT_FALSE(helpers.shield_helper || helpers.hud_helper || helpers.shield_port ||
               helpers.hud_port);
  auto mt = read_multitransport_knobs();
  EXPECT_FALSE(mt.migrate_egfx);
  EXPECT_FALSE(mt.lossy_audio);
  EXPECT_TRUE(mt.auto_reconnect);
  EXPECT_FALSE(udp_offer_fecl());
  EXPECT_TRUE(healthcheck_enabled(false));
  EXPECT_FALSE(healthcheck_enabled(true));
  auto health = read_health_knobs();
  EXPECT_EQ(health.interval_secs, 15u);
  EXPECT_EQ(health.timeout_secs, 30u);
  EXPECT_EQ(health.failures, 2u);
  EXPECT_EQ(read_stats_port(), 40245);
  auto g = read_guard_knobs();
  EXPECT_TRUE(g.enabled);
  EXPECT_EQ(g.rl_window_secs, 60u);
  EXPECT_EQ(g.rl_max, 10u);
  EXPECT_EQ(g.fail_threshold, 5u);
  EXPECT_EQ(g.failfast_secs, 3u);
  EXPECT_EQ(g.cooldown_base_secs, 30u);
  EXPECT_EQ(g.cooldown_max_secs, 900u);
  EXPECT_TRUE(audit_log_enabled());
}

TEST_F(Catalogue, AdaptiveBitrateDefaultsFollowTheBitrate) {
  struct Case {
    std::uint64_t bitrate;
    std::optional<std::string> floor_knob;
    std::uint32_t floor;
    std::uint32_t increase;
  };
  const Case cases[] = {
      {8000000, std::nullopt, 1000000, 500000},
      {2000000, std::nullopt, 500000, 250000},  // the minimums
      {400000, std::nullopt, 400000, 250000},   // the floor is at most the bitrate
      {8000000, "2000000", 2000000, 500000},
      {1000000, "2000000", 1000000, 250000},  // a configured floor too
      {8000000, "0", 1000000, 500000},        // zero: the default
  };
  for (const auto& c : cases) {
    if (c.floor_knob)
      set({{"QUORIX_UDP_ADAPTIVE_FLOOR_BPS", *c.floor_knob}});
    else
      base::env::clear_overlay();
    auto k = read_h264_knobs(c.bitrate);
    EXPECT_EQ(k.adaptive_floor_bps, c.floor) << c.bitrate;
    EXPECT_EQ(k.adaptive_increase_bps, c.increase) << c.bitrate;
  }
}

TEST_F(Catalogue, EdgeCases) {
  set({{"QUORIX_CONN_GUARD", ""}});
  EXPECT_FALSE(read_guard_knobs().enabled);
  set({{"QUORIX_CONN_GUARD", " OFF "}});
  EXPECT_FALSE(read_guard_knobs().enabled);
  set({{"QUORIX_CONN_GUARD", "disabled"}, {"QUORIX_GUARD_RL_MAX", "+12"}});
  EXPECT_TRUE(read_guard_knobs().enabled);
  EXPECT_EQ(read_guard_knobs().rl_max, 12u);
  for (std::string bad : {"1_2", "-12", "0xC", "12abc"}) {
    set({{"QUORIX_GUARD_RL_MAX", bad}});
    EXPECT_EQ(read_guard_knobs().rl_max, 10u) << bad;
  }
  set({{"QUORIX_GUARD_RL_MAX", "0"},
       {"QUORIX_BLANK_RECOVERY_MIN_QOE", "0"},
       {"QUORIX_BLANK_RECOVERY_HEAL_CONFIRM_MS", "4294967296"}});
  EXPECT_EQ(read_guard_knobs().rl_max, 0u);
  EXPECT_EQ(read_h264_knobs(8000000).blank_min_qoe, 24u);
  EXPECT_EQ(read_h264_knobs(8000000).blank_heal_confirm_ms, 8000u);
  // With the guard off its numbers are not read.
  set({{"QUORIX_CONN_GUARD", "0"}, {"QUORIX_GUARD_RL_MAX", "3"}});
  EXPECT_EQ(read_guard_knobs().rl_max, 10u);

  set({{"QUORIX_LOG_MAX_FILES", " 3"},
       {"QUORIX_AUDIT_LOG_MAX_FILES", "0"},
       {"QUORIX_LOG_MAX_BYTES", "1000"}});
  EXPECT_EQ(read_log_knobs().log_max_files, 5u);
  EXPECT_EQ(read_log_knobs().audit_max_files, 0u);
  EXPECT_EQ(read_log_knobs().log_max_bytes, 1000u);

  set({{"QUORIX_EGFX_HEVC", "yes"}});
  EXPECT_FALSE(read_h264_knobs(1).hevc);
  set({{"QUORIX_EGFX_HEVC", "TRUE"}});
  EXPECT_TRUE(read_h264_knobs(1).hevc);
  set({{"QUORIX_EGFX_HEVC", " 1"}});
  EXPECT_FALSE(read_h264_knobs(1).hevc);
  set({{"QUORIX_BLANK_RECOVERY", "off"}});
  EXPECT_TRUE(read_h264_knobs(1).blank_recovery);
  set({{"QUORIX_BLANK_RECOVERY", "False"}});
  EXPECT_FALSE(read_h264_knobs(1).blank_recovery);
  set({{"QUORIX_BLANK_RECOVERY_REACTIVATE", "OFF"}});
  EXPECT_TRUE(read_h264_knobs(1).blank_recovery_reactivate);
  set({{"QUORIX_BLANK_RECOVERY_REACTIVATE", "off"}});
  EXPECT_FALSE(read_h264_knobs(1).blank_recovery_reactivate);
  EXPECT_EQ(read_h264_knobs(1).blank_max_attempts, 1u);  // no longer raised to 2
  set({{"QUORIX_AUTO_RECONNECT", "False"}});
  EXPECT_TRUE(read_multitransport_knobs().auto_reconnect);
  set({{"QUORIX_HEALTHCHECK", "maybe"}});
  EXPECT_TRUE(healthcheck_enabled(false));
  EXPECT_FALSE(healthcheck_enabled(true));
  set({{"QUORIX_HEALTHCHECK_INTERVAL_SECS", "0"}, {"QUORIX_HEALTHCHECK_FAILURES", "0"}});
  EXPECT_EQ(read_health_knobs().interval_secs, 15u);
  EXPECT_EQ(read_health_knobs().failures, 2u);
  set({{"QUORIX_UDP_ADAPTIVE_DECREASE", "1"}, {"QUORIX_ADAPTIVE_EWMA_ALPHA", "1"}});
  EXPECT_FLOAT_EQ(read_h264_knobs(1).adaptive_decrease, 0.7f);
  EXPECT_DOUBLE_EQ(read_h264_knobs(1).adaptive_ewma_alpha, 1.0);
  set({{"QUORIX_UDP_ADAPTIVE_DECREASE", "0.5"}});
  EXPECT_FLOAT_EQ(read_h264_knobs(1).adaptive_decrease, 0.5f);
  set({{"QUORIX_UDP_EGFX_MAX_FRAME_LAG", "0"}, {"QUORIX_EGFX_ACK_MAX_LAG", "9"}});
  EXPECT_EQ(read_h264_knobs(1).udp_max_frame_lag, 16u);
  EXPECT_EQ(read_h264_knobs(1).ack_max_lag, 9u);
  set({{"QUORIX_STATS_PORT", "0"}});
  EXPECT_EQ(read_stats_port(), 0);
  set({{"QUORIX_STATS_PORT", "70000"}});
  EXPECT_EQ(read_stats_port(), 40245);
  set({{"QUORIX_SHIELD_HELPER", "/opt/q/\xff helper"}, {"QUORIX_SHIELD_PORT", " 40244 "}});
  EXPECT_EQ(read_helper_knobs().shield_helper, std::optional<std::string>("/opt/q/\xff helper"));
  EXPECT_EQ(read_helper_knobs().shield_port, std::optional<std::string>(" 40244 "));
  set({{"QUORIX_AUDIT_LOG", "no"}});
  EXPECT_FALSE(audit_log_enabled());
}

TEST_F(Catalogue, LossyAudioSwitchesThreeKnobsOn) {
  ::setenv("QUORIX_UDP_OFFER_FECL", "0", 1);
  EXPECT_FALSE(udp_offer_fecl());
  enable_lossy_audio_knobs();
  EXPECT_TRUE(udp_offer_fecl());  // the inherited "0" is overridden
  EXPECT_EQ(base::env::get("QUORIX_UDP_LOSSY_DELIVERY"), std::optional<std::string>("1"));
  EXPECT_EQ(base::env::get("QUORIX_UDP_LOSSY_AUDIO_DUP"), std::optional<std::string>("1"));
  ::unsetenv("QUORIX_UDP_OFFER_FECL");
}

}  // namespace
}  // namespace quorix::knobs
