#include "server/src/h264/gfx_factory.hpp"

#include <fmt/format.h>

#include <functional>

#include "common/base/log.hpp"

namespace quorix::h264 {

namespace {

std::string hex(base::ByteView b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

bool known_version(std::uint32_t v) {
  using namespace tessel;
  switch (v) {
    case kGfxCapV8:
    case kGfxCapV81:
    case kGfxCapV10:
    case kGfxCapV101:
    case kGfxCapV102:
    case kGfxCapV103:
    case kGfxCapV104:
    case kGfxCapV105:
    case kGfxCapV106:
    case kGfxCapV106Err:
    case kGfxCapV107:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::uint32_t seed_bitrate(bool adaptive, std::uint32_t ceiling, std::uint32_t floor,
                           std::uint32_t seed_rtt_ms, std::uint32_t link_rtt_ms) {
  if (!adaptive || seed_rtt_ms < 1 || link_rtt_ms < seed_rtt_ms) return ceiling;
  std::uint32_t third = ceiling / 3;
  std::uint32_t lo = std::min(ceiling, floor);
  std::uint32_t hi = std::max<std::uint32_t>(ceiling, 1);
  std::uint32_t candidate = third < lo ? lo : std::min(third, hi);
  if (candidate >= ceiling) return ceiling;
  KX_INFO(kTarget,
          "slow link at connect — seeding adaptive bitrate at ceiling/3 (climbs back if the link "
          "has headroom)",
          kv("link_rtt_ms", link_rtt_ms), kv("seed_bps", candidate), kv("ceiling_bps", ceiling));
  return candidate;
}

void EgfxHandler::capabilities_advertise(const std::vector<tessel::GfxCapSet>& sets) {
  auto pipeline = pipeline_.lock();
  if (!pipeline) return;
  using namespace tessel;
  bool supports_avc = false, wants_hevc = false;
  std::size_t parsed = 0;
  std::string caps;
  for (const auto& c : sets) {
    // A set carries its 32-bit flags first; shorter data does not parse.
    if (!known_version(c.version) || c.data.size() < 4) {
      KX_INFO(kTarget, "EGFX: unrecognized client capability set", kv("version", c.version),
              kv("data_len", c.data.size()), kv("data", hex(c.data)));
      continue;
    }
    ++parsed;
    if (!caps.empty()) caps += ", ";
    caps += gfx_capset_debug(c);
    switch (c.version) {
      case kGfxCapV81:
        if (c.flags & 0x10) supports_avc = true;
        if (c.flags & 0x40000000u) wants_hevc = true;
        break;
      case kGfxCapV102:
      case kGfxCapV103:
      case kGfxCapV104:
      case kGfxCapV105:
      case kGfxCapV106:
      case kGfxCapV106Err:
      case kGfxCapV107:
        if (!(c.flags & 0x20)) supports_avc = true;
        break;
      default:
        break;
    }
  }
  KX_INFO(kTarget, "EGFX: client advertised capabilities", kv("count", sets.size()),
          kv("parsed_count", parsed), kv("supports_avc", supports_avc),
          kv("wants_hevc", wants_hevc), kv("caps", "[" + caps + "]"));
  adopt_pending(*pipeline, [&](EgfxState& s) {
    s.supports_avc = supports_avc;
    s.wants_hevc = wants_hevc;
  });
}

bool EgfxHandler::adopt_pending(EgfxPipeline& pipeline,
                                const std::function<void(EgfxState&)>& then) {
  auto state = pipeline.state();
  // What the previous connection left goes after the lock is released (declared before it,
  // so destroyed after it).
  std::unique_ptr<PipelineEncoder> old_encoder;
  tessel::GfxServerHandle old_server;
  std::lock_guard l(state->mutex);
  {
    std::lock_guard p(pending_->mutex);
    if (pending_->s.phase != EgfxPhase::Inactive) {
      EgfxState taken = std::move(pending_->s);
      pending_->s = EgfxState{};
      taken.gfx_server = server_cell_.lock();
      old_encoder = std::move(state->s.encoder);
      old_server = std::move(state->s.gfx_server);
      state->s = std::move(taken);
    }
  }
  auto& s = state->s;
  if (s.phase == EgfxPhase::Inactive || s.generation != generation_) return false;
  then(s);
  return true;
}

void EgfxHandler::on_refused() { decline_unopened("the client refused the graphics channel"); }

void EgfxHandler::decline_unopened(std::string_view why) {
  auto pipeline = pipeline_.lock();
  if (!pipeline) return;
  const bool mine = adopt_pending(*pipeline, [](EgfxState& s) {
    s.ready = false;
    if (s.legacy_fallback) s.legacy_fallback->store(true);
  });
  if (mine)
    KX_INFO(
        kTarget,
        fmt::format("{} — the graphics pipeline cannot start; serving legacy BitmapUpdate", why));
}

void EgfxHandler::on_ready(const tessel::GfxCapSet& negotiated) {
  auto pipeline = pipeline_.lock();
  if (!pipeline) return;
  auto state = pipeline->state();
  std::lock_guard l(state->mutex);
  auto& s = state->s;
  if (s.phase == EgfxPhase::Inactive || s.generation != generation_) return;
  if (s.supports_avc) {
    if (!s.ready) {
      const Instant now = pipeline->clock().now();
      s.connected_at = s.last_ack_at = s.last_real_ack_at = s.last_ship_at = s.lossy_recovery_at =
          s.rtt_window_start = s.let_through_at = s.tick_at = s.floor_let_through_at =
              s.last_nonzero_qoe_at = s.last_attempt_at = now;
    }
    s.ready = true;
    s.force_idr = true;
    KX_INFO(kTarget, "EGFX channel ready (H.264 active)",
            kv("negotiated", tessel::gfx_capset_debug(negotiated)));
  } else {
    s.ready = false;
    if (s.legacy_fallback) s.legacy_fallback->store(true);
    KX_WARN(kTarget,
            "EGFX client advertised no AVC420 support — declining the graphics pipeline (no "
            "CapabilitiesConfirm) "
            "and serving legacy BitmapUpdate",
            kv("negotiated", tessel::gfx_capset_debug(negotiated)));
  }
}

void EgfxHandler::on_frame_ack(std::uint32_t frame_id, std::uint32_t queue_depth) {
  if (auto p = pipeline_.lock()) p->on_frame_ack(generation_, frame_id, queue_depth);
}

void EgfxHandler::on_qoe_metrics(const tessel::GfxQoeReport& r) {
  if (auto p = pipeline_.lock()) p->on_qoe_metrics(generation_, r.frame_id, r.time_diff_edr);
}

void EgfxHandler::on_surface_created(std::uint16_t id, std::uint16_t w, std::uint16_t h,
                                     bool mapped) {
  KX_DEBUG(kTarget, "EGFX on_surface_created", kv("id", id), kv("w", w), kv("h", h),
           kv("mapped", mapped));
}

void EgfxHandler::on_close() {
  auto pipeline = pipeline_.lock();
  if (!pipeline) return;
  auto state = pipeline->state();
  std::unique_ptr<PipelineEncoder> old;
  {
    std::lock_guard l(state->mutex);
    auto& s = state->s;
    if (s.phase == EgfxPhase::Inactive || s.generation != generation_) {
      KX_DEBUG(kTarget, "EGFX on_close: graphics channel closed (no active context)");
      return;
    }
    KX_DEBUG(kTarget, "EGFX on_close: graphics channel closed (client disconnect/teardown)",
             kv("surface_id",
                s.surface_id ? fmt::format("Some({})", *s.surface_id) : std::string("None")),
             kv("dims", fmt::format("{}x{}", s.surface_width, s.surface_height)),
             kv("submitted", s.frames_submitted->load()), kv("shipped", s.frames_shipped->load()));
    s.ready = false;
    old = std::move(s.encoder);
    s.encoder_epoch = 0;
    s.phase = EgfxPhase::Ready;
    s.surface_id.reset();
    s.force_idr = true;
  }
}

std::vector<std::uint16_t> EgfxHandler::on_cache_import_offer(std::size_t entries) {
  KX_DEBUG(kTarget,
           "EGFX on_cache_import_offer (rejecting all — cache is offscreen bitmaps, not the AVC "
           "surface)",
           kv("entries", entries));
  return {};
}

void StubHandler::on_ready(const tessel::GfxCapSet&) {
  KX_WARN(kTarget,
          "EGFX StubHandler::on_ready — build_server_with_handle should have replaced this");
}

void MacGfxFactory::connection_without_dynamic_channels(const tessel::GfxServerHandle& connection) {
  for (const auto& [cell, handler] : handlers_)
    if (cell.lock() == connection)
      if (auto h = handler.lock())
        h->decline_unopened("the client joined no dynamic-channel channel");
}

void MacGfxFactory::set_sender(tessel::ServerEventSender sender) {
  auto cell = pipeline_->sender();
  std::lock_guard l(cell->mutex);
  cell->sender = std::move(sender);
}

std::unique_ptr<tessel::dvc::DvcProcessor> MacGfxFactory::build_backend() {
  return std::make_unique<tessel::EgfxServer>(std::make_shared<StubHandler>());
}

std::optional<tessel::GfxHandleTriple> MacGfxFactory::build_server_with_handle() {
  const auto& cfg = pipeline_->config();
  std::uint64_t gen = cfg.generation->fetch_add(1);
  auto pending = std::make_shared<StateCell>();
  auto handler = std::make_shared<EgfxHandler>(pipeline_, pending, gen);
  KX_DEBUG(kTarget,
           "EGFX: building a fresh graphics-pipeline server for the new connection (surface ids "
           "restart at 0)");
  auto handle = std::make_shared<tessel::GfxServerCell>();
  handler->set_server_cell(handle);
  std::erase_if(handlers_, [](const auto& e) { return e.first.expired(); });
  handlers_.emplace_back(handle, handler);
  handle->server = std::make_unique<tessel::EgfxServer>(handler);
  auto fallback = std::make_shared<std::atomic<bool>>(false);
  std::uint32_t link_rtt = cfg.cells.link_rtt ? cfg.cells.link_rtt->load() : 0;
  std::uint32_t seed = seed_bitrate(cfg.adaptive.enabled, cfg.h264.ceiling_bps,
                                    cfg.adaptive.floor_bps, cfg.adaptive.seed_rtt_ms, link_rtt);
  {
    std::lock_guard l(pending->mutex);
    pending->s =
        initial_state(cfg, gen, pipeline_->clock().now(), seed, link_rtt, nullptr, fallback);
  }
  return tessel::GfxHandleTriple{handle, fallback, handle};
}

}  // namespace quorix::h264
