// Client input and I/O-channel PDUs of the live session: fast-path and slow-path input as input
// handler calls, MCS routing, share-data PDUs of the I/O channel and the Soft-Sync gate.
// g++ 12 reports a false mismatched new/delete inside the coroutine frames of asio awaitables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "common/base/log.hpp"
#include "common/rdp/core/mcs.hpp"
#include "common/rdp/core/multitransport.hpp"
#include "common/rdp/core/share.hpp"
#include "common/rdp/drdynvc/pdu.hpp"
#include "server/rdp/server/channels.hpp"
#include "server/rdp/server/session.hpp"

namespace tessel {
namespace {

constexpr std::string_view kTarget = "tessel_server::server";
namespace core = rdp::core;

// A plain pointer event (TS_POINTER_EVENT / TS_FP_POINTER_EVENT).
void deliver_pointer(std::uint16_t flags, std::uint16_t x, std::uint16_t y,
                     RdpServerInputHandler& h) {
  const bool down = flags & core::kPtrFlagsDown;
  auto move = [&] { h.mouse(mouse::Move{x, y}); };
  if (flags & core::kPtrFlagsButton1) {
    move();
    down ? h.mouse(mouse::LeftPressed{}) : h.mouse(mouse::LeftReleased{});
  } else if (flags & core::kPtrFlagsButton2) {
    move();
    down ? h.mouse(mouse::RightPressed{}) : h.mouse(mouse::RightReleased{});
  } else if (flags & core::kPtrFlagsButton3) {
    move();
    down ? h.mouse(mouse::MiddlePressed{}) : h.mouse(mouse::MiddleReleased{});
  } else if (flags & core::kPtrFlagsWheel) {
    h.mouse(mouse::VerticalScroll{core::wheel_rotation(flags)});
  } else if (flags & core::kPtrFlagsHWheel) {
    h.mouse(mouse::Scroll{core::wheel_rotation(flags), 0});
  } else {
    move();
  }
}

void deliver_pointer_x(std::uint16_t flags, std::uint16_t x, std::uint16_t y,
                       RdpServerInputHandler& h) {
  const bool down = flags & core::kPtrXFlagsDown;
  if (flags & core::kPtrXFlagsButton1) {
    down ? h.mouse(mouse::Button4Pressed{}) : h.mouse(mouse::Button4Released{});
  } else if (flags & core::kPtrXFlagsButton2) {
    down ? h.mouse(mouse::Button5Pressed{}) : h.mouse(mouse::Button5Released{});
  } else {
    h.mouse(mouse::Move{x, y});
  }
}

void deliver_pointer_rel(std::uint16_t flags, std::int16_t dx, std::int16_t dy,
                         RdpServerInputHandler& h) {
  const bool down = flags & core::kPtrFlagsDown;
  if (flags & core::kPtrFlagsButton1) {
    down ? h.mouse(mouse::LeftPressed{}) : h.mouse(mouse::LeftReleased{});
  } else if (flags & core::kPtrFlagsButton2) {
    down ? h.mouse(mouse::RightPressed{}) : h.mouse(mouse::RightReleased{});
  } else if (flags & core::kPtrFlagsButton3) {
    down ? h.mouse(mouse::MiddlePressed{}) : h.mouse(mouse::MiddleReleased{});
  } else if (flags & core::kPtrXFlagsButton1) {
    down ? h.mouse(mouse::Button4Pressed{}) : h.mouse(mouse::Button4Released{});
  } else if (flags & core::kPtrXFlagsButton2) {
    down ? h.mouse(mouse::Button5Pressed{}) : h.mouse(mouse::Button5Released{});
  } else {
    h.mouse(mouse::RelMove{dx, dy});
  }
}

void deliver_scancode(bool release, std::uint8_t code, bool extended, RdpServerInputHandler& h) {
  if (release)
    h.keyboard(KeyReleased{code, extended});
  else
    h.keyboard(KeyPressed{code, extended});
}

}  // namespace

void deliver_fastpath_event(const core::FastPathInputEvent& ev, RdpServerInputHandler& h) {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, core::FastPathScancodeEvent>) {
          deliver_scancode(e.flags & core::kFpKbdFlagsRelease, e.key_code,
                           e.flags & core::kFpKbdFlagsExtended, h);
        } else if constexpr (std::is_same_v<T, core::FastPathUnicodeEvent>) {
          if (e.flags & core::kFpKbdFlagsRelease)
            h.keyboard(UnicodeReleased{e.unicode_code});
          else
            h.keyboard(UnicodePressed{e.unicode_code});
        } else if constexpr (std::is_same_v<T, core::FastPathSyncEvent>) {
          h.keyboard(KeySynchronize{e.flags});
        } else if constexpr (std::is_same_v<T, core::FastPathMouseEvent>) {
          deliver_pointer(e.pointer_flags, e.x, e.y, h);
        } else if constexpr (std::is_same_v<T, core::FastPathExtendedMouseEvent>) {
          deliver_pointer_x(e.pointer_flags, e.x, e.y, h);
        } else if constexpr (std::is_same_v<T, core::FastPathRelativeMouseEvent>) {
          deliver_pointer_rel(e.pointer_flags, e.x_delta, e.y_delta, h);
        } else if constexpr (std::is_same_v<T, core::FastPathQoeTimestampEvent>) {
          KX_WARN(kTarget, fmt::format("Received QoE: {}", e.timestamp));
        }
      },
      ev);
}

void deliver_slowpath_event(const core::InputEvent& ev, RdpServerInputHandler& h) {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, core::KeyboardEvent>) {
          deliver_scancode(e.keyboard_flags & core::kKbdFlagsRelease,
                           static_cast<std::uint8_t>(e.key_code & 0xFF),
                           e.keyboard_flags & core::kKbdFlagsExtended, h);
        } else if constexpr (std::is_same_v<T, core::UnicodeKeyboardEvent>) {
          if (e.keyboard_flags & core::kKbdFlagsRelease)
            h.keyboard(UnicodeReleased{e.unicode_code});
          else
            h.keyboard(UnicodePressed{e.unicode_code});
        } else if constexpr (std::is_same_v<T, core::SyncEvent>) {
          h.keyboard(KeySynchronize{static_cast<std::uint8_t>(e.toggle_flags & 0xFF)});
        } else if constexpr (std::is_same_v<T, core::MouseEvent>) {
          deliver_pointer(e.pointer_flags, e.x, e.y, h);
        } else if constexpr (std::is_same_v<T, core::ExtendedMouseEvent>) {
          deliver_pointer_x(e.pointer_flags, e.x, e.y, h);
        } else if constexpr (std::is_same_v<T, core::RelativeMouseEvent>) {
          deliver_pointer_rel(e.pointer_flags, e.x_delta, e.y_delta, h);
        }
      },
      ev);
}

asio::awaitable<void> handle_fastpath(Session& s,
                                      const std::vector<core::FastPathInputEvent>& events) {
  auto handler = s.server.input_handler();
  for (const auto& ev : events) {
    auto h = co_await handler->lock();
    if (*h) deliver_fastpath_event(ev, **h);
  }
}

asio::awaitable<base::Result<SessionOutcome>> dispatch_pdu(Session& s, base::ByteView pdu) {
  if (pdu.empty()) co_return base::Error("empty PDU");
  if ((pdu[0] & 0x03) == 0) {
    auto in = core::decode_fastpath_input(pdu);
    if (!in) co_return std::move(in).take_error();
    co_await handle_fastpath(s, in->events);
    co_return SessionOutcome::cont();
  }
  auto r = co_await handle_x224(s, pdu);
  if (!r) co_return std::move(r).take_error().context("X224 input error");
  if (*r) {
    KX_DEBUG(kTarget, "Got disconnect request");
    co_return SessionOutcome::disconnect();
  }
  co_return SessionOutcome::cont();
}

asio::awaitable<base::Result<bool>> handle_x224(Session& s, base::ByteView pdu) {
  auto mcs = core::decode_mcs_frame(pdu);
  if (!mcs) co_return std::move(mcs).take_error();
  if (const auto* req = std::get_if<core::SendDataRequest>(&*mcs)) {
    KX_DEBUG(kTarget, "McsMessage::SendDataRequest",
             kv("data",
                fmt::format(
                    "SendDataRequest {{ initiator_id: {}, channel_id: {}, user_data: {} bytes }}",
                    req->initiator, req->channel_id, req->user_data.size())));
    if (req->channel_id == s.io_channel_id)
      co_return co_await handle_io_channel_data(s, req->user_data);
    if (s.server.static_channels.get_by_channel_id(req->channel_id)) {
      auto replies = s.server.static_channels.process_chunk(req->channel_id, req->user_data);
      if (!replies && replies.error().code() == core::kSvcMessageTooLarge) {
        // Too large for its channel: the channel hears of it and the session goes on.
        auto* channel = s.server.static_channels.get_by_channel_id(req->channel_id);
        KX_WARN(kTarget, "static channel message refused for its size",
                kv("channel", channel->channel_name()), kv("error", replies.error().to_string()));
        auto chunk = core::decode_svc_chunk(req->user_data);
        auto answer = channel->refused(chunk ? chunk->data : base::ByteView{});
        if (!answer) co_return std::move(answer).take_error();
        if (!answer->empty()) {
          auto st = co_await send_svc(s, req->channel_id, *answer);
          if (!st) co_return std::move(st).take_error();
        }
        co_return false;
      }
      if (!replies && s.server.static_channels.channel_id_of<DrdynvcChannel>() == req->channel_id) {
        // A dynamic-channel message the host refuses (too large, for a channel that is not
        // open, undecodable, refused by its channel) ends that message only.
        KX_WARN(kTarget, "dynamic channel message refused; the session goes on",
                kv("error", replies.error().to_string()));
        co_return false;
      }
      if (!replies) co_return std::move(replies).take_error();
      if (*replies && !(*replies)->empty()) {
        auto st = co_await send_svc(s, req->channel_id, **replies);
        if (!st) co_return std::move(st).take_error();
      }
      co_return false;
    }
    auto handled = co_await maybe_handle_multitransport_response(s, req->user_data);
    if (!handled) co_return std::move(handled).take_error();
    if (!*handled)
      KX_WARN(kTarget, "Unexpected channel received: ID", kv("channel_id", req->channel_id));
    co_return false;
  }
  if (const auto* dpu = std::get_if<core::DisconnectProviderUltimatum>(&*mcs))
    co_return dpu->reason == static_cast<std::uint8_t>(core::DisconnectReason::UserRequested);
  KX_WARN(kTarget, "Unexpected mcs message", kv("name", "McsMessage"));
  co_return false;
}

namespace {

// A response that arrived on the I/O channel (a client that joined no message channel): a
// failure ends the request in flight, S_OK opens the Soft-Sync gate.
void handle_multitransport_response(Session& s, const core::InitiateMultitransportResponse& r) {
  auto& m = s.server.multitransport;
  if (m.protocol != 0 && m.request_id == r.request_id) {
    if (r.hr_response != core::kHrSOk)
      m.protocol = 0;
    else
      m.client_ok = true;  // the graphics path sends Soft-Sync once the tunnel is bound
  }
  KX_DEBUG(kTarget, "Initiate Multitransport Response on the I/O channel",
           kv("request_id", r.request_id), kv("hr", fmt::format("{:#010x}", r.hr_response)));
}

}  // namespace

asio::awaitable<base::Result<bool>> handle_io_channel_data(Session& s, base::ByteView data) {
  auto sc = core::decode_share_control(data);
  if (!sc) {
    auto mt = core::InitiateMultitransportResponse::decode(data);
    if (mt) {
      handle_multitransport_response(s, *mt);
      co_return false;
    }
    co_return std::move(sc).take_error();
  }
  const auto* d = std::get_if<core::ShareDataMessage>(&sc->pdu);
  if (!d) {
    KX_WARN(kTarget, "Unexpected share control", kv("unexpected", core::describe(*sc)));
    co_return false;
  }
  if (const auto* in = std::get_if<core::InputPdu>(&d->pdu)) {
    auto handler = s.server.input_handler();
    for (const auto& ev : in->events) {
      auto h = co_await handler->lock();
      if (*h) deliver_slowpath_event(ev, **h);
    }
    co_return false;
  }
  if (std::holds_alternative<core::ShutdownRequestPdu>(d->pdu)) co_return true;
  if (const auto* so = std::get_if<core::SuppressOutputPdu>(&d->pdu)) {
    const bool suppress = !so->allow_display_updates();
    auto flag = s.server.output_suppressed();
    const bool was = flag && flag->exchange(suppress, std::memory_order_relaxed);
    KX_DEBUG(kTarget, "client suppress-output state changed", kv("suppress", suppress));
    // Updates that were held back while suppressed: the client gets the area it shows again.
    if (!suppress && was && so->desktop_rect) {
      std::vector<core::Rectangle16> areas;
      areas.push_back(*so->desktop_rect);
      auto st = co_await refresh_areas(s, areas);
      if (!st) co_return std::move(st).take_error();
    }
    co_return false;
  }
  if (const auto* rr = std::get_if<core::RefreshRectPdu>(&d->pdu)) {
    auto flag = s.server.output_suppressed();
    if (flag && flag->exchange(false, std::memory_order_relaxed))
      KX_DEBUG(kTarget, "client RefreshRectangle cleared suppress-output state");
    auto st = co_await refresh_areas(s, rr->areas);
    if (!st) co_return std::move(st).take_error();
    co_return false;
  }
  KX_WARN(kTarget, "Unexpected share data pdu", kv("unexpected", core::describe(d->pdu)));
  co_return false;
}

asio::awaitable<base::Result<bool>> maybe_handle_multitransport_response(Session& s,
                                                                         base::ByteView data) {
  auto r = core::InitiateMultitransportResponse::decode(data);
  if (!r) co_return false;
  auto& m = s.server.multitransport;
  if (m.protocol == 0) {
    KX_WARN(kTarget, "Initiate Multitransport Response with no request in flight; ignoring",
            kv("request_id", r->request_id));
    co_return true;
  }
  if (r->request_id != m.request_id) {
    KX_WARN(kTarget, "Initiate Multitransport Response request_id mismatch; ignoring",
            kv("got", r->request_id), kv("in_flight", m.request_id));
    co_return true;
  }
  if (r->hr_response != core::kHrSOk) {
    KX_DEBUG(kTarget,
             "Initiate Multitransport Response: client could not establish UDP; staying on TCP",
             kv("request_id", r->request_id), kv("hr", fmt::format("{:#010x}", r->hr_response)));
    m.protocol = 0;
    co_return true;
  }
  if (m.soft_sync_sent || m.client_ok) {
    KX_DEBUG(kTarget,
             "Initiate Multitransport Response S_OK (Soft-Sync already sent); ignoring retransmit",
             kv("request_id", r->request_id));
    co_return true;
  }
  m.client_ok = true;
  if (!m.client_soft_sync) {
    KX_DEBUG(kTarget,
             "Initiate Multitransport Response S_OK; the client did not announce Soft-Sync, none "
             "is sent",
             kv("request_id", r->request_id));
    co_return true;
  }
  KX_DEBUG(kTarget, "Initiate Multitransport Response S_OK — Soft-Sync gate open",
           kv("request_id", r->request_id));
  // A channel is to move (graphics, lossy audio): its Soft-Sync follows once the tunnel is
  // bound and the channel is open; an empty one now would keep it on TCP for the session.
  if (s.server.udp_migrate_egfx || s.server.udp_audio_formats) co_return true;
  m.soft_sync_sent = true;
  auto st = co_await send_soft_sync_request(s, std::vector<std::uint32_t>(), 1);
  if (!st) co_return std::move(st).take_error();
  co_return true;
}

asio::awaitable<base::Status> send_soft_sync_request(Session& s,
                                                     std::vector<std::uint32_t> channels,
                                                     std::uint32_t tunnel_type) {
  auto* drdynvc = s.server.static_channels.get<DrdynvcChannel>();
  auto svc_id = s.server.static_channels.channel_id_of<DrdynvcChannel>();
  if (!drdynvc || !svc_id) {
    KX_WARN(kTarget, "No DRDYNVC channel, cannot send DYNVC_SOFT_SYNC_REQUEST");
    co_return base::Status{};
  }
  const bool empty = channels.empty();
  auto pdu = rdp::drdynvc::SoftSyncRequestPdu::for_channels(tunnel_type, std::move(channels));
  auto bytes = rdp::drdynvc::encode_pdu(rdp::drdynvc::DrdynvcServerPdu{std::move(pdu)});
  if (!bytes) co_return std::move(bytes).take_error();
  std::vector<rdp::SvcMessage> msgs;
  msgs.push_back(rdp::SvcMessage{std::move(*bytes), 0});
  auto st = co_await send_svc(s, *svc_id, msgs);
  if (!st) co_return st;
  if (empty)
    KX_DEBUG(kTarget,
             "Sent DYNVC_SOFT_SYNC_REQUEST (empty channel list — nothing migrated, stays on TCP)");
  co_return base::Status{};
}

}  // namespace tessel
