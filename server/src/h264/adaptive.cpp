// The feedback loop: frame acknowledgements give round-trip samples and the queueing delay;
// the controller turns delay, ack lag and retransmissions into a bitrate and a key-frame
// interval.
#include <cmath>

#include "common/base/log.hpp"
#include "server/src/h264/pipeline.hpp"

namespace quorix::h264 {

using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

std::chrono::nanoseconds since(Instant now, Instant then) {
  return now > then ? now - then : std::chrono::nanoseconds(0);
}
double ms_f(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

void EgfxPipeline::on_frame_ack(std::uint64_t generation, std::uint32_t frame_id, std::uint32_t queue_depth) {
  KX_TRACE(kTarget, "EGFX frame ack", kv("frame_id", frame_id), kv("queue_depth", queue_depth));
  std::lock_guard l(state_->mutex);
  auto& s = state_->s;
  if (s.phase == EgfxPhase::Inactive || s.generation != generation) return;
  const Instant now = clock_->now();
  s.last_ack_at = now;
  if (queue_depth == 0xFFFFFFFFu) {
    s.acks_suspended = true;
    return;
  }
  s.acks_suspended = false;
  s.last_acked_id->store(frame_id);
  s.any_ack = true;
  s.last_real_ack_at = now;
  SendStamp slot;
  {
    std::lock_guard r(s.send_ring->mutex);
    slot = s.send_ring->slots[frame_id & 0x7F];
  }
  // A sample only from the acknowledged frame's own send time: a slot reused by a later frame
  // would give a round trip that is too short.
  if (slot.frame_id != frame_id) return;
  double rtt = ms_f(since(now, slot.sent_at));
  if (since(now, s.rtt_window_start) >= seconds(30)) {
    s.rtt_min_previous = s.rtt_min_current;
    s.rtt_min_current = std::numeric_limits<double>::infinity();
    s.rtt_window_start = now;
  }
  s.rtt_min_current = std::min(s.rtt_min_current, rtt);
  s.queue_delay_ms = std::max(0.0, rtt - std::min(s.rtt_min_current, s.rtt_min_previous));
  if (s.queue_delay_ms > 100.0) {
    s.lag_allowance = 0;
    s.calm_since = now;
  } else if (s.lag_allowance <= 11 && since(now, s.calm_since) >= milliseconds(500)) {
    s.lag_allowance += 1;
    s.calm_since = now;
  }
}

AdaptiveDecision EgfxPipeline::adaptive_tick(EgfxState& s, Instant now) {
  AdaptiveDecision d;
  const auto& ad = cfg_.adaptive;
  if (!ad.enabled) return d;
  const std::uint32_t ceiling = std::max<std::uint32_t>(cfg_.h264.ceiling_bps, 1);
  const bool on_udp = cfg_.cells.egfx_on_udp && cfg_.cells.egfx_on_udp->load();
  // 2. Warm-up.
  if (s.any_ack && !s.warmup_deadline) s.warmup_deadline = now + seconds(2);
  const bool in_warmup = s.warmup_deadline && now < *s.warmup_deadline;
  // 3. Leaving UDP.
  if (!on_udp && s.was_on_udp) {
    bool changed = false;
    if (s.bitrate < ceiling) {
      s.bitrate = ceiling;
      d.bitrate = ceiling;
      changed = true;
    }
    if (s.kf_stretched) {
      s.kf_stretched = false;
      d.keyframe_frames = ad.normal_keyframe_frames;
      changed = true;
    }
    if (changed) {
      s.tick_at = now;
      KX_INFO(kTarget, "EGFX left the UDP tunnel — restoring full bitrate + normal keyframe for the TCP path",
              kv("ceiling_bps", ceiling));
    }
    s.ewma_queue_ms = 0;
    s.congested = false;
  }
  s.was_on_udp = on_udp;
  // 4. Interval gate.
  if (since(now, s.tick_at) < ad.interval_ms) return d;
  s.tick_at = now;
  // 5. Inputs.
  std::uint64_t retx = cfg_.cells.shared_udp ? cfg_.cells.shared_udp->load() : 0;
  std::uint64_t retransmit_delta = sat_sub(retx, s.retransmits_seen);
  s.retransmits_seen = retx;
  std::uint64_t ack_lag = sat_sub(s.last_sent_id->load(), s.last_acked_id->load());
  const bool acks_usable = s.any_ack && !in_warmup && !s.acks_suspended;
  double queue_ms = s.queue_delay_ms;
  bool distress = false;
  if (ack_lag > 0) {
    bool idle = since(now, s.last_ship_at) >= seconds(1);
    if (!idle) queue_ms = std::max(s.queue_delay_ms, ms_f(since(now, s.last_real_ack_at)));
    distress = !idle && !in_warmup && since(now, s.connected_at) > seconds(3);
  }
  // 6.
  if (acks_usable || distress) s.ewma_queue_ms = ad.ewma_alpha * queue_ms + (1.0 - ad.ewma_alpha) * s.ewma_queue_ms;
  KX_TRACE(kTarget, "EGFX adaptive controller interval", kv("queue_ms", queue_ms), kv("ewma_queue_ms", s.ewma_queue_ms),
           kv("ack_lag", ack_lag), kv("acks_usable", acks_usable), kv("distress", distress),
           kv("target_bps", s.bitrate));
  // 8. Decide.
  enum class Action { Decrease, Hold, Increase } action;
  if (retransmit_delta > ad.retx_tolerance) {
    s.congested = true;
    action = Action::Decrease;
  } else if (acks_usable || distress) {
    bool was = s.congested;
    s.congested = was ? s.ewma_queue_ms > ad.queue_high_ms / 2 : s.ewma_queue_ms > ad.queue_high_ms;
    action = s.ewma_queue_ms > ad.queue_high_ms ? Action::Decrease : s.congested ? Action::Hold : Action::Increase;
  } else {
    s.congested = false;
    action = Action::Increase;
  }
  // 9. Target.
  std::uint32_t target = s.bitrate;
  if (action == Action::Decrease) {
    float prod = ad.decrease * static_cast<float>(s.bitrate);
    std::uint32_t cut = prod >= 4294967295.0f ? 0xFFFFFFFFu : prod <= 0 ? 0 : static_cast<std::uint32_t>(prod);
    target = std::max(ad.floor_bps, cut);
  } else if (action == Action::Increase) {
    std::uint64_t up = std::uint64_t(s.bitrate) + ad.increase_bps;
    target = static_cast<std::uint32_t>(std::min<std::uint64_t>(ceiling, up));
  }
  // 10.
  if (target != s.bitrate) {
    const char* names[] = {"Decrease", "Hold", "Increase"};
    KX_DEBUG(kTarget, "EGFX adaptive bitrate adjusted", kv("transport", on_udp ? "udp" : "tcp"),
             kv("queue_ms", queue_ms), kv("ewma_queue_ms", s.ewma_queue_ms), kv("ack_lag", ack_lag),
             kv("retransmit_delta", retransmit_delta), kv("action", names[int(action)]),
             kv("prev_bps", s.bitrate), kv("new_bps", target));
    s.bitrate = target;
    d.bitrate = target;
  }
  // 11. Key-frame backoff.
  if (s.congested && !s.kf_stretched) {
    s.kf_stretched = true;
    d.keyframe_frames = ad.stretched_keyframe_frames;
    KX_INFO(kTarget, "EGFX IDR backoff: suppressing periodic keyframe under congestion");
  } else if (!s.congested && s.bitrate >= ceiling && s.kf_stretched) {
    s.kf_stretched = false;
    d.keyframe_frames = ad.normal_keyframe_frames;
    s.force_idr = true;
    KX_INFO(kTarget, "EGFX IDR backoff: link recovered — restoring periodic keyframe + forcing recovery IDR");
  }
  // 12. Telemetry.
  if (live_) {
    auto& st = *live_;
    const double rounded = std::round(queue_ms);
    const std::uint32_t queue = rounded >= 4294967295.0 ? 0xFFFFFFFFu
                                : rounded <= 0          ? 0u
                                                        : static_cast<std::uint32_t>(rounded);
    st.bitrate_bps.store(s.bitrate, std::memory_order_relaxed);
    st.queue_delay_ms.store(queue, std::memory_order_relaxed);
    st.rtt_ms.store(s.link_rtt_ms, std::memory_order_relaxed);
    st.fps.store(cfg_.h264.fps, std::memory_order_relaxed);
    st.frames_sent.store(s.last_sent_id->load(), std::memory_order_relaxed);
  }
  return d;
}

}  // namespace quorix::h264
