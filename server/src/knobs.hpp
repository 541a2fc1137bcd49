// The catalogue of the tuning knobs the server's start-up reads: one record per area with the
// built-in defaults, read once at start-up (one is read at each use). Each knob has one reader,
// which the program and its tests both call; the connection guard's knobs (QUORIX_CONN_GUARD,
// QUORIX_AUDIT_LOG and the QUORIX_GUARD_* numbers) are read by the guard itself
// (auth_guard.hpp: guard_enabled, audit_enabled, GuardLimits::from_env).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quorix::knobs {

using std::chrono::milliseconds;

// Logging and the audit file.
struct LogKnobs {
  std::uint64_t log_max_bytes = 10485760;    // QUORIX_LOG_MAX_BYTES
  std::uint64_t log_max_files = 5;           // QUORIX_LOG_MAX_FILES
  std::uint64_t audit_max_bytes = 10485760;  // QUORIX_AUDIT_LOG_MAX_BYTES
  std::uint64_t audit_max_files = 5;         // QUORIX_AUDIT_LOG_MAX_FILES
  bool audit_json = false;                   // QUORIX_AUDIT_JSON
};
LogKnobs read_log_knobs();

// The H.264 / graphics-pipeline settings (read only with H.264 enabled).
struct H264Knobs {
  bool length_prefixed = false;                    // QUORIX_H264_LENGTH_PREFIXED
  bool udp_ack_recovery = false;                   // QUORIX_UDP_EGFX_ACK_RECOVERY
  milliseconds udp_ack_active{500};                // QUORIX_UDP_EGFX_ACK_ACTIVE_MS
  milliseconds udp_ack_stall{200};                 // QUORIX_UDP_EGFX_ACK_STALL_MS
  milliseconds udp_ack_recovery_time{1000};        // QUORIX_UDP_EGFX_ACK_RECOVERY_MS
  std::uint64_t udp_max_frame_lag = 16;            // QUORIX_UDP_EGFX_MAX_FRAME_LAG
  bool ack_backpressure = false;                   // QUORIX_EGFX_ACK_BACKPRESSURE
  std::uint64_t ack_max_lag = 4;                   // QUORIX_EGFX_ACK_MAX_LAG
  bool hevc = false;                               // QUORIX_EGFX_HEVC
  bool udp_watchdog = true;                        // QUORIX_UDP_EGFX_WATCHDOG
  milliseconds udp_watchdog_time{3000};            // QUORIX_UDP_EGFX_WATCHDOG_MS
  milliseconds udp_watchdog_active{1000};          // QUORIX_UDP_EGFX_WATCHDOG_ACTIVE_MS
  bool udp_adaptive_bitrate = false;               // QUORIX_UDP_ADAPTIVE_BITRATE
  std::uint32_t adaptive_floor_bps = 500000;       // QUORIX_UDP_ADAPTIVE_FLOOR_BPS
  std::uint32_t adaptive_increase_bps = 250000;    // QUORIX_UDP_ADAPTIVE_INCREASE_BPS
  float adaptive_decrease = 0.7f;                  // QUORIX_UDP_ADAPTIVE_DECREASE
  milliseconds adaptive_interval{300};             // QUORIX_UDP_ADAPTIVE_INTERVAL_MS
  double adaptive_queue_high_ms = 100.0;           // QUORIX_ADAPTIVE_QUEUE_HIGH_MS
  double adaptive_ewma_alpha = 0.3;                // QUORIX_ADAPTIVE_EWMA_ALPHA
  std::uint64_t adaptive_retx_tolerance = 2;       // QUORIX_UDP_ADAPTIVE_RETX_TOLERANCE
  std::uint32_t adaptive_floor_fps = 10;           // QUORIX_ADAPTIVE_FLOOR_FPS
  std::uint32_t adaptive_seed_rtt_ms = 50;         // QUORIX_ADAPTIVE_SEED_RTT_MS
  bool blank_recovery = true;                      // QUORIX_BLANK_RECOVERY
  bool blank_recovery_reactivate = true;           // QUORIX_BLANK_RECOVERY_REACTIVATE
  std::uint32_t blank_min_qoe = 24;                // QUORIX_BLANK_RECOVERY_MIN_QOE
  std::uint32_t blank_min_render_reports = 3;      // QUORIX_BLANK_RECOVERY_MIN_RENDER_REPORTS
  std::uint32_t blank_established_reports = 40;    // QUORIX_BLANK_RECOVERY_ESTABLISHED_REPORTS
  std::uint32_t blank_established_min_qoe = 160;   // QUORIX_BLANK_RECOVERY_ESTABLISHED_MIN_QOE
  milliseconds blank_established_max_wait{30000};  // QUORIX_BLANK_RECOVERY_ESTABLISHED_MAX_WAIT_MS
  std::uint32_t blank_established_wall_reports =
      16;                                      // QUORIX_BLANK_RECOVERY_ESTABLISHED_WALL_REPORTS
  milliseconds blank_arm{3000};                // QUORIX_BLANK_RECOVERY_ARM_MS
  milliseconds blank_retry{4000};              // QUORIX_BLANK_RECOVERY_RETRY_MS
  std::uint32_t blank_heal_confirm_ms = 8000;  // QUORIX_BLANK_RECOVERY_HEAL_CONFIRM_MS
  std::uint32_t blank_max_attempts =
      2;  // QUORIX_BLANK_RECOVERY_MAX_ATTEMPTS (at least 2 with reactivate)
  std::uint32_t blank_max_consecutive_drops = 3;  // QUORIX_BLANK_RECOVERY_MAX_CONSECUTIVE_DROPS
  std::uint32_t blank_max_rtt_ms = 80;            // QUORIX_BLANK_RECOVERY_MAX_RTT_MS
  milliseconds blank_max_wait{4000};              // QUORIX_BLANK_RECOVERY_MAX_WAIT_MS
  std::uint32_t blank_min_wall_reports = 1;       // QUORIX_BLANK_RECOVERY_MIN_WALL_REPORTS
};
// `bitrate_bps` is the configured H.264 bitrate in bit/s; the adaptive floor and increase
// defaults derive from it.
H264Knobs read_h264_knobs(std::uint64_t bitrate_bps);

// The helper processes.
struct HelperKnobs {
  std::optional<std::string> shield_helper;  // QUORIX_SHIELD_HELPER (path as it stands)
  std::optional<std::string> hud_helper;     // QUORIX_HUD_HELPER
  std::optional<std::string> shield_port;    // QUORIX_SHIELD_PORT (passed on as it stands)
  std::optional<std::string> hud_port;       // QUORIX_HUD_PORT
};
HelperKnobs read_helper_knobs();

// The UDP transport offer and channel migration.
struct MultitransportKnobs {
  bool migrate_egfx = false;  // QUORIX_UDP_MIGRATE_EGFX
  bool lossy_audio = false;   // QUORIX_UDP_LOSSY_AUDIO
};
MultitransportKnobs read_multitransport_knobs();
// QUORIX_AUTO_RECONNECT (default on; off only for "0", "false" and "FALSE"): whether the
// server hands the client an auto-reconnect cookie.
bool auto_reconnect_enabled();
// QUORIX_UDP_OFFER_FECL, read at every call of the offer hook.
bool udp_offer_fecl();
// --enable-lossy-audio: switches QUORIX_UDP_OFFER_FECL, QUORIX_UDP_LOSSY_DELIVERY and
// QUORIX_UDP_LOSSY_AUDIO_DUP on, in this order.
void enable_lossy_audio_knobs();

// The health watchdog.
struct HealthKnobs {
  std::uint64_t interval_secs = 15;  // QUORIX_HEALTHCHECK_INTERVAL_SECS (0 gives the default)
  std::uint64_t timeout_secs = 30;   // QUORIX_HEALTHCHECK_TIMEOUT_SECS (0 gives the default)
  std::uint32_t failures = 2;        // QUORIX_HEALTHCHECK_FAILURES
};
// QUORIX_HEALTHCHECK; unset or unrecognised: on exactly when standard output is not a terminal.
bool healthcheck_enabled(bool stdout_is_terminal);
HealthKnobs read_health_knobs();

inline constexpr std::uint16_t kDefaultStatsPort = 40245;
// QUORIX_STATS_PORT.
std::uint16_t read_stats_port();

}  // namespace quorix::knobs
