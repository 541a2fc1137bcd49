#include "server/rdp/server/bridges.hpp"

#include "common/base/log.hpp"
#include "server/rdp/server/egfx_server.hpp"

namespace tessel {
namespace {
constexpr std::string_view kTarget = "tessel_server::server";
namespace ai = rdp::ainput;
constexpr std::uint64_t kKnownFlags = ai::kFlagButton1 | ai::kFlagButton2 | ai::kFlagButton3 |
                                      ai::kFlagWheel | ai::kFlagRel | ai::kFlagMove;
}  // namespace

MouseEvent map_ainput_event(const ai::MouseEventPdu& e) {
  const bool down = e.flags & ai::kFlagDown;
  if (e.flags & ai::kFlagButton1) {
    return down ? MouseEvent(mouse::LeftPressed{}) : MouseEvent(mouse::LeftReleased{});
  } else if (e.flags & ai::kFlagButton2) {
    return down ? MouseEvent(mouse::RightPressed{}) : MouseEvent(mouse::RightReleased{});
  } else if (e.flags & ai::kFlagButton3) {
    return down ? MouseEvent(mouse::MiddlePressed{}) : MouseEvent(mouse::MiddleReleased{});
  } else if (e.flags & ai::kFlagWheel) {
    return mouse::Scroll{e.x, e.y};
  } else if (e.flags & ai::kFlagRel) {
    return mouse::RelMove{e.x, e.y};
  } else if (e.flags & ai::kFlagMove) {
    auto clamp = [](std::int32_t v) -> std::uint16_t {
      return v >= 0 && v <= 65535 ? static_cast<std::uint16_t>(v) : 0;
    };
    return mouse::Move{clamp(e.x), clamp(e.y)};
  }
  // No flag this table knows: a move to the origin.
  return mouse::Move{0, 0};
}

AInputHandler::AInputHandler(SharedInputHandler handler,
                             std::shared_ptr<runtime::BlockingPool> pool)
    : handler_(std::move(handler)), pool_(std::move(pool)), queue_(std::make_shared<Queue>()) {}

base::Result<dvc::DvcMessages> AInputHandler::start(std::uint32_t) {
  dvc::DvcMessages out;
  out.push_back(
      std::make_unique<rdp::RawEncodable>("AInputVersionPdu", ai::encode_version({1, 0})));
  return out;
}

void AInputHandler::drain(const std::shared_ptr<Queue>& q, const SharedInputHandler& handler) {
  for (;;) {
    rdp::ainput::MouseEventPdu pdu;
    {
      std::lock_guard l(q->mutex);
      if (q->events.empty()) {
        q->draining = false;
        return;
      }
      pdu = q->events.front();
      q->events.pop_front();
    }
    MouseEvent ev = map_ainput_event(pdu);
    auto access = handler->lock_blocking();
    if (*access) (*access)->mouse(ev);
  }
}

base::Result<dvc::DvcMessages> AInputHandler::process(std::uint32_t, base::ByteView payload) {
  auto pdu = ai::decode_mouse_event(payload);
  if (!pdu) return std::move(pdu).take_error();
  if ((pdu->flags & kKnownFlags) == 0)
    KX_DEBUG(kTarget, "advanced-input event without a recognised flag: a move to (0, 0)",
             kv("flags", pdu->flags));
  bool start_job = false;
  {
    std::lock_guard l(queue_->mutex);
    // A client that sends faster than the handler takes loses the newest events, never memory.
    if (queue_->events.size() >= kAInputQueueCapacity) {
      if (!queue_->full_logged)
        KX_WARN(kTarget, "advanced-input queue full; dropping events",
                kv("capacity", kAInputQueueCapacity));
      queue_->full_logged = true;
      return dvc::DvcMessages{};
    }
    queue_->full_logged = false;
    queue_->events.push_back(*pdu);
    if (!queue_->draining) start_job = queue_->draining = true;
  }
  if (start_job && pool_) {
    pool_->submit([q = queue_, h = handler_] { drain(q, h); });
  }
  return dvc::DvcMessages{};
}

void DisplayControlBackend::monitor_layout(rdp::disp::MonitorLayoutPdu layout) {
  if (!pool_) return;
  pool_->submit([display = display_, layout = std::move(layout)] {
    auto access = display->lock_blocking();
    if (*access) (*access)->request_layout(layout);
  });
}

base::Result<dvc::DvcMessages> DisplayControlServer::start(std::uint32_t) {
  dvc::DvcMessages out;
  out.push_back(std::make_unique<rdp::RawEncodable>("DisplayControlCapsPdu",
                                                    rdp::disp::encode_caps({1, 3840, 2400})));
  return out;
}

base::Result<dvc::DvcMessages> DisplayControlServer::process(std::uint32_t,
                                                             base::ByteView payload) {
  auto layout = rdp::disp::decode_monitor_layout(payload);
  if (!layout) return std::move(layout).take_error();
  backend_.monitor_layout(std::move(*layout));
  return dvc::DvcMessages{};
}

// Handler callbacks collected by the graphics server are delivered after its mutex is
// released: the handler takes the pipeline's state, which is ordered before this mutex.
base::Result<dvc::DvcMessages> GfxDvcBridge::start(std::uint32_t channel_id) {
  std::unique_lock l(handle_->mutex);
  if (!handle_->server) return dvc::DvcMessages{};
  auto r = handle_->server->start(channel_id);
  l.unlock();
  EgfxServer::deliver_events(handle_);
  return r;
}

base::Result<dvc::DvcMessages> GfxDvcBridge::process(std::uint32_t channel_id,
                                                     base::ByteView payload) {
  std::unique_lock l(handle_->mutex);
  if (!handle_->server) return dvc::DvcMessages{};
  auto r = handle_->server->process(channel_id, payload);
  l.unlock();
  EgfxServer::deliver_events(handle_);
  if (r && discard_ && discard_->load(std::memory_order_relaxed)) return dvc::DvcMessages{};
  return r;
}

void GfxDvcBridge::close(std::uint32_t channel_id) {
  {
    std::lock_guard l(handle_->mutex);
    if (handle_->server) handle_->server->close(channel_id);
  }
  EgfxServer::deliver_events(handle_);
}

void GfxDvcBridge::refused(std::uint32_t channel_id) {
  {
    std::lock_guard l(handle_->mutex);
    if (handle_->server) handle_->server->refused(channel_id);
  }
  EgfxServer::deliver_events(handle_);
}

}  // namespace tessel
