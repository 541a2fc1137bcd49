#include "server/rdp/server/egfx_server.hpp"

#include <fmt/format.h>

#include "common/base/log.hpp"
#include "server/rdp/server/egfx_wire.hpp"

namespace tessel {

namespace {
constexpr std::string_view kTarget = "tessel_server::egfx";
}  // namespace

EgfxServer::Event EgfxServer::make_event(Event::Kind k) {
  Event e;
  e.kind = k;
  return e;
}

std::string gfx_capset_debug(const GfxCapSet& c) {
  return fmt::format("CapSet {{ version: {:#010x}, flags: {:#x} }}", c.version, c.flags);
}

std::vector<GfxCapSet> GfxHandler::preferred_capabilities() const {
  auto set = [](std::uint32_t v, std::uint32_t f) {
    GfxCapSet c{v, f, {}};
    c.data = {std::uint8_t(f), std::uint8_t(f >> 8), std::uint8_t(f >> 16), std::uint8_t(f >> 24)};
    return c;
  };
  return {set(kGfxCapV107, 0x2), set(kGfxCapV10, 0x2), set(kGfxCapV81, 0x12), set(kGfxCapV8, 0x2)};
}

EgfxServer::EgfxServer(std::shared_ptr<GfxHandler> handler) : handler_(std::move(handler)) {
  if (!handler_) handler_ = std::make_shared<GfxHandler>();
  max_in_flight_ = handler_->max_frames_in_flight();
}

base::Result<dvc::DvcMessages> EgfxServer::start(std::uint32_t channel_id) {
  channel_id_ = channel_id;
  return dvc::DvcMessages{};
}

void EgfxServer::close(std::uint32_t) {
  channel_id_.reset();
  negotiated_.reset();
  queue_.clear();
  events_.push_back(make_event(Event::Close));
}

void EgfxServer::deliver_events(const GfxServerHandle& handle) {
  std::vector<Event> events;
  std::shared_ptr<GfxHandler> handler;
  {
    std::lock_guard l(handle->mutex);
    auto* self = handle->server ? dynamic_cast<EgfxServer*>(handle->server.get()) : nullptr;
    if (!self || self->events_.empty()) return;
    events.swap(self->events_);
    handler = self->handler_;
  }
  for (auto& e : events) {
    switch (e.kind) {
      case Event::Advertise:
        handler->capabilities_advertise(e.sets);
        break;
      case Event::Ready:
        handler->on_ready(e.negotiated);
        break;
      case Event::Ack:
        handler->on_frame_ack(e.a, e.b);
        break;
      case Event::Qoe:
        handler->on_qoe_metrics(e.qoe);
        break;
      case Event::SurfaceCreated:
        handler->on_surface_created(static_cast<std::uint16_t>(e.a), static_cast<std::uint16_t>(e.b >> 16),
                                    static_cast<std::uint16_t>(e.b), true);
        break;
      case Event::Close:
        handler->on_close();
        break;
    }
  }
}

base::Result<dvc::DvcMessages> EgfxServer::process(std::uint32_t, base::ByteView payload) {
  dvc::DvcMessages out;
  base::ByteReader r(payload, "RDPGFX");
  // One message may carry several PDUs back to back.
  while (r.remaining() > 0) {
    auto h = egfx_wire::read_header(r);
    if (!h) return std::move(h).take_error();
    auto body = r.bytes(h->length - egfx_wire::kHeaderSize, "body");
    if (!r.ok()) return r.error();
    if (auto st = handle_pdu(h->cmd, body, out); !st) return std::move(st).take_error();
  }
  return out;
}

base::Status EgfxServer::handle_pdu(std::uint16_t cmd, base::ByteView body, dvc::DvcMessages& out) {
  base::ByteReader r(body, "RDPGFX PDU");
  switch (cmd) {
    case egfx_wire::kCapsAdvertise: {
      auto sets = egfx_wire::decode_caps_advertise(r);
      if (!sets) return std::move(sets).take_error();
      Event adv = make_event(Event::Advertise);
      adv.sets = *sets;
      events_.push_back(std::move(adv));
      // The first of our preferred versions the client offered; else the client's last set.
      std::optional<GfxCapSet> pick;
      for (const auto& want : handler_->preferred_capabilities()) {
        for (const auto& have : *sets)
          if (have.version == want.version) {
            pick = want;
            // Keep the client's own flags where it asked for less than we prefer.
            if (want.version == kGfxCapV81 && !(have.flags & 0x10)) pick->flags &= ~0x10u;
            pick->data = {std::uint8_t(pick->flags), std::uint8_t(pick->flags >> 8),
                          std::uint8_t(pick->flags >> 16), std::uint8_t(pick->flags >> 24)};
            break;
          }
        if (pick) break;
      }
      if (!pick && !sets->empty()) pick = sets->back();
      if (!pick) return base::Error("RDPGFX CapsAdvertise without capability sets");
      negotiated_ = *pick;
      out.push_back(std::make_unique<rdp::RawEncodable>("RdpgfxCapsConfirm",
                                                        egfx_wire::segmented(egfx_wire::caps_confirm(*pick))));
      Event ready = make_event(Event::Ready);
      ready.negotiated = *pick;
      events_.push_back(std::move(ready));
      return {};
    }
    case egfx_wire::kFrameAcknowledge: {
      std::uint32_t queue_depth = r.u32le("queueDepth");
      std::uint32_t frame_id = r.u32le("frameId");
      (void)r.u32le("totalFramesDecoded");
      if (!r.ok()) return r.error();
      suspended_ = queue_depth == kGfxSuspendAcks;
      if (!suspended_) last_acked_ = std::max(last_acked_, frame_id);
      Event e = make_event(Event::Ack);
      e.a = frame_id;
      e.b = queue_depth;
      events_.push_back(std::move(e));
      return {};
    }
    case egfx_wire::kQoeFrameAcknowledge: {
      GfxQoeReport q;
      q.frame_id = r.u32le("frameId");
      q.timestamp = r.u32le("timestamp");
      q.time_diff_se = r.u16le("timeDiffSE");
      q.time_diff_edr = r.u16le("timeDiffEDR");
      if (!r.ok()) return r.error();
      Event e = make_event(Event::Qoe);
      e.qoe = q;
      events_.push_back(std::move(e));
      return {};
    }
    case egfx_wire::kCacheImportOffer: {
      std::uint16_t count = r.u16le("cacheEntriesCount");
      if (!r.ok()) return r.error();
      if (count > 5462) return base::Error("RDPGFX CacheImportOffer: too many entries");
      r.skip(std::size_t(count) * 12, "cacheEntries");
      if (!r.ok()) return r.error();
      // Answered here: the handler's cache decision takes no pipeline state.
      auto slots = handler_->on_cache_import_offer(count);
      out.push_back(std::make_unique<rdp::RawEncodable>("RdpgfxCacheImportReply",
                                                        egfx_wire::segmented(egfx_wire::cache_import_reply(slots))));
      return {};
    }
    default:
      KX_DEBUG(kTarget, "RDPGFX PDU from the client ignored", kv("cmd_id", cmd), kv("bytes", body.size()));
      return {};
  }
}

void EgfxServer::queue_pdu(base::Bytes pdu) { queue_.push_back(std::move(pdu)); }

void EgfxServer::set_output_size(std::uint16_t w, std::uint16_t h) {
  out_w_ = w;
  out_h_ = h;
}

bool EgfxServer::reset_graphics(std::uint16_t w, std::uint16_t h, const std::vector<Monitor>& monitors) {
  if (!negotiated_ || monitors.size() > 16) return false;
  std::vector<egfx_wire::MonitorDef> defs;
  for (const auto& m : monitors) defs.push_back({m.left, m.top, m.right, m.bottom, m.flags});
  queue_pdu(egfx_wire::reset_graphics(w, h, defs));
  return true;
}

std::optional<std::uint16_t> EgfxServer::create_surface(std::uint16_t w, std::uint16_t h, std::uint8_t pixel_format) {
  if (!negotiated_) return std::nullopt;
  std::uint16_t id = next_surface_++;
  queue_pdu(egfx_wire::create_surface(id, w, h, pixel_format));
  return id;
}

bool EgfxServer::map_surface_to_output(std::uint16_t surface_id, std::uint32_t x, std::uint32_t y) {
  if (!negotiated_) return false;
  queue_pdu(egfx_wire::map_surface_to_output(surface_id, x, y));
  Event e = make_event(Event::SurfaceCreated);
  e.a = surface_id;
  e.b = (std::uint32_t(out_w_) << 16) | out_h_;
  events_.push_back(std::move(e));
  return true;
}

std::uint32_t EgfxServer::frames_unacked() const { return (next_frame_ - 1) - last_acked_; }

std::optional<std::uint32_t> EgfxServer::queue_avc420_frame(std::uint16_t surface_id, base::ByteView bitstream,
                                                            const std::vector<GfxRegion>& regions,
                                                            std::uint32_t timestamp_ms) {
  if (!negotiated_ || !channel_id_) return std::nullopt;
  if (!suspended_ && max_in_flight_ != 0xFFFFFFFFu && frames_unacked() >= max_in_flight_) return std::nullopt;
  std::uint32_t id = next_frame_++;
  queue_pdu(egfx_wire::start_frame(timestamp_ms, id));
  queue_pdu(egfx_wire::wire_to_surface_avc420(surface_id, regions, bitstream));
  queue_pdu(egfx_wire::end_frame(id));
  return id;
}

dvc::DvcMessages EgfxServer::take_queued_pdus() {
  dvc::DvcMessages out;
  out.reserve(queue_.size());
  for (auto& p : queue_) out.push_back(std::make_unique<rdp::RawEncodable>("RdpgfxPdu", egfx_wire::segmented(p)));
  queue_.clear();
  return out;
}

}  // namespace tessel
