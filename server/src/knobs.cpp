#include "server/src/knobs.hpp"

#include <algorithm>
#include <limits>

#include "common/base/knobs.hpp"
#include "server/rdp/server/multitransport/cookies.hpp"

namespace quorix::knobs {

using namespace base::knobs;

LogKnobs read_log_knobs() {
  LogKnobs k;
  k.log_max_bytes = env_log_max_bytes("QUORIX_LOG_MAX_BYTES");
  k.log_max_files = env_log_max_files("QUORIX_LOG_MAX_FILES");
  k.audit_max_bytes = env_log_max_bytes("QUORIX_AUDIT_LOG_MAX_BYTES");
  k.audit_max_files = env_log_max_files("QUORIX_AUDIT_LOG_MAX_FILES");
  k.audit_json = env_flag_off("QUORIX_AUDIT_JSON");
  return k;
}

namespace {
std::uint64_t count_or(std::string_view name, std::uint64_t def) {
  auto v = optional_count(name);
  return (!v || *v == 0) ? def : *v;
}
std::uint32_t clamp_u32(std::uint64_t v) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}
}  // namespace

H264Knobs read_h264_knobs(std::uint64_t bitrate_bps) {
  H264Knobs k;
  k.length_prefixed = one_or_true("QUORIX_H264_LENGTH_PREFIXED");
  k.udp_ack_recovery = env_flag_off("QUORIX_UDP_EGFX_ACK_RECOVERY");
  k.udp_ack_active = env_millis("QUORIX_UDP_EGFX_ACK_ACTIVE_MS", 500);
  k.udp_ack_stall = env_millis("QUORIX_UDP_EGFX_ACK_STALL_MS", 200);
  k.udp_ack_recovery_time = env_millis("QUORIX_UDP_EGFX_ACK_RECOVERY_MS", 1000);
  k.udp_max_frame_lag = count_or("QUORIX_UDP_EGFX_MAX_FRAME_LAG", 16);
  k.ack_backpressure = one_or_true("QUORIX_EGFX_ACK_BACKPRESSURE");
  k.ack_max_lag = count_or("QUORIX_EGFX_ACK_MAX_LAG", 4);
  k.hevc = one_or_true("QUORIX_EGFX_HEVC");
  k.udp_watchdog = not_zero_or_false("QUORIX_UDP_EGFX_WATCHDOG");
  k.udp_watchdog_time = env_millis_nonzero("QUORIX_UDP_EGFX_WATCHDOG_MS", 3000);
  k.udp_watchdog_active = env_millis_nonzero("QUORIX_UDP_EGFX_WATCHDOG_ACTIVE_MS", 1000);
  k.udp_adaptive_bitrate = env_flag_off("QUORIX_UDP_ADAPTIVE_BITRATE");
  // The floor never exceeds the bitrate, whether it came from the knob or the default.
  std::uint32_t floor_default = clamp_u32(std::max<std::uint64_t>(bitrate_bps / 8, 500000));
  k.adaptive_floor_bps = clamp_u32(std::min<std::uint64_t>(
      env_u32_nonzero("QUORIX_UDP_ADAPTIVE_FLOOR_BPS", floor_default), bitrate_bps));
  k.adaptive_increase_bps =
      env_u32_nonzero("QUORIX_UDP_ADAPTIVE_INCREASE_BPS",
                      clamp_u32(std::max<std::uint64_t>(bitrate_bps / 16, 250000)));
  k.adaptive_decrease =
      env_f32("QUORIX_UDP_ADAPTIVE_DECREASE", 0.7f, [](float v) { return v > 0.0f && v < 1.0f; });
  k.adaptive_interval = env_millis_nonzero("QUORIX_UDP_ADAPTIVE_INTERVAL_MS", 300);
  k.adaptive_queue_high_ms =
      env_f64("QUORIX_ADAPTIVE_QUEUE_HIGH_MS", 100.0, [](double v) { return v > 0.0; });
  k.adaptive_ewma_alpha =
      env_f64("QUORIX_ADAPTIVE_EWMA_ALPHA", 0.3, [](double v) { return v > 0.0 && v <= 1.0; });
  k.adaptive_retx_tolerance = env_u64("QUORIX_UDP_ADAPTIVE_RETX_TOLERANCE", 2);
  k.adaptive_floor_fps = env_u32_nonzero("QUORIX_ADAPTIVE_FLOOR_FPS", 10);
  k.adaptive_seed_rtt_ms = env_u32("QUORIX_ADAPTIVE_SEED_RTT_MS", 50);
  k.blank_recovery = not_zero_or_false("QUORIX_BLANK_RECOVERY");
  k.blank_recovery_reactivate = reactivate_switch("QUORIX_BLANK_RECOVERY_REACTIVATE");
  k.blank_min_qoe = env_u32_nonzero("QUORIX_BLANK_RECOVERY_MIN_QOE", 24);
  k.blank_min_render_reports = env_u32_nonzero("QUORIX_BLANK_RECOVERY_MIN_RENDER_REPORTS", 3);
  k.blank_established_reports = env_u32_nonzero("QUORIX_BLANK_RECOVERY_ESTABLISHED_REPORTS", 40);
  k.blank_established_min_qoe = env_u32_nonzero("QUORIX_BLANK_RECOVERY_ESTABLISHED_MIN_QOE", 160);
  k.blank_established_max_wait =
      env_millis_nonzero("QUORIX_BLANK_RECOVERY_ESTABLISHED_MAX_WAIT_MS", 30000);
  k.blank_established_wall_reports =
      env_u32_nonzero("QUORIX_BLANK_RECOVERY_ESTABLISHED_WALL_REPORTS", 16);
  k.blank_arm = env_millis_nonzero("QUORIX_BLANK_RECOVERY_ARM_MS", 3000);
  k.blank_retry = env_millis_nonzero("QUORIX_BLANK_RECOVERY_RETRY_MS", 4000);
  k.blank_heal_confirm_ms = env_u32("QUORIX_BLANK_RECOVERY_HEAL_CONFIRM_MS", 8000);
  k.blank_max_attempts = env_u32_nonzero("QUORIX_BLANK_RECOVERY_MAX_ATTEMPTS", 1);
  if (k.blank_recovery_reactivate)
    k.blank_max_attempts = std::max<std::uint32_t>(k.blank_max_attempts, 2);
  k.blank_max_consecutive_drops = env_u32_nonzero("QUORIX_BLANK_RECOVERY_MAX_CONSECUTIVE_DROPS", 3);
  k.blank_max_rtt_ms = env_u32("QUORIX_BLANK_RECOVERY_MAX_RTT_MS", 80);
  k.blank_max_wait = env_millis_nonzero("QUORIX_BLANK_RECOVERY_MAX_WAIT_MS", 4000);
  k.blank_min_wall_reports = env_u32_nonzero("QUORIX_BLANK_RECOVERY_MIN_WALL_REPORTS", 1);
  return k;
}

HelperKnobs read_helper_knobs() {
  HelperKnobs k;
  k.shield_helper = env_path("QUORIX_SHIELD_HELPER");
  k.hud_helper = env_path("QUORIX_HUD_HELPER");
  k.shield_port = env_path("QUORIX_SHIELD_PORT");
  k.hud_port = env_path("QUORIX_HUD_PORT");
  return k;
}

MultitransportKnobs read_multitransport_knobs() {
  MultitransportKnobs k;
  // The session engine's own once-read switch, so both report the same value.
  k.migrate_egfx = tessel::multitransport::migrate_egfx_enabled();
  k.lossy_audio = env_flag_off("QUORIX_UDP_LOSSY_AUDIO");
  return k;
}

bool auto_reconnect_enabled() { return auto_reconnect_switch("QUORIX_AUTO_RECONNECT"); }

bool udp_offer_fecl() { return tessel::multitransport::requested_protocol_knob() == 2; }

void enable_lossy_audio_knobs() {
  set_env_on("QUORIX_UDP_OFFER_FECL");
  set_env_on("QUORIX_UDP_LOSSY_DELIVERY");
  set_env_on("QUORIX_UDP_LOSSY_AUDIO_DUP");
}

bool healthcheck_enabled(bool stdout_is_terminal) {
  return health_switch("QUORIX_HEALTHCHECK", !stdout_is_terminal);
}

HealthKnobs read_health_knobs() {
  HealthKnobs k;
  auto secs = [](std::string_view name, std::uint64_t def) {
    std::uint64_t v = env_u64(name, def);
    return v == 0 ? def : v;
  };
  k.interval_secs = secs("QUORIX_HEALTHCHECK_INTERVAL_SECS", 15);
  k.timeout_secs = secs("QUORIX_HEALTHCHECK_TIMEOUT_SECS", 30);
  k.failures = env_u32_nonzero("QUORIX_HEALTHCHECK_FAILURES", 2);
  return k;
}

std::uint16_t read_stats_port() { return env_port("QUORIX_STATS_PORT", kDefaultStatsPort); }

}  // namespace quorix::knobs
