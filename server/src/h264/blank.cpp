// Blank-screen detection: a client that keeps acknowledging frames while reporting a zero
// decode-and-render time is not presenting them. Recovery escalates from a bare
// deactivation–reactivation or a fresh surface to dropping the connection.
#include <cmath>

#include <fmt/format.h>

#include "common/base/log.hpp"
#include "common/rdp/drdynvc/pdu.hpp"
#include "server/rdp/server/egfx_server.hpp"
#include "server/src/h264/pipeline.hpp"

namespace quorix::h264 {

namespace {

std::chrono::nanoseconds since(Instant now, Instant then) {
  return now > then ? now - then : std::chrono::nanoseconds(0);
}
std::uint64_t sat_inc(std::uint64_t v) { return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1; }
std::chrono::nanoseconds scale(std::chrono::milliseconds d, double m) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::chrono::nanoseconds(d).count() * m));
}

}  // namespace

void EgfxPipeline::on_qoe_metrics(std::uint64_t generation, std::uint32_t frame_id, std::uint16_t time_diff_edr) {
  KX_TRACE(kTarget, "EGFX on_qoe_metrics",
           kv("metrics", fmt::format("frame_id={} time_diff_dr={}", frame_id, time_diff_edr)));
  std::lock_guard l(state_->mutex);
  auto& s = state_->s;
  if (s.phase == EgfxPhase::Inactive || s.generation != generation) return;
  const Instant now = clock_->now();
  const std::uint64_t old_reports = s.window_reports, old_run = s.nonzero_run, old_zero = s.zero_streak;
  s.window_reports = sat_inc(s.window_reports);
  const bool nonzero = time_diff_edr != 0;
  if (nonzero) {
    s.nonzero_run = sat_inc(s.nonzero_run);
    s.longest_run = std::max(s.longest_run, s.nonzero_run);
    s.window_best_run = std::max(s.window_best_run, s.nonzero_run);
    s.zero_streak = 0;
    s.last_nonzero_qoe_at = now;
  } else {
    s.zero_streak = sat_inc(s.zero_streak);
    s.window_zeros = sat_inc(s.window_zeros);
    s.nonzero_run = 0;
  }
  if (s.attempts != 0 && old_reports == 0)
    KX_INFO(kTarget,
            "EGFX first QoE report after a blank-recovery attempt (nonzero = the client claims to be "
            "presenting; only a SUSTAINED run confirms the heal — otherwise the heal-confirmation deadline "
            "escalates)",
            kv("frame_id", frame_id), kv("time_diff_dr", time_diff_edr),
            kv("since_attempt_ms",
               std::chrono::duration_cast<std::chrono::milliseconds>(since(now, s.last_attempt_at)).count()));
  if (!s.latched && s.attempts == 0 && s.nonzero_run >= s.latch_threshold) {
    s.latched = true;
    KX_DEBUG(kTarget,
             "EGFX connection presented cleanly before any recovery — blank detector latched off for this "
             "connection",
             kv("nonzero_streak", s.nonzero_run));
  }
  if (nonzero && old_run == 0)
    KX_DEBUG(kTarget,
             "EGFX nonzero QoE decode+render time — client is presenting (the blank detector disarms once the "
             "nonzero run is sustained, and re-arms if it lapses back to zero)",
             kv("frame_id", frame_id), kv("time_diff_dr", time_diff_edr), kv("zero_streak_broken", old_zero));
  if (live_) {
    live_->frames_sent.store(s.last_sent_id->load(), std::memory_order_relaxed);
    live_->rtt_ms.store(s.link_rtt_ms, std::memory_order_relaxed);
  }
}

std::optional<BlankRequest> EgfxPipeline::blank_evaluate(EgfxState& s, Instant now) {
  const auto& b = cfg_.blank;
  auto& drops = *cfg_.blank_drops;
  // 1.
  if (s.longest_run >= b.established_reports && drops.load() != 0) {
    drops.store(0);
    KX_DEBUG(kTarget, "EGFX connection established — consecutive blank-drop counter reset");
  }
  // 2. Round-trip gate.
  double m = 1.0;
  if (s.link_rtt_ms != 0 && b.max_rtt_ms != 0) {
    if (s.link_rtt_ms >= b.max_rtt_ms) {
      if (!s.rtt_gate_logged) {
        s.rtt_gate_logged = true;
        KX_INFO(kTarget,
                "blank recovery DISARMED for this connection — link RTT too high for the zero-render-time "
                "signal to be trustworthy (a slow rendering client reports zero EDR; a false drop cycle is "
                "worse than an un-healed blank)",
                kv("link_rtt_ms", s.link_rtt_ms), kv("max_rtt_ms", b.max_rtt_ms));
      }
      return std::nullopt;
    }
    m = std::clamp(double(s.link_rtt_ms) / 25.0, 1.0, 4.0);
    if (m > 1.0 && !s.rtt_gate_logged) {
      s.rtt_gate_logged = true;
      KX_INFO(kTarget, "blank recovery evidence window scaled for link RTT", kv("link_rtt_ms", s.link_rtt_ms),
              kv("window_multiplier", m));
    }
  }
  const auto arm = scale(b.arm, m), max_wait = scale(b.max_wait, m),
             est_max_wait = scale(b.established_max_wait, m), heal = scale(b.heal_confirm, m);
  const auto min_qoe = static_cast<std::uint64_t>(std::ceil(b.min_qoe * m));
  const auto est_min_qoe = static_cast<std::uint64_t>(std::ceil(b.established_min_qoe * m));
  // 3.
  if (s.latched) return std::nullopt;
  // 4. Evidence.
  const bool established = s.longest_run >= b.established_reports;
  const std::uint64_t thr = established ? est_min_qoe : min_qoe;
  const bool est_evidence = established && since(now, s.last_nonzero_qoe_at) >= est_max_wait &&
                            s.zero_streak >= b.established_wall_reports;
  enum class Next { Candidate, Wait, None } next = Next::Wait;
  bool heal_failed = false;
  if (s.attempts > 0 && heal.count() != 0) {
    heal_failed = since(now, s.last_attempt_at) >= heal && s.last_real_ack_at > s.last_attempt_at &&
                  s.window_best_run < b.min_render_reports;
  }
  if (heal_failed) {
    if (s.window_reports == 0 || s.window_zeros >= b.min_wall_reports || s.zero_streak >= thr || est_evidence)
      next = Next::Candidate;
  } else if (s.zero_streak >= thr || est_evidence) {
    next = Next::Candidate;
  }
  if (next == Next::Wait) {
    if (!(since(now, s.connected_at) >= max_wait && s.zero_streak >= b.min_wall_reports &&
          s.longest_run < b.established_reports && s.nonzero_run < b.min_render_reports))
      return std::nullopt;
  } else if (s.nonzero_run >= b.min_render_reports) {
    return std::nullopt;
  }
  // 5. Gate.
  if (!s.any_ack || s.acks_suspended || since(now, s.connected_at) < arm || since(now, s.last_attempt_at) < b.retry ||
      s.attempts >= b.max_attempts)
    return std::nullopt;
  // 6. Action.
  BlankRecoveryAction action;
  if (b.reactivate)
    action = s.attempts == 0 ? BlankRecoveryAction::Reactivate : BlankRecoveryAction::Drop;
  else
    action = s.attempts + 1 < b.max_attempts ? BlankRecoveryAction::Remap : BlankRecoveryAction::Drop;
  if (action == BlankRecoveryAction::Drop) {
    if (b.max_consecutive_drops >= 1 && drops.load() >= b.max_consecutive_drops) {
      s.attempts = b.max_attempts;
      KX_WARN(kTarget,
              "EGFX blank persisted across every auto-reconnect — giving up on automatic recovery for this client "
              "(it re-lands on its stale surface every time). Fully close and reopen the RDP client window to "
              "clear its surface cache.",
              kv("consecutive_blank_drops", drops.load()), kv("cap", b.max_consecutive_drops));
      return std::nullopt;
    }
    std::uint32_t v = drops.load();
    if (v != std::numeric_limits<std::uint32_t>::max()) drops.store(v + 1);
  }
  // 7. Record the attempt.
  s.attempts += 1;
  s.last_attempt_at = now;
  const auto zs = s.zero_streak, lr = s.longest_run, wr = s.window_reports, wz = s.window_zeros,
             wb = s.window_best_run;
  s.zero_streak = s.nonzero_run = s.window_reports = s.window_zeros = s.window_best_run = 0;
  if (action == BlankRecoveryAction::Reactivate) s.force_idr = true;
  BlankRequest req{action, s.gfx_server, s.surface_width, s.surface_height, s.attempts};
  KX_WARN(kTarget,
          "EGFX client is decoding but not presenting (QoE decode+render time zero across the whole window — the "
          "reconnect-blank) — running blank recovery",
          kv("action", action_name(action)), kv("attempt", s.attempts), kv("max_attempts", b.max_attempts),
          kv("qoe_reports_all_zero", zs), kv("longest_render_run_before", lr), kv("window_reports", wr),
          kv("window_zeros", wz), kv("window_best_render_run", wb));
  return req;
}

base::Status EgfxPipeline::blank_reactivate(std::uint16_t width, std::uint16_t height) {
  if (cfg_.reactivation_request) cfg_.reactivation_request->store((std::uint32_t(width) << 16) | height);
  KX_WARN(kTarget,
          "EGFX blank recovery: requesting a bare core deactivation–reactivation (no EGFX surface touch) — does "
          "re-running the capability handshake make the client re-map its retained surface?",
          kv("width", width), kv("height", height));
  return {};
}

base::Status EgfxPipeline::blank_remap(const tessel::GfxServerHandle& server, std::uint16_t width,
                                       std::uint16_t height) {
  std::uint16_t id = 0;
  std::uint32_t channel = 0;
  tessel::dvc::DvcMessages pdus;
  {
    std::lock_guard g(server->mutex);
    auto* srv = server->server ? dynamic_cast<tessel::EgfxServer*>(server->server.get()) : nullptr;
    if (!srv || !srv->channel_id()) return base::Error("EGFX blank remap: channel_id not assigned");
    channel = *srv->channel_id();
    auto sid = srv->create_surface(width, height, 0x20);
    if (!sid) return base::Error("EGFX blank remap: create_surface failed");
    if (!srv->map_surface_to_output(*sid, 0, 0)) return base::Error("EGFX blank remap: map_surface_to_output failed");
    id = *sid;
    pdus = srv->take_queued_pdus();
  }
  if (!pdus.empty()) {
    auto msgs = rdp::drdynvc::encode_dvc_messages(channel, pdus, tessel::dvc::kDrdynvcFlags);
    if (!msgs)
      return base::Error(fmt::format("EGFX blank remap: encode_dvc_messages failed: {}", msgs.error().to_string()));
    std::lock_guard l(sender_->mutex);
    if (!sender_->sender) return base::Error("EGFX blank remap: server-event sender not set");
    if (!sender_->sender->send(tessel::ServerEvent(tessel::event::Egfx{std::move(*msgs)})))
      return base::Error("EGFX blank remap: ServerEvent send failed");
  }
  std::lock_guard l(state_->mutex);
  auto& s = state_->s;
  if (s.phase == EgfxPhase::Inactive || s.gfx_server != server) {
    KX_WARN(kTarget, "EGFX blank remap finished on a stale connection — result discarded");
    return {};
  }
  s.surface_id = id;
  s.force_idr = true;
  KX_INFO(kTarget,
          "EGFX blank remap complete — fresh surface mapped over the output, next frame is an IDR; a nonzero QoE "
          "decode+render time will confirm the client presents",
          kv("new_surface_id", id), kv("w", width), kv("h", height));
  return {};
}

base::Status EgfxPipeline::blank_drop() {
  std::lock_guard l(sender_->mutex);
  if (!sender_->sender) return base::Error("EGFX blank drop: server-event sender not set");
  KX_WARN(kTarget,
          "EGFX blank recovery: dropping the connection so the client auto-reconnects via the auto-reconnect "
          "cookie (a fresh connection usually renders)");
  if (!sender_->sender->send(tessel::ServerEvent(tessel::event::Quit{"EGFX blank recovery: client decodes but never presents"})))
    return base::Error("EGFX blank drop: ServerEvent send failed");
  return {};
}

}  // namespace quorix::h264
