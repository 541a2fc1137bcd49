// Frame submission: key-frame requests, the UDP watchdogs, surface and encoder set-up, blank
// evaluation, admission control, the adaptive tick and the encode call, in that order.
#include <fmt/format.h>

#include <cmath>
#include <thread>

#include "common/base/log.hpp"
#include "common/codecs/nv12.hpp"
#include "server/rdp/server/egfx_server.hpp"
#include "server/src/h264/pipeline.hpp"

namespace quorix::h264 {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

namespace {

std::chrono::nanoseconds since(Instant now, Instant then) {
  return now > then ? now - then : std::chrono::nanoseconds(0);
}
std::uint64_t ms_of(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(d).count());
}
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

tessel::EgfxServer* gfx_of(const tessel::GfxServerHandle& h) {
  return h && h->server ? dynamic_cast<tessel::EgfxServer*>(h->server.get()) : nullptr;
}

}  // namespace

std::string_view action_name(BlankRecoveryAction a) {
  switch (a) {
    case BlankRecoveryAction::Remap:
      return "Remap";
    case BlankRecoveryAction::Drop:
      return "Drop";
    case BlankRecoveryAction::Reactivate:
      return "Reactivate";
  }
  return "?";
}

EgfxState initial_state(const DisplayPipelineConfig& cfg, std::uint64_t gen, Instant now,
                        std::uint32_t bitrate, std::uint32_t link_rtt_ms,
                        tessel::GfxServerHandle server,
                        std::shared_ptr<std::atomic<bool>> fallback) {
  EgfxState s;
  s.phase = EgfxPhase::Ready;
  s.connected_at = s.last_ack_at = s.last_real_ack_at = s.last_ship_at = s.lossy_recovery_at =
      s.let_through_at = s.floor_let_through_at = s.tick_at = s.rtt_window_start = s.calm_since =
          s.last_nonzero_qoe_at = s.last_attempt_at = now;
  s.frames_submitted = std::make_shared<std::atomic<std::uint64_t>>(0);
  s.frames_shipped = std::make_shared<std::atomic<std::uint64_t>>(0);
  s.last_sent_id = std::make_shared<std::atomic<std::uint64_t>>(0);
  s.last_acked_id = std::make_shared<std::atomic<std::uint64_t>>(0);
  s.send_ring = std::make_shared<SendRing>();
  s.generation = gen;
  s.retransmits_seen = cfg.cells.shared_udp ? cfg.cells.shared_udp->load() : 0;
  s.latch_threshold = cfg.blank.min_render_reports;
  s.bitrate = bitrate;
  s.link_rtt_ms = link_rtt_ms;
  s.force_idr = true;
  s.was_on_udp = cfg.cells.egfx_on_udp && cfg.cells.egfx_on_udp->load();
  s.gfx_server = std::move(server);
  s.legacy_fallback = std::move(fallback);
  return s;
}

EgfxPipeline::EgfxPipeline(DisplayPipelineConfig cfg, EncoderFactory encoders,
                           const base::Clock* clock)
    : cfg_(std::move(cfg)),
      encoders_(std::move(encoders)),
      clock_(clock),
      state_(std::make_shared<StateCell>()),
      sender_(std::make_shared<SenderCell>()),
      live_(stats::live_stats()) {
  if (!cfg_.desktop_size) cfg_.desktop_size = std::make_shared<std::atomic<std::uint32_t>>(0);
}

std::uint64_t EgfxPipeline::in_flight_limit() const {
  // The encoder's queue to the shipping thread is bounded: admission never lets more frames
  // in than that queue holds, whatever the configured limit.
  return std::clamp<std::uint64_t>(cfg_.h264.max_in_flight, 1, kMaxQueuedFrames);
}

void EgfxPipeline::force_idr() {
  std::lock_guard l(state_->mutex);
  if (state_->s.phase != EgfxPhase::Inactive) state_->s.force_idr = true;
}

bool EgfxPipeline::declined() {
  std::lock_guard l(state_->mutex);
  const auto& s = state_->s;
  return s.phase != EgfxPhase::Inactive && s.legacy_fallback && s.legacy_fallback->load() &&
         cfg_.generation && s.generation + 1 == cfg_.generation->load();
}

bool EgfxPipeline::accepting() {
  std::lock_guard l(state_->mutex);
  return state_->s.phase != EgfxPhase::Inactive && state_->s.ready;
}

std::uint32_t EgfxPipeline::take_reactivation_request() {
  return cfg_.reactivation_request ? cfg_.reactivation_request->exchange(0) : 0;
}

void EgfxPipeline::reset_for_live_resize() {
  std::unique_ptr<PipelineEncoder> old;
  {
    std::lock_guard l(state_->mutex);
    auto& s = state_->s;
    if (s.phase == EgfxPhase::Inactive) return;
    old = std::move(s.encoder);
    s.encoder_epoch = 0;
    s.phase = EgfxPhase::Ready;
    s.surface_id.reset();
    s.force_idr = true;
  }
  KX_INFO(kTarget,
          "EGFX live resize: connection surface/encoder state reset — the post-reactivation setup "
          "will rebuild at the new size");
}

void EgfxPipeline::demigrate_on_resume() {
  const auto& c = cfg_.cells;
  if (!c.egfx_on_udp || !c.egfx_on_udp->load()) return;
  if (c.lossy_egfx && c.lossy_egfx->load()) return;
  std::lock_guard l(state_->mutex);
  auto& s = state_->s;
  if (s.phase == EgfxPhase::Inactive || s.demigrated) return;
  s.force_idr = true;
  s.last_acked_id->store(s.last_sent_id->load());
  s.demigrated = true;
  if (c.udp_wedge) c.udp_wedge->store(true);
  KX_WARN(kTarget,
          "client resumed from minimize while EGFX was on the reliable UDP tunnel — proactively "
          "de-migrating to TCP (one-way for this session) so the restore IDR lands over TCP "
          "instead of a stale tunnel");
}

EgfxPipeline::LagVerdict EgfxPipeline::ack_lag_verdict(const EgfxState& s, Instant now) const {
  if (!cfg_.h264.ack_backpressure) return LagVerdict::Pass;
  if (cfg_.cells.egfx_on_udp && cfg_.cells.egfx_on_udp->load()) return LagVerdict::Pass;
  if (s.acks_suspended) return LagVerdict::Pass;
  std::uint64_t lag = sat_sub(s.last_sent_id->load(), s.last_acked_id->load());
  std::uint64_t base = cfg_.h264.ack_max_lag;
  double rtt = std::min(s.rtt_min_current, s.rtt_min_previous);
  std::uint64_t limit = base;
  if (std::isfinite(rtt) && rtt > 0) {
    auto est = static_cast<std::uint64_t>(std::ceil(rtt / 33.0)) + 1;
    limit = std::min(std::max(est, base), std::max<std::uint64_t>(base, 12));
  }
  limit = std::min(limit, base + s.lag_allowance);
  if (lag < limit) return LagVerdict::Pass;
  // The stall exception: one frame a second while acknowledgements are silent.
  if (since(now, s.last_real_ack_at) >= std::chrono::seconds(1) &&
      since(now, s.let_through_at) >= std::chrono::seconds(1))
    return LagVerdict::LetThrough;
  return LagVerdict::Drop;
}

bool EgfxPipeline::flush_held() {
  std::lock_guard l(state_->mutex);
  const auto& s = state_->s;
  if (s.phase == EgfxPhase::Inactive) return false;
  return ack_lag_verdict(s, clock_->now()) == LagVerdict::Drop;
}

base::Status EgfxPipeline::create_surface_locked(EgfxState& s) {
  std::uint32_t size = cfg_.desktop_size->load();
  std::uint16_t w = static_cast<std::uint16_t>(size >> 16),
                h = static_cast<std::uint16_t>(size & 0xFFFF);
  s.surface_width = w;
  s.surface_height = h;
  std::lock_guard g(s.gfx_server->mutex);
  auto* srv = gfx_of(s.gfx_server);
  if (!srv) return base::Error("EGFX: create_surface failed (not ready?)");
  srv->set_output_size(w, h);
  srv->reset_graphics(w, h, {{0, 0, std::int32_t(w) - 1, std::int32_t(h) - 1, 1}});
  auto id = srv->create_surface(w, h, 0x20);
  if (!id) return base::Error("EGFX: create_surface failed (not ready?)");
  if (!srv->map_surface_to_output(*id, 0, 0))
    return base::Error("EGFX: map_surface_to_output failed");
  s.surface_id = *id;
  KX_INFO(kTarget, "EGFX surface created + mapped", kv("surface_id", *id), kv("w", w), kv("h", h));
  return {};
}

base::Status EgfxPipeline::create_encoder_locked(EgfxState& s) {
  EncoderParams p{s.surface_width, s.surface_height,        cfg_.h264.fps,
                  s.bitrate,       cfg_.h264.keyframe_secs, false};
  const std::size_t cap = in_flight_limit();
  std::unique_ptr<PipelineEncoder> enc;
  std::optional<EncodedReceiver> rx;
  bool is_hevc = false;
  if (hevc && s.wants_hevc) {
    auto [tx, r] = runtime::bounded_channel<EncodedFrame>(cap);
    p.hevc = true;
    auto e = encoders_(p, std::move(tx));
    if (e) {
      enc = std::move(*e);
      rx = std::move(r);
      is_hevc = true;
    } else {
      KX_WARN(kTarget, "EGFX: HEVC encoder unavailable, falling back to H.264",
              kv("error", e.error().to_string()));
    }
  }
  if (!enc) {
    auto [tx, r] = runtime::bounded_channel<EncodedFrame>(cap);
    p.hevc = false;
    auto e = encoders_(p, std::move(tx));
    if (!e) return std::move(e).take_error();
    enc = std::move(*e);
    rx = std::move(r);
  }
  KX_INFO(kTarget, "EGFX encoder codec", kv("codec", is_hevc ? "H.265" : "H.264"));
  std::string desc = enc->description();
  s.encoder = std::move(enc);
  s.phase = EgfxPhase::Encoding;
  static std::atomic<std::uint64_t> next_epoch{0};
  s.encoder_epoch = next_epoch.fetch_add(1) + 1;
  s.frames_submitted = std::make_shared<std::atomic<std::uint64_t>>(0);
  s.frames_shipped = std::make_shared<std::atomic<std::uint64_t>>(0);
  try {
    std::thread t([self = *this, r = std::move(*rx), epoch = s.encoder_epoch,
                   shipped = s.frames_shipped]() mutable {
      pthread_setname_np(pthread_self(), "egfx-ship");
      self.ship_frames(std::move(r), epoch, std::move(shipped));
    });
    t.detach();
  } catch (const std::system_error& e) {
    return base::Error(fmt::format("EGFX: failed to spawn ship thread: {}", e.what()));
  }
  KX_INFO(kTarget, "EGFX encoder initialized + ship thread started", kv("encoder", desc));
  return {};
}

base::Result<bool> EgfxPipeline::submit_bgra(std::span<const std::uint8_t> frame,
                                             std::size_t stride, bool force_idr_arg) {
  std::unique_lock conv(scratch_->mutex);
  std::unique_lock l(state_->mutex);
  auto& s = state_->s;
  // 1.
  if (s.phase == EgfxPhase::Inactive || !s.ready) return false;
  const Instant now = clock_->now();
  // 2.
  if (force_idr_arg) s.force_idr = true;
  const bool on_udp = cfg_.cells.egfx_on_udp && cfg_.cells.egfx_on_udp->load();
  const bool on_lossy = cfg_.cells.lossy_egfx && cfg_.cells.lossy_egfx->load();
  // 3. Lossy-flow ack-stall recovery.
  if (cfg_.h264.udp_ack_recovery && on_lossy && !s.acks_suspended) {
    auto since_ack = since(now, s.last_ack_at), since_ship = since(now, s.last_ship_at),
         since_rec = since(now, s.lossy_recovery_at);
    if (since_ship <= cfg_.recovery.active_window && since_ack >= cfg_.recovery.ack_stall &&
        since_rec >= cfg_.recovery.min_recovery_interval) {
      s.force_idr = true;
      s.lossy_recovery_at = now;
      KX_INFO(kTarget, "EGFX ack-stall on lossy tunnel — forcing recovery IDR",
              kv("since_ack_ms", ms_of(since_ack)));
    }
  }
  // 4. Reliable-tunnel watchdog.
  if (cfg_.h264.udp_watchdog && !on_lossy && on_udp && !s.demigrated && !s.acks_suspended) {
    auto since_ack = since(now, s.last_ack_at), since_ship = since(now, s.last_ship_at);
    if (since_ship <= cfg_.h264.udp_watchdog_active_window &&
        since_ack >= cfg_.h264.udp_watchdog_period) {
      s.force_idr = true;
      s.last_acked_id->store(s.last_sent_id->load());
      s.demigrated = true;
      if (cfg_.cells.udp_wedge) cfg_.cells.udp_wedge->store(true);
      KX_WARN(kTarget,
              "EGFX-over-UDP reliable tunnel wedged (acks silent while shipping) — de-migrating to "
              "TCP + forcing IDR (one-way for this session)",
              kv("since_ack_ms", ms_of(since_ack)));
    }
  }
  // The session moved graphics back to TCP on its own (the UDP listener gave the tunnel up):
  // frames the tunnel swallowed are never acknowledged, so they are forgotten and a key frame
  // starts the TCP picture again.
  if (on_udp && !on_lossy) s.shipped_on_udp = true;
  if (!on_udp && s.shipped_on_udp && !s.demigrated) {
    s.force_idr = true;
    s.last_acked_id->store(s.last_sent_id->load());
    s.demigrated = true;
    KX_WARN(kTarget, "EGFX left the UDP tunnel (the session moved it back to TCP) — forcing IDR");
  }
  // 5. Surface; 6. encoder.
  bool created = false;
  if (!s.surface_id) {
    if (auto st = create_surface_locked(s); !st) return std::move(st).take_error();
    created = true;
  }
  if (s.phase == EgfxPhase::Ready) {
    if (auto st = create_encoder_locked(s); !st) return std::move(st).take_error();
    created = true;
  }
  if (created && live_) {
    auto& st = *live_;
    st.connected.store(true, std::memory_order_relaxed);
    st.width.store(s.surface_width, std::memory_order_relaxed);
    st.height.store(s.surface_height, std::memory_order_relaxed);
    st.bitrate_bps.store(cfg_.h264.ceiling_bps, std::memory_order_relaxed);
    st.ceiling_bps.store(cfg_.h264.ceiling_bps, std::memory_order_relaxed);
    st.fps.store(cfg_.h264.fps, std::memory_order_relaxed);
    st.adaptive.store(cfg_.adaptive.enabled, std::memory_order_relaxed);
  }
  // 7. Blank-screen evaluation.
  std::optional<BlankRequest> action;
  if (cfg_.blank.enabled && s.surface_id) action = blank_evaluate(s, now);
  // 8. Admission control.
  const auto& ad = cfg_.adaptive;
  if (ad.enabled && s.bitrate <= ad.floor_bps && s.congested) {
    if (since(now, s.floor_let_through_at) < ad.floor_frame_interval) {
      KX_TRACE(kTarget, "EGFX at bitrate floor + congested; dropping capture (frame-rate floor)");
      return true;
    }
    s.floor_let_through_at = now;
    KX_DEBUG(kTarget, "EGFX frame-rate floor active — capping fps (let a capture through)");
  }
  std::uint64_t in_flight = sat_sub(s.frames_submitted->load(), s.frames_shipped->load());
  if (in_flight >= in_flight_limit()) {
    KX_TRACE(kTarget, "EGFX pipeline full; dropping capture to latest",
             kv("outstanding", in_flight));
    return true;
  }
  switch (ack_lag_verdict(s, now)) {
    case LagVerdict::Drop:
      KX_TRACE(kTarget, "EGFX ack lag at limit; dropping capture");
      return true;
    case LagVerdict::LetThrough:
      s.let_through_at = now;
      KX_DEBUG(kTarget, "EGFX acks stalled at the lag limit; letting one capture through");
      break;
    case LagVerdict::Pass:
      break;
  }
  if (on_udp && s.any_ack && !s.acks_suspended) {
    std::uint64_t lag = sat_sub(s.last_sent_id->load(), s.last_acked_id->load());
    if (lag > cfg_.h264.udp_max_frame_lag) {
      if (since(now, s.let_through_at) < milliseconds(100)) {
        KX_TRACE(kTarget, "EGFX-on-UDP lag high; dropping capture (trickle floor)", kv("lag", lag));
        return true;
      }
      s.let_through_at = now;
      KX_TRACE(kTarget,
               "EGFX-on-UDP lag high; letting a trickle frame through to drain client buffer",
               kv("lag", lag));
    }
  }
  // 9.
  bool force = false;
  if (!action) {
    force = s.force_idr;
    s.force_idr = false;
  }
  const std::uint16_t w = s.surface_width, h = s.surface_height;
  const bool bgra_in = s.encoder && s.encoder->takes_bgra();
  l.unlock();
  // 10.
  if (action) {
    base::Status st;
    switch (action->action) {
      case BlankRecoveryAction::Remap:
        st = blank_remap(action->server, action->width, action->height);
        break;
      case BlankRecoveryAction::Drop:
        st = blank_drop();
        break;
      case BlankRecoveryAction::Reactivate:
        st = blank_reactivate(action->width, action->height);
        break;
    }
    if (!st)
      KX_WARN(kTarget, "EGFX blank recovery failed", kv("error", st.error().to_string()),
              kv("action", action_name(action->action)), kv("attempt", action->attempt));
    return true;
  }
  // The conversion to 4:2:0 runs without the state lock, so acknowledgements and the shipping
  // thread never wait for it.
  const std::size_t need = stride * h;
  if (stride < std::size_t(w) * 4 || frame.size() < need) {
    std::lock_guard again(state_->mutex);
    if (force) s.force_idr = true;
    return base::Error(
        fmt::format("BGRA buffer too small: have {}, need {} (stride {} * height {})", frame.size(),
                    need, stride, h));
  }
  const std::size_t cw = (w + 1u) / 2, ch = (h + 1u) / 2;
  if (!bgra_in) {
    scratch_->y.resize(std::size_t(w) * h);
    scratch_->uv.resize(cw * 2 * ch);
    codecs::bgra_to_nv12(frame.data(), stride, w, h, scratch_->y.data(), w, scratch_->uv.data(),
                         cw * 2);
  }
  const Nv12View picture{scratch_->y.data(), w, scratch_->uv.data(), cw * 2};
  // 11.
  l.lock();
  if (s.phase == EgfxPhase::Inactive) return true;
  AdaptiveDecision d = adaptive_tick(s, clock_->now());
  if (s.phase != EgfxPhase::Encoding || !s.encoder || s.surface_width != w ||
      s.surface_height != h || s.encoder->takes_bgra() != bgra_in) {
    // The encoder went away meanwhile: keep the key-frame request for the next one.
    if (force) s.force_idr = true;
    return true;
  }
  // 12.
  if (d.bitrate) {
    if (auto st = s.encoder->set_bitrate(*d.bitrate); !st)
      KX_TRACE(kTarget, "adaptive set_bitrate failed", kv("error", st.error().to_string()),
               kv("bps", *d.bitrate));
  }
  if (d.keyframe_frames) {
    if (auto st = s.encoder->set_keyframe_interval(*d.keyframe_frames); !st)
      KX_TRACE(kTarget, "adaptive set_keyframe_interval failed",
               kv("error", st.error().to_string()), kv("frames", *d.keyframe_frames));
  }
  // 13.
  if (auto st = bgra_in ? s.encoder->encode_bgra(frame.first(need), stride, force)
                        : s.encoder->encode_nv12(picture, force);
      !st) {
    if (force) s.force_idr = true;
    return std::move(st).take_error();
  }
  s.frames_submitted->fetch_add(1);
  return true;
}

}  // namespace quorix::h264
