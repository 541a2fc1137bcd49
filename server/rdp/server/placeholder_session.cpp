// g++ 12 reports a false mismatched new/delete inside the coroutine frames of asio awaitables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "server/rdp/server/placeholder_session.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "common/base/log.hpp"
#include "common/rdp/core/mcs.hpp"
#include "common/rdp/drdynvc/pdu.hpp"
#include "common/runtime/mutex.hpp"
#include "common/runtime/timer.hpp"
#include "server/rdp/server/channels.hpp"

namespace tessel {
namespace {

constexpr std::string_view kTarget = "tessel_server::server";
namespace core = rdp::core;

struct Session {
  RdpServer& server;
  Transport& t;
  PeerAddress peer;
  std::uint16_t user_channel_id;
  std::uint16_t io_channel_id;
  runtime::Mutex writer;  // one whole frame at a time
};

asio::awaitable<base::Status> write_frame(Session& s, base::ByteView frame) {
  auto guard = co_await s.writer.lock();
  co_return co_await s.t.write_all(frame);
}

asio::awaitable<base::Status> send_svc(Session& s, std::uint16_t channel_id, const std::vector<rdp::SvcMessage>& msgs) {
  if (msgs.empty()) co_return base::Status{};
  auto frames = core::encode_svc_messages(msgs, s.user_channel_id, channel_id, true);
  if (!frames) co_return std::move(frames).take_error().context("encode static channel messages");
  co_return co_await write_frame(s, *frames);
}

// Reads PDUs until the client leaves; static-channel traffic goes to its processor.
asio::awaitable<base::Result<SessionOutcome>> read_loop(Session& s) {
  for (;;) {
    auto pdu = co_await s.t.read_pdu(acceptor::PduHint::AnyRdp);
    if (!pdu) {
      KX_DEBUG(kTarget, "client left", kv("peer", s.peer.to_string()), kv("reason", pdu.error().to_string()));
      co_return SessionOutcome{};
    }
    if (pdu->empty() || pdu->front() != 0x03) continue;  // fast-path input
    auto mcs = core::decode_mcs_frame(*pdu);
    if (!mcs) {
      KX_DEBUG(kTarget, "undecodable X.224 frame dropped", kv("error", mcs.error().to_string()));
      continue;
    }
    if (std::holds_alternative<core::DisconnectProviderUltimatum>(*mcs)) co_return SessionOutcome{};
    const auto* req = std::get_if<core::SendDataRequest>(&*mcs);
    if (!req || req->channel_id == s.io_channel_id) continue;
    auto replies = s.server.static_channels.process_chunk(req->channel_id, req->user_data);
    if (!replies) {
      KX_WARN(kTarget, "static channel message dropped", kv("channel_id", req->channel_id),
              kv("error", replies.error().to_string()));
      continue;
    }
    if (!*replies) continue;
    auto st = co_await send_svc(s, req->channel_id, **replies);
    if (!st) co_return std::move(st).take_error().context("failed to write static channel reply");
  }
}

asio::awaitable<base::Status> send_echo(Session& s, const base::Bytes& payload) {
  auto* drdynvc = s.server.static_channels.get<DrdynvcChannel>();
  auto svc_id = s.server.static_channels.channel_id_of<DrdynvcChannel>();
  if (!drdynvc || !svc_id) {
    KX_WARN(kTarget, "echo request dropped: no DRDYNVC channel");
    co_return base::Status{};
  }
  auto echo_id = drdynvc->server().channel_id_of_type<EchoDvcBridge>();
  const auto* entry = echo_id ? drdynvc->server().entry(*echo_id) : nullptr;
  if (!entry || entry->state.kind != dvc::DynamicChannelState::Opened) {
    KX_WARN(kTarget, "echo request dropped: the ECHO channel is not open");
    co_return base::Status{};
  }
  s.server.echo_handle().on_request_sent(payload);
  auto msg = build_echo_request(payload);
  if (!msg) co_return std::move(msg).take_error();
  std::vector<std::unique_ptr<rdp::Encodable>> msgs;
  msgs.push_back(std::move(*msg));
  auto svc = rdp::drdynvc::encode_dvc_messages(*echo_id, msgs, core::kChannelFlagShowProtocol);
  if (!svc) co_return std::move(svc).take_error();
  co_return co_await send_svc(s, *svc_id, *svc);
}

// Serves the events a session must act on; the others are dropped until the full dispatcher
// handles them.
asio::awaitable<base::Result<SessionOutcome>> event_loop(Session& s) {
  auto receiver = co_await s.server.event_receiver()->lock();
  for (;;) {
    auto ev = co_await receiver->recv();
    if (!ev) {
      // No sender left: wait for the client instead.
      co_await runtime::sleep_for(std::chrono::hours(24 * 365));
      continue;
    }
    if (std::holds_alternative<event::EvictedByOtherConnection>(*ev)) {
      auto frame = encode_share_data_pdu(core::SetErrorInfoPdu{kErrInfoDisconnectedByOtherConnection},
                                         s.io_channel_id, s.user_channel_id);
      if (frame) (void)co_await write_frame(s, *frame);
      co_return SessionOutcome{};
    }
    if (auto* q = std::get_if<event::Quit>(&*ev)) {
      KX_DEBUG(kTarget, "Got quit event", kv("reason", q->reason));
      co_return SessionOutcome{};
    }
    if (auto* e = std::get_if<event::Echo>(&*ev)) {
      auto st = co_await send_echo(s, e->payload);
      if (!st) co_return std::move(st).take_error().context("failed to send echo request");
      continue;
    }
    if (auto* c = std::get_if<event::SetCredentials>(&*ev)) {
      s.server.set_credentials(std::move(c->creds));
      continue;
    }
    if (auto* g = std::get_if<event::GetLocalAddr>(&*ev)) {
      (void)g->reply.send(s.server.local_addr());
      continue;
    }
    KX_DEBUG(kTarget, "event dropped by the session", kv("event", server_event_debug(*ev)));
  }
}

}  // namespace

asio::awaitable<base::Result<SessionOutcome>> run_placeholder_session(RdpServer& server, Transport& t,
                                                                      acceptor::AcceptorResult result,
                                                                      PeerAddress peer) {
  using namespace asio::experimental::awaitable_operators;
  Session s{server, t, peer, result.user_channel_id, result.io_channel_id, {}};
  server.static_channels = std::move(result.static_channels);
  // Every activation: the client's keyboard layout for the input side.
  if (server.keyboard_layout) server.keyboard_layout->store(result.client_keyboard_layout, std::memory_order_relaxed);
  if (!result.reactivation) {
    if (auto handler = server.connection_handler()) {
      ClientFingerprint fp;
      if (!result.client_name.empty()) fp.client_name = result.client_name;
      fp.rdp_version = result.client_rdp_version;
      fp.client_build = result.client_build;
      const auto* general = core::find_capability<core::GeneralCapability>(result.capabilities);
      fp.platform = general ? fmt::format("{}/{}", core::major_platform_name(general->os_major_type),
                                          core::minor_platform_name(general->os_minor_type))
                            : "unknown";
      handler->on_fingerprint(peer, fp);
    }
  }
  if (!result.reactivation && result.multitransport_request) {
    const auto& r = *result.multitransport_request;
    server.multitransport = MultitransportRecord{r.request_id, r.security_cookie, r.requested_protocol, false};
  }
  for (auto& e : server.static_channels.entries()) {
    if (!e.channel_id) continue;
    auto msgs = e.processor->start();
    if (!msgs) {
      KX_WARN(kTarget, "static channel failed to start", kv("channel", e.processor->channel_name()),
              kv("error", msgs.error().to_string()));
      continue;
    }
    auto st = co_await send_svc(s, *e.channel_id, *msgs);
    if (!st) co_return std::move(st).take_error().context("failed to start static channels");
  }
  KX_DEBUG(kTarget, "session running", kv("peer", peer.to_string()), kv("client", result.client_name));
  auto r = co_await (read_loop(s) || event_loop(s));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::move(std::get<1>(r));
}

}  // namespace tessel
