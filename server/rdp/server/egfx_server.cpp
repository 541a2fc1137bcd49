#include "server/rdp/server/egfx_server.hpp"

#include <fmt/format.h>

#include "common/base/log.hpp"
#include "common/rdp/egfx/avc.hpp"
#include "common/rdp/egfx/egfx.hpp"
#include "common/rdp/egfx/segmented.hpp"

namespace tessel {

namespace {
constexpr std::string_view kTarget = "tessel_server::egfx";
namespace eg = rdp::egfx;

GfxCapSet from_wire(const eg::CapabilitySet& c) {
  GfxCapSet out{c.version, c.flags, {}};
  if (c.raw) {
    out.data = *c.raw;
  } else if (c.version != eg::RDPGFX_CAPVERSION_101) {
    out.data = {std::uint8_t(c.flags), std::uint8_t(c.flags >> 8), std::uint8_t(c.flags >> 16),
                std::uint8_t(c.flags >> 24)};
  } else {
    out.data.assign(16, 0);
  }
  return out;
}

base::Bytes encode(const eg::Pdu& pdu) {
  auto b = eg::encode_pdu(pdu);
  return b ? std::move(*b) : base::Bytes{};
}

// Milliseconds since the connection as the StartFrame time of day.
std::uint32_t frame_time(std::uint32_t ms) {
  return eg::make_timestamp((ms / 3'600'000u) % 1024u, (ms / 60'000u) % 60u, (ms / 1000u) % 60u,
                            ms % 1000u);
}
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

void EgfxServer::refused(std::uint32_t) { events_.push_back(make_event(Event::Refused)); }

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
        handler->on_surface_created(static_cast<std::uint16_t>(e.a),
                                    static_cast<std::uint16_t>(e.b >> 16),
                                    static_cast<std::uint16_t>(e.b), true);
        break;
      case Event::Close:
        handler->on_close();
        break;
      case Event::Refused:
        handler->on_refused();
        break;
    }
  }
}

base::Result<dvc::DvcMessages> EgfxServer::process(std::uint32_t, base::ByteView payload) {
  dvc::DvcMessages out;
  // One message may carry several PDUs back to back.
  auto pdus = eg::decode_pdus(payload);
  if (!pdus) return std::move(pdus).take_error();
  for (auto& p : *pdus)
    if (auto st = handle_pdu(p, out); !st) return std::move(st).take_error();
  return out;
}

base::Status EgfxServer::handle_pdu(const rdp::egfx::Pdu& pdu, dvc::DvcMessages& out) {
  if (auto* adv = std::get_if<eg::CapsAdvertise>(&pdu)) {
    std::vector<GfxCapSet> sets;
    for (const auto& c : adv->sets) sets.push_back(from_wire(c));
    Event e = make_event(Event::Advertise);
    e.sets = sets;
    events_.push_back(std::move(e));
    // The first of our preferred versions the client offered; else the client's last set.
    std::optional<GfxCapSet> pick;
    for (const auto& want : handler_->preferred_capabilities()) {
      for (const auto& have : sets)
        if (have.version == want.version) {
          pick = want;
          break;
        }
      if (pick) break;
    }
    if (!pick && !sets.empty()) pick = sets.back();
    if (!pick) return base::Error("RDPGFX CapsAdvertise without capability sets");
    negotiated_ = *pick;
    eg::CapsConfirm confirm;
    confirm.set.version = pick->version;
    confirm.set.flags = pick->flags;
    if (!eg::is_known_version(pick->version)) confirm.set.raw = pick->data;
    auto bytes = eg::encode_pdu(confirm);
    if (!bytes) return std::move(bytes).take_error();
    out.push_back(
        std::make_unique<rdp::RawEncodable>("RdpgfxCapsConfirm", eg::wrap_segmented(*bytes)));
    Event ready = make_event(Event::Ready);
    ready.negotiated = *pick;
    events_.push_back(std::move(ready));
    return {};
  }
  if (auto* ack = std::get_if<eg::FrameAcknowledge>(&pdu)) {
    suspended_ = ack->queue_depth == kGfxSuspendAcks;
    if (!suspended_) last_acked_ = std::max(last_acked_, ack->frame_id);
    Event e = make_event(Event::Ack);
    e.a = ack->frame_id;
    e.b = ack->queue_depth;
    events_.push_back(std::move(e));
    return {};
  }
  if (auto* q = std::get_if<eg::QoeFrameAcknowledge>(&pdu)) {
    Event e = make_event(Event::Qoe);
    e.qoe = GfxQoeReport{q->frame_id, q->timestamp, q->time_diff_se, q->time_diff_edr};
    events_.push_back(std::move(e));
    return {};
  }
  if (auto* offer = std::get_if<eg::CacheImportOffer>(&pdu)) {
    // Answered here: the handler's cache decision takes no pipeline state.
    eg::CacheImportReply reply;
    reply.cache_slots = handler_->on_cache_import_offer(offer->entries.size());
    auto bytes = eg::encode_pdu(reply);
    if (!bytes) return std::move(bytes).take_error();
    out.push_back(
        std::make_unique<rdp::RawEncodable>("RdpgfxCacheImportReply", eg::wrap_segmented(*bytes)));
    return {};
  }
  KX_DEBUG(kTarget, "RDPGFX PDU from the client ignored", kv("cmd_id", eg::cmd_id(pdu)));
  return {};
}

void EgfxServer::queue_pdu(base::Bytes pdu) { queue_.push_back(std::move(pdu)); }

void EgfxServer::set_output_size(std::uint16_t w, std::uint16_t h) {
  out_w_ = w;
  out_h_ = h;
}

bool EgfxServer::reset_graphics(std::uint16_t w, std::uint16_t h,
                                const std::vector<Monitor>& monitors) {
  if (!negotiated_ || monitors.size() > 16) return false;
  eg::ResetGraphics r;
  r.width = w;
  r.height = h;
  for (const auto& m : monitors) r.monitors.push_back({m.left, m.top, m.right, m.bottom, m.flags});
  auto b = encode(r);
  if (b.empty()) return false;
  queue_pdu(std::move(b));
  return true;
}

std::optional<std::uint16_t> EgfxServer::create_surface(std::uint16_t w, std::uint16_t h,
                                                        std::uint8_t pixel_format) {
  if (!negotiated_) return std::nullopt;
  auto b = encode(eg::CreateSurface{next_surface_, w, h, pixel_format});
  if (b.empty()) return std::nullopt;
  queue_pdu(std::move(b));
  return next_surface_++;
}

bool EgfxServer::map_surface_to_output(std::uint16_t surface_id, std::uint32_t x, std::uint32_t y) {
  if (!negotiated_) return false;
  queue_pdu(encode(eg::MapSurfaceToOutput{surface_id, x, y}));
  Event e = make_event(Event::SurfaceCreated);
  e.a = surface_id;
  e.b = (std::uint32_t(out_w_) << 16) | out_h_;
  events_.push_back(std::move(e));
  return true;
}

std::uint32_t EgfxServer::frames_unacked() const { return (next_frame_ - 1) - last_acked_; }

std::optional<std::uint32_t> EgfxServer::queue_avc420_frame(std::uint16_t surface_id,
                                                            base::ByteView bitstream,
                                                            const std::vector<GfxRegion>& regions,
                                                            std::uint32_t timestamp_ms) {
  if (!negotiated_ || !channel_id_) return std::nullopt;
  if (!suspended_ && max_in_flight_ != 0xFFFFFFFFu && frames_unacked() >= max_in_flight_)
    return std::nullopt;
  // The destination is the regions' bounding box; the metablock lists each region with its
  // quantisation and quality (RDPGFX_RECT16 bounds are exclusive).
  eg::Avc420Metablock meta;
  eg::Rect16 dest{0xFFFF, 0xFFFF, 0, 0};
  for (const auto& g : regions) {
    eg::Rect16 r{g.left, g.top, static_cast<std::uint16_t>(g.right + 1),
                 static_cast<std::uint16_t>(g.bottom + 1)};
    meta.region_rects.push_back(r);
    meta.quant_quality_vals.push_back({static_cast<std::uint8_t>(g.qp & 0x3F), false, g.quality});
    dest = {std::min(dest.left, r.left), std::min(dest.top, r.top), std::max(dest.right, r.right),
            std::max(dest.bottom, r.bottom)};
  }
  if (regions.empty()) dest = {};
  base::ByteWriter w;
  if (!eg::write_avc420_wire_to_surface(w, surface_id, eg::GFX_PIXEL_FORMAT_XRGB_8888, dest, meta,
                                        bitstream))
    return std::nullopt;
  std::uint32_t id = next_frame_++;
  queue_pdu(encode(eg::StartFrame{frame_time(timestamp_ms), id}));
  queue_pdu(w.take());
  queue_pdu(encode(eg::EndFrame{id}));
  return id;
}

dvc::DvcMessages EgfxServer::take_queued_pdus() {
  dvc::DvcMessages out;
  out.reserve(queue_.size());
  for (auto& p : queue_)
    out.push_back(std::make_unique<rdp::RawEncodable>("RdpgfxPdu", eg::wrap_segmented(p)));
  queue_.clear();
  return out;
}

}  // namespace tessel
