// The server's knob catalogue: defaults with nothing set, and the rules that tie knobs together.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/base/env.hpp"
#include "server/rdp/server/multitransport/listener.hpp"
#include "server/src/auth_guard.hpp"
#include "server/src/knobs.hpp"

namespace quorix::knobs {
namespace {

using std::chrono::milliseconds;

// Checks how the server's knob readers turn text settings into typed values: built-in defaults,
// derived values, limits and rejected input. A test puts name and text pairs into the environment
// overlay and then calls a reader, which parses the settings afresh on that call, so the overlay
// must be set before the read. The last test instead starts from a variable in the real process
// environment. The overlay outlives a single test, so the fixture clears it on both sides. The
// table-driven test near the end runs one list of inputs over many numeric knobs, with the
// expected result computed per row.
std::uint64_t rl_max() { return auth_guard::GuardLimits::from_env().max_attempts; }

class Catalogue : public ::testing::Test {
 protected:
  // Clearing before as well as after keeps a test independent of whatever ran earlier in the same
  // process, so the tests can run in any order.
  void SetUp() override { base::env::clear_overlay(); }
  void TearDown() override { base::env::clear_overlay(); }
  // Takes the map by value and moves it on, so callers can pass a braced list. An empty map stands
  // for nothing configured.
  void set(std::map<std::string, std::string, std::less<>> m) {
    base::env::set_overlay(std::move(m));
  }
};

// The expected numbers are written out rather than taken from the code under test, so a changed
// default fails here and has to be changed on purpose.
TEST_F(Catalogue, DefaultsWithNothingSet) {
  auto log = read_log_knobs();
  EXPECT_EQ(log.log_max_bytes, 10485760u);
  EXPECT_EQ(log.log_max_files, 5u);
  EXPECT_EQ(log.audit_max_bytes, 10485760u);
  EXPECT_EQ(log.audit_max_files, 5u);
  EXPECT_FALSE(log.audit_json);

  // The bitrate is an argument because two of the defaults, the adaptive floor and the adaptive
  // increase, are derived from it.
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
  // These four are optionals, so the test is for presence: one that held even an empty text would
  // count as set and fail.
  EXPECT_FALSE(helpers.shield_helper || helpers.hud_helper || helpers.shield_port ||
               helpers.hud_port);
  auto mt = read_multitransport_knobs();
  EXPECT_FALSE(mt.migrate_egfx);
  EXPECT_FALSE(mt.lossy_audio);
  EXPECT_TRUE(auto_reconnect_enabled());
  EXPECT_FALSE(udp_offer_fecl());
  // With nothing set the argument decides the result, and inverted: false gives an enabled health
  // check, true a disabled one.
  EXPECT_TRUE(healthcheck_enabled(false));
  EXPECT_FALSE(healthcheck_enabled(true));
  auto health = read_health_knobs();
  EXPECT_EQ(health.interval_secs, 15u);
  EXPECT_EQ(health.timeout_secs, 30u);
  EXPECT_EQ(health.failures, 2u);
  EXPECT_EQ(read_stats_port(), 40245);
  // The connection guard's own readers.
  EXPECT_TRUE(auth_guard::guard_enabled());
  auto g = auth_guard::GuardLimits::from_env();
  EXPECT_EQ(g.window, std::chrono::seconds(60));
  EXPECT_EQ(g.max_attempts, 10u);
  EXPECT_EQ(g.fail_threshold, 5u);
  EXPECT_EQ(g.failfast, std::chrono::seconds(3));
  EXPECT_EQ(g.cooldown_base, std::chrono::seconds(30));
  EXPECT_EQ(g.cooldown_max, std::chrono::seconds(900));
  EXPECT_TRUE(auth_guard::audit_enabled());
}

// The derived floor is bitrate / 8 but at least 500000, then capped at the bitrate; the derived
// increase is bitrate / 16 but at least 250000.
TEST_F(Catalogue, AdaptiveBitrateDefaultsFollowTheBitrate) {
  struct Case {
    std::uint64_t bitrate;
    // Empty means the knob is left unset, which is a different case from a configured "0",
    // although both end in the derived default.
    std::optional<std::string> floor_knob;
    std::uint32_t floor;
    std::uint32_t increase;
  };
  // At 2000000 the divisions give 250000 and 125000, so both minimums apply. At 400000 the floor
  // is first raised to 500000 and then cut to 400000, which shows that the cap comes after the
  // minimum. With 1000000 and a configured 2000000 the floor is cut to 1000000, while the
  // increase, 62500 by division, is raised to 250000.
  const Case cases[] = {
      {8000000, std::nullopt, 1000000, 500000},
      {2000000, std::nullopt, 500000, 250000},  // the minimums
      {400000, std::nullopt, 400000, 250000},   // the floor is at most the bitrate
      {8000000, "2000000", 2000000, 500000},
      {1000000, "2000000", 1000000, 250000},  // a configured floor too
      {8000000, "0", 1000000, 500000},        // zero: the default
  };
  // A case without a knob clears the overlay, so that the floor configured by another case cannot
  // reach it.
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

// The readers do not share one grammar: they differ in whether they trim blanks, ignore case or
// accept zero. These checks pin the differences, so moving a knob to another parser shows up here.
TEST_F(Catalogue, EdgeCases) {
  set({{"QUORIX_CONN_GUARD", ""}});
  EXPECT_FALSE(auth_guard::guard_enabled());
  set({{"QUORIX_CONN_GUARD", " OFF "}});
  // This switch ignores surrounding blanks and letter case.
  EXPECT_FALSE(auth_guard::guard_enabled());
  set({{"QUORIX_CONN_GUARD", "disabled"}, {"QUORIX_GUARD_RL_MAX", "+12"}});
  // A word the switch does not know, such as "disabled", leaves the guard on.
  EXPECT_TRUE(auth_guard::guard_enabled());
  // A leading plus sign is accepted.
  EXPECT_EQ(rl_max(), 12u);
  // The whole text has to be a number: "12abc" gives the default 10, not the 12 it begins with,
  // and hexadecimal and digit separators are refused too.
  for (std::string bad : {"1_2", "-12", "0xC", "12abc"}) {
    set({{"QUORIX_GUARD_RL_MAX", bad}});
    EXPECT_EQ(rl_max(), 10u) << bad;
  }
  set({{"QUORIX_GUARD_RL_MAX", "0"},
       {"QUORIX_BLANK_RECOVERY_MIN_QOE", "0"},
       {"QUORIX_BLANK_RECOVERY_HEAL_CONFIRM_MS", "4294967296"}});
  // Zero is a real value for this limit and is kept, whereas for the minimum QoE below it means
  // the default.
  EXPECT_EQ(rl_max(), 0u);
  EXPECT_EQ(read_h264_knobs(8000000).blank_min_qoe, 24u);
  // 4294967296 is 2^32, one more than 32 bits hold. It gives the default 8000, where a plain
  // narrowing would give 0.
  EXPECT_EQ(read_h264_knobs(8000000).blank_heal_confirm_ms, 8000u);
  // With the guard off no guard is built, so its numbers are never read (the assembly's test).

  set({{"QUORIX_LOG_MAX_FILES", " 3"},
       {"QUORIX_AUDIT_LOG_MAX_FILES", "0"},
       {"QUORIX_LOG_MAX_BYTES", "1000"}});
  // A leading blank makes this number invalid, so the default 5 comes back; the guard switch above
  // trims its text.
  EXPECT_EQ(read_log_knobs().log_max_files, 5u);
  EXPECT_EQ(read_log_knobs().audit_max_files, 0u);
  EXPECT_EQ(read_log_knobs().log_max_bytes, 1000u);

  set({{"QUORIX_EGFX_HEVC", "yes"}});
  // Only some spellings switch this on: "TRUE" does, so case is ignored, but "yes" and a "1" after
  // a blank do not.
  EXPECT_FALSE(read_h264_knobs(1).hevc);
  set({{"QUORIX_EGFX_HEVC", "TRUE"}});
  EXPECT_TRUE(read_h264_knobs(1).hevc);
  set({{"QUORIX_EGFX_HEVC", " 1"}});
  EXPECT_FALSE(read_h264_knobs(1).hevc);
  set({{"QUORIX_BLANK_RECOVERY", "off"}});
  // "off" is not a word this switch knows, so recovery stays on; "False" turns it off.
  EXPECT_TRUE(read_h264_knobs(1).blank_recovery);
  set({{"QUORIX_BLANK_RECOVERY", "False"}});
  EXPECT_FALSE(read_h264_knobs(1).blank_recovery);
  set({{"QUORIX_BLANK_RECOVERY_REACTIVATE", "OFF"}});
  // Here lower-case "off" works and "OFF" does not, so the match is case-sensitive, unlike the
  // guard switch.
  EXPECT_TRUE(read_h264_knobs(1).blank_recovery_reactivate);
  set({{"QUORIX_BLANK_RECOVERY_REACTIVATE", "off"}});
  EXPECT_FALSE(read_h264_knobs(1).blank_recovery_reactivate);
  EXPECT_EQ(read_h264_knobs(1).blank_max_attempts, 1u);  // no longer raised to 2
  set({{"QUORIX_AUTO_RECONNECT", "False"}});
  // "False" does not turn reconnection off.
  EXPECT_TRUE(auto_reconnect_enabled());
  set({{"QUORIX_HEALTHCHECK", "maybe"}});
  // An unknown word behaves as if nothing were set, so the argument decides again.
  EXPECT_TRUE(healthcheck_enabled(false));
  EXPECT_FALSE(healthcheck_enabled(true));
  set({{"QUORIX_HEALTHCHECK_INTERVAL_SECS", "0"}, {"QUORIX_HEALTHCHECK_FAILURES", "0"}});
  EXPECT_EQ(read_health_knobs().interval_secs, 15u);
  EXPECT_EQ(read_health_knobs().failures, 2u);
  set({{"QUORIX_UDP_ADAPTIVE_DECREASE", "1"}, {"QUORIX_ADAPTIVE_EWMA_ALPHA", "1"}});
  // The two ranges end differently: a decrease of exactly 1 is refused and gives 0.7, while a
  // smoothing factor of exactly 1 is accepted.
  EXPECT_FLOAT_EQ(read_h264_knobs(1).adaptive_decrease, 0.7f);
  EXPECT_DOUBLE_EQ(read_h264_knobs(1).adaptive_ewma_alpha, 1.0);
  set({{"QUORIX_UDP_ADAPTIVE_DECREASE", "0.5"}});
  EXPECT_FLOAT_EQ(read_h264_knobs(1).adaptive_decrease, 0.5f);
  set({{"QUORIX_UDP_EGFX_MAX_FRAME_LAG", "0"}, {"QUORIX_EGFX_ACK_MAX_LAG", "9"}});
  EXPECT_EQ(read_h264_knobs(1).udp_max_frame_lag, 16u);
  EXPECT_EQ(read_h264_knobs(1).ack_max_lag, 9u);
  set({{"QUORIX_STATS_PORT", "0"}});
  // Port 0 is kept as given and does not turn into the default.
  EXPECT_EQ(read_stats_port(), 0);
  set({{"QUORIX_STATS_PORT", "70000"}});
  // 70000 does not fit a 16-bit port. It gives the default, where a narrowing would leave 70000 -
  // 65536 = 4464.
  EXPECT_EQ(read_stats_port(), 40245);
  set({{"QUORIX_SHIELD_HELPER", "/opt/q/\xff helper"}, {"QUORIX_SHIELD_PORT", " 40244 "}});
  // Helper settings pass through byte for byte: the 0xFF byte, which is not valid UTF-8, survives,
  // and the blanks around the port text are not trimmed.
  EXPECT_EQ(read_helper_knobs().shield_helper, std::optional<std::string>("/opt/q/\xff helper"));
  EXPECT_EQ(read_helper_knobs().shield_port, std::optional<std::string>(" 40244 "));
  set({{"QUORIX_AUDIT_LOG", "no"}});
  EXPECT_FALSE(auth_guard::audit_enabled());
}

// Every numeric knob at zero, at its type's largest value and past it: a value that does not fit
// gives the default or saturates, and never wraps into a small (or negative) one.
TEST_F(Catalogue, EveryNumericKnobAtZeroMaxAndBeyond) {
  static constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();
  static constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  // Held as unsigned so that it can be compared with the parsed values without mixing signs.
  static constexpr std::uint64_t kI64 =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  static constexpr std::uint64_t kBitrate = 8000000;
  using Read = std::function<std::uint64_t()>;
  using Map = std::function<std::uint64_t(std::uint64_t)>;
  const Map same = [](std::uint64_t v) { return v; };
  // For values kept in a signed 64-bit count. The largest unsigned input, 18446744073709551615, is
  // expected as 9223372036854775807; a plain conversion would make it -1.
  const Map signed_cap = [](std::uint64_t v) { return std::min(v, kI64); };
  // Wraps a field picker in a reader that parses the knobs again on each call, so it sees the
  // overlay in force at that moment. The stated return type gives the differing lambdas one common
  // type.
  auto h264 = [](auto field) -> Read {
    return [field] { return static_cast<std::uint64_t>(field(read_h264_knobs(kBitrate))); };
  };
  // Seconds the guard holds as saturating nanoseconds.
  static constexpr std::uint64_t kNanoSecsMax =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000000000);
  // The largest signed nanosecond count holds 9223372036 whole seconds, so larger settings are
  // expected as that number.
  const Map secs_cap = [](std::uint64_t v) { return std::min(v, kNanoSecsMax); };
  // Takes a pointer to a duration member. The cast to seconds drops the fraction left in a
  // saturated nanosecond count, which is why the cap is a whole number.
  auto guard_secs = [](auto member) -> Read {
    return [member] {
      return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                            auth_guard::GuardLimits::from_env().*member)
                                            .count());
    };
  };
  // Uses the raw count, so it suits only members that are held in milliseconds.
  auto ms = [](auto member) -> Read {
    return [member] {
      return static_cast<std::uint64_t>((read_h264_knobs(kBitrate).*member).count());
    };
  };
  // One knob with its reader and the rules from which the expected results are computed.
  struct Row {
    const char* name;
    Read read;
    // Expected when the knob is unset and also when its text is refused.
    std::uint64_t def;
    std::uint64_t type_max;  // the largest value the reader accepts
    // When true, "0" must give the default; otherwise it goes through the mapping like any
    // accepted number.
    bool zero_is_default;
    Map parsed;  // what a value the reader accepts becomes
  };
  // Accepting and holding are separate limits. The failure threshold accepts 64-bit input and then
  // saturates at 32 bits, so 2^32 becomes 4294967295, while a row with a 32-bit maximum refuses
  // 2^32 and returns its default. A new knob needs the maximum its parser accepts, not the width
  // of its field.
  const std::vector<Row> rows = {
      {"QUORIX_LOG_MAX_BYTES", [] { return read_log_knobs().log_max_bytes; }, 10485760, kU64, true,
       same},
      {"QUORIX_LOG_MAX_FILES", [] { return read_log_knobs().log_max_files; }, 5, kU64, false, same},
      {"QUORIX_AUDIT_LOG_MAX_BYTES", [] { return read_log_knobs().audit_max_bytes; }, 10485760,
       kU64, true, same},
      {"QUORIX_AUDIT_LOG_MAX_FILES", [] { return read_log_knobs().audit_max_files; }, 5, kU64,
       false, same},
      {"QUORIX_UDP_EGFX_ACK_ACTIVE_MS", ms(&H264Knobs::udp_ack_active), 500, kU64, false,
       signed_cap},
      {"QUORIX_UDP_EGFX_ACK_STALL_MS", ms(&H264Knobs::udp_ack_stall), 200, kU64, false, signed_cap},
      {"QUORIX_UDP_EGFX_ACK_RECOVERY_MS", ms(&H264Knobs::udp_ack_recovery_time), 1000, kU64, false,
       signed_cap},
      {"QUORIX_UDP_EGFX_MAX_FRAME_LAG",
       h264([](const H264Knobs& k) { return k.udp_max_frame_lag; }), 16, kU64, true, same},
      {"QUORIX_EGFX_ACK_MAX_LAG", h264([](const H264Knobs& k) { return k.ack_max_lag; }), 4, kU64,
       true, same},
      {"QUORIX_UDP_EGFX_WATCHDOG_MS", ms(&H264Knobs::udp_watchdog_time), 3000, kU64, true,
       signed_cap},
      {"QUORIX_UDP_EGFX_WATCHDOG_ACTIVE_MS", ms(&H264Knobs::udp_watchdog_active), 1000, kU64, true,
       signed_cap},
      {"QUORIX_UDP_ADAPTIVE_FLOOR_BPS",
       h264([](const H264Knobs& k) { return k.adaptive_floor_bps; }), kBitrate / 8, kU32, true,
       [](std::uint64_t v) { return std::min(v, kBitrate); }},
      {"QUORIX_UDP_ADAPTIVE_INCREASE_BPS",
       h264([](const H264Knobs& k) { return k.adaptive_increase_bps; }), kBitrate / 16, kU32, true,
       same},
      {"QUORIX_UDP_ADAPTIVE_INTERVAL_MS", ms(&H264Knobs::adaptive_interval), 300, kU64, true,
       signed_cap},
      {"QUORIX_UDP_ADAPTIVE_RETX_TOLERANCE",
       h264([](const H264Knobs& k) { return k.adaptive_retx_tolerance; }), 2, kU64, false, same},
      {"QUORIX_ADAPTIVE_FLOOR_FPS", h264([](const H264Knobs& k) { return k.adaptive_floor_fps; }),
       10, kU32, true, same},
      {"QUORIX_ADAPTIVE_SEED_RTT_MS",
       h264([](const H264Knobs& k) { return k.adaptive_seed_rtt_ms; }), 50, kU32, false, same},
      {"QUORIX_BLANK_RECOVERY_MIN_QOE", h264([](const H264Knobs& k) { return k.blank_min_qoe; }),
       24, kU32, true, same},
      {"QUORIX_BLANK_RECOVERY_MIN_RENDER_REPORTS",
       h264([](const H264Knobs& k) { return k.blank_min_render_reports; }), 3, kU32, true, same},
      {"QUORIX_BLANK_RECOVERY_ESTABLISHED_REPORTS",
       h264([](const H264Knobs& k) { return k.blank_established_reports; }), 40, kU32, true, same},
      {"QUORIX_BLANK_RECOVERY_ESTABLISHED_MIN_QOE",
       h264([](const H264Knobs& k) { return k.blank_established_min_qoe; }), 160, kU32, true, same},
      {"QUORIX_BLANK_RECOVERY_ESTABLISHED_MAX_WAIT_MS", ms(&H264Knobs::blank_established_max_wait),
       30000, kU64, true, signed_cap},
      {"QUORIX_BLANK_RECOVERY_ESTABLISHED_WALL_REPORTS",
       h264([](const H264Knobs& k) { return k.blank_established_wall_reports; }), 16, kU32, true,
       same},
      {"QUORIX_BLANK_RECOVERY_ARM_MS", ms(&H264Knobs::blank_arm), 3000, kU64, true, signed_cap},
      {"QUORIX_BLANK_RECOVERY_RETRY_MS", ms(&H264Knobs::blank_retry), 4000, kU64, true, signed_cap},
      {"QUORIX_BLANK_RECOVERY_HEAL_CONFIRM_MS",
       h264([](const H264Knobs& k) { return k.blank_heal_confirm_ms; }), 8000, kU32, false, same},
      // 1 by default, raised to 2 while reactivation is on (the default).
      {"QUORIX_BLANK_RECOVERY_MAX_ATTEMPTS",
       h264([](const H264Knobs& k) { return k.blank_max_attempts; }), 2, kU32, true,
       [](std::uint64_t v) { return std::max<std::uint64_t>(v, 2); }},
      {"QUORIX_BLANK_RECOVERY_MAX_CONSECUTIVE_DROPS",
       h264([](const H264Knobs& k) { return k.blank_max_consecutive_drops; }), 3, kU32, true, same},
      {"QUORIX_BLANK_RECOVERY_MAX_RTT_MS",
       h264([](const H264Knobs& k) { return k.blank_max_rtt_ms; }), 80, kU32, false, same},
      {"QUORIX_BLANK_RECOVERY_MAX_WAIT_MS", ms(&H264Knobs::blank_max_wait), 4000, kU64, true,
       signed_cap},
      {"QUORIX_BLANK_RECOVERY_MIN_WALL_REPORTS",
       h264([](const H264Knobs& k) { return k.blank_min_wall_reports; }), 1, kU32, true, same},
      {"QUORIX_HEALTHCHECK_INTERVAL_SECS", [] { return read_health_knobs().interval_secs; }, 15,
       kU64, true, same},
      {"QUORIX_HEALTHCHECK_TIMEOUT_SECS", [] { return read_health_knobs().timeout_secs; }, 30, kU64,
       true, same},
      {"QUORIX_HEALTHCHECK_FAILURES", [] { return std::uint64_t{read_health_knobs().failures}; }, 2,
       kU32, true, same},
      {"QUORIX_STATS_PORT", [] { return std::uint64_t{read_stats_port()}; }, kDefaultStatsPort,
       65535, false, same},
      // The guard's limits as the guard holds them: durations saturate at the largest
      // nanosecond count, the threshold at 32 bits (2^32 must not wrap to 0, no lockout).
      {"QUORIX_GUARD_RL_WINDOW_SECS", guard_secs(&auth_guard::GuardLimits::window), 60, kU64, false,
       secs_cap},
      {"QUORIX_GUARD_RL_MAX", [] { return rl_max(); }, 10, kU64, false, same},
      {"QUORIX_GUARD_FAIL_THRESHOLD",
       [] { return std::uint64_t{auth_guard::GuardLimits::from_env().fail_threshold}; }, 5, kU64,
       false, [](std::uint64_t v) { return std::min(v, kU32); }},
      {"QUORIX_GUARD_FAILFAST_SECS", guard_secs(&auth_guard::GuardLimits::failfast), 3, kU64, false,
       secs_cap},
      {"QUORIX_GUARD_COOLDOWN_BASE_SECS", guard_secs(&auth_guard::GuardLimits::cooldown_base), 30,
       kU64, false, secs_cap},
      {"QUORIX_GUARD_COOLDOWN_MAX_SECS", guard_secs(&auth_guard::GuardLimits::cooldown_max), 900,
       kU64, false, secs_cap},
      // Kept below the 60 s idle collection: 55 s at most.
      {"QUORIX_UDP_TUNNEL_DEAD_SECS",
       [] { return tessel::multitransport::ListenerKnobs::from_env().dead_ms; }, 30000, kU64, false,
       [](std::uint64_t v) { return v >= 60 ? std::uint64_t{55000} : v * 1000; }},
      // Held as signed seconds afterwards.
      {"QUORIX_UDP_MT_COOLDOWN_SECS",
       [] { return tessel::multitransport::ListenerKnobs::from_env().cooldown_secs; }, 600, kU64,
       false, signed_cap},
  };
  for (const auto& row : rows) {
    // Adds the knob's name to a failure message, since the checks below are shared by the whole
    // table.
    SCOPED_TRACE(row.name);
    set({});
    EXPECT_EQ(row.read(), row.def) << "unset";
    // The first value past the limit: 65536 for the port, 4294967296 for a 32-bit knob. For 64
    // bits it has to be a literal, because adding 1 to the maximum would wrap to 0.
    const std::string beyond =
        row.type_max == kU64 ? "18446744073709551616" : std::to_string(row.type_max + 1);
    struct Case {
      std::string value;
      std::uint64_t expect;
    };
    // For the statistics port this expects 0, 7, 65535 and 65534 unchanged and the default for
    // 65536. The values near 2^64 and the negative ones catch a parser that wraps, and "12abc" one
    // that stops at the first letter.
    const std::vector<Case> cases = {
        {"0", row.zero_is_default ? row.def : row.parsed(0)},
        {"7", row.parsed(7)},
        {std::to_string(row.type_max), row.parsed(row.type_max)},
        {std::to_string(row.type_max - 1), row.parsed(row.type_max - 1)},
        {beyond, row.def},
        {"18446744073709551616", row.def},
        {"99999999999999999999", row.def},
        {"-1", row.def},
        {"-9223372036854775808", row.def},
        {"junk", row.def},
        {"12abc", row.def},
        {"", row.def},
    };
    for (const auto& c : cases) {
      set({{row.name, c.value}});
      // The quotes make an empty or blank value visible in the failure message.
      EXPECT_EQ(row.read(), c.expect) << "'" << c.value << "'";
    }
  }
}

// The starting value is put into the process environment, as one inherited from a parent process
// would be. The checks do not abort the test on failure, so the clean-up on its last line still
// runs.
TEST_F(Catalogue, LossyAudioSwitchesThreeKnobsOn) {
  ::setenv("QUORIX_UDP_OFFER_FECL", "0", 1);
  EXPECT_FALSE(udp_offer_fecl());
  enable_lossy_audio_knobs();
  EXPECT_TRUE(udp_offer_fecl());  // the inherited "0" is overridden
  // These two are read back as raw text, since the call must leave exactly "1" in them.
  EXPECT_EQ(base::env::get("QUORIX_UDP_LOSSY_DELIVERY"), std::optional<std::string>("1"));
  EXPECT_EQ(base::env::get("QUORIX_UDP_LOSSY_AUDIO_DUP"), std::optional<std::string>("1"));
  ::unsetenv("QUORIX_UDP_OFFER_FECL");
}

}  // namespace
}  // namespace quorix::knobs
