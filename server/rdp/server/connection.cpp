// Connection set-up: run_connection for a connection that becomes the live session directly,
// serve_negotiated for a candidate that won, and the finalization-and-serving loop both use.
// g++ 12 reports a false mismatched new/delete inside the coroutine frames of asio awaitables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// A standard header first, so Asio sees the library's aligned_alloc the same way in every
// translation unit (its frame allocator otherwise pairs operator new with free).
#include <asio/experimental/as_tuple.hpp>
#include <cstddef>
#include <exception>

#include "common/base/log.hpp"
#include "common/rdp/core/x224.hpp"
#include "common/runtime/timer.hpp"
#include "server/rdp/acceptor/drivers.hpp"
#include "server/rdp/server/candidate.hpp"
#include "server/rdp/server/channels.hpp"
#include "server/rdp/server/multitransport.hpp"
#include "server/rdp/server/server.hpp"
#include "server/rdp/server/session.hpp"

namespace tessel {
namespace {

constexpr std::string_view kTarget = "tessel_server::server";

}  // namespace

std::uint32_t security_protocols(const RdpServerSecurity& s) {
  if (std::holds_alternative<SecurityTls>(s)) return rdp::core::kProtocolSsl;
  if (std::holds_alternative<SecurityHybrid>(s))
    return rdp::core::kProtocolHybrid | rdp::core::kProtocolHybridEx;
  return 0;
}

std::shared_ptr<const security::TlsServerContext> security_tls(const RdpServerSecurity& s) {
  if (auto* t = std::get_if<SecurityTls>(&s)) return t->tls;
  if (auto* h = std::get_if<SecurityHybrid>(&s)) return h->tls;
  return nullptr;
}

asio::awaitable<base::Status> pre_authenticate(Transport& t, acceptor::Acceptor& acc,
                                               const RdpServerSecurity& sec,
                                               ConnectionHandler* handler, const PeerAddress& peer,
                                               TlsHandshakeBounds bounds) {
  auto begin = co_await acceptor::accept_begin(t, acc);
  if (!begin) co_return std::move(begin).take_error().context("accept_begin failed");
  if (*begin == acceptor::BeginResult::Continue) co_return base::Status{};
  auto tls = security_tls(sec);
  if (!tls) co_return base::Error("internal error: an upgrade needs a TLS-capable security mode");
  auto st = co_await t.upgrade_to_tls_server(tls, bounds);
  if (!st && t.handshake_timed_out()) {
    KX_DEBUG(kTarget, "connection did not finish its TLS handshake in time — closing it",
             kv("peer", peer.to_string()), kv("error", st.error().to_string()));
    report_preauth_timeout(handler, peer, st.error());
    co_return std::move(st).take_error().context("TLS accept failed");
  }
  if (!st) {
    KX_WARN(kTarget, fmt::format("Failed to TLS accept: {}", st.error().to_string()));
    // Reported as an error so the connection handler counts it.
    co_return std::move(st).take_error().context("TLS accept failed");
  }
  acc.mark_security_upgrade_as_done();
  if (const auto* hybrid = std::get_if<SecurityHybrid>(&sec)) {
    auto cred = co_await acceptor::accept_credssp(t, acc, hybrid->public_key);
    if (handler) {
      AuthOutcome outcome;
      outcome.success = cred.ok();
      if (!cred) outcome.reason = acceptor::auth_failure_reason(cred.error());
      handler->on_auth(peer, outcome);
    }
    if (!cred) co_return cred;
  }
  co_return base::Status{};
}

void RdpServer::decide_multitransport_offer(acceptor::Acceptor& acc) {
  bool suppressed = cookie_registry && cookie_registry->multitransport_suppressed();
  if (suppressed && udp_offer)
    KX_INFO(
        kTarget,
        "multitransport offer SUPPRESSED (tunnel-death cooldown) — this connection runs plain TCP");
  const std::uint32_t gate = multitransport::offer_max_rtt_ms();
  const std::uint32_t rtt = link_rtt ? link_rtt->load(std::memory_order_relaxed) : 0;
  const bool withheld = link_rtt && gate != 0 && rtt != 0 && rtt >= gate && udp_offer;
  if (withheld && !suppressed)
    KX_INFO(kTarget,
            "multitransport offer WITHHELD (link RTT above the offer gate) — this connection runs "
            "plain TCP; UDP "
            "tunnels wedge on high-latency overlay links",
            kv("link_rtt_ms", rtt), kv("max_rtt_ms", gate));
  if (!udp_offer) return;
  auto drop_in_flight = [&] {
    if (cookie_registry && multitransport.protocol != 0)
      cookie_registry->remove(multitransport.cookie);
  };
  auto no_offer = [&] {
    drop_in_flight();
    multitransport.protocol = 0;
    tunnel_bound.reset();
    tunnel_inbound.reset();
  };
  if (suppressed || withheld) {
    no_offer();
    return;
  }
  auto offer = multitransport::new_offer(udp_offer());
  if (!offer) {
    no_offer();
    return;
  }
  if (cookie_registry) {
    drop_in_flight();
    auto [tx, rx] = runtime::unbounded_channel<base::Bytes>();
    tunnel_inbound = std::move(rx);
    tunnel_bound =
        cookie_registry->register_cookie(offer->security_cookie, offer->request_id, std::move(tx));
  }
  offered_cookie = offer->security_cookie;
  acc.set_multitransport_offer(*offer);
}

asio::awaitable<base::Status> RdpServer::run_connection(asio::ip::tcp::socket socket,
                                                        PeerAddress peer) {
  // The first request must arrive soon after the accept; the rest of the set-up keeps the
  // remainder of the whole bound.
  const auto accepted = runtime::SteadyClock::now();
  const auto request_bound = std::min(request_timeout, preauth_timeout);
  auto first = co_await first_request_arrived(socket, request_bound);
  if (first != FirstRequest::Arrived) {
    if (first == FirstRequest::Missing)
      KX_DEBUG(kTarget, "connection sent no connection request in time — closing it",
               kv("peer", peer.to_string()));
    else
      KX_DEBUG(kTarget, "connection sent something other than a connection request — closing it",
               kv("peer", peer.to_string()));
    asio::error_code ec;
    socket.close(ec);
    // Counted as a failed attempt whatever the guard's fail-fast window (the close comes at
    // its very end).
    auto error = first_request_error(first, request_bound);
    report_preauth_timeout(connection_handler_.get(), peer, error);
    co_return error;
  }
  auto_reconnect_cookie_sent = false;
  if (input_reset_) input_reset_->store(true, std::memory_order_relaxed);
  Transport t(std::move(socket));
  t.set_write_stall_bound(write_stall_timeout);
  LiveTransportSlot live(*this, t);
  {
    auto d = co_await display_->lock();
    (*d)->on_new_connection();
  }
  DesktopSize size;
  {
    auto d = co_await display_->lock();
    size = co_await (*d)->size();
  }
  acceptor::Acceptor acc(security_protocols(opts_.security), size,
                         capabilities(opts_, size.width, size.height), creds_,
                         acceptor_max_client_size());
  decide_multitransport_offer(acc);
  attach_channels(acc);

  auto pre = co_await runtime::with_timeout(
      pre_authenticate(t, acc, opts_.security, connection_handler_.get(), peer, tls_bounds()),
      std::max<runtime::SteadyClock::duration>(
          preauth_timeout - (runtime::SteadyClock::now() - accepted),
          std::chrono::milliseconds{1}));
  if (!pre) {
    KX_DEBUG(kTarget, "connection did not finish authenticating in time — closing it",
             kv("peer", peer.to_string()));
    co_await t.close();
    // A failed attempt, however long it took (the guard's fail-fast window is far shorter).
    report_preauth_timeout(connection_handler_.get(), peer, preauth_timeout_error(preauth_timeout));
    co_return base::Error("connection set-up did not finish in time");
  }
  if (!*pre) {
    co_await t.close();
    co_return std::move(*pre).take_error();
  }
  auto served = co_await finalize_and_serve(t, std::move(acc), peer);
  if (!served) co_return served;
  if (t.is_tls()) KX_DEBUG(kTarget, "Shutting down TLS connection");
  co_await t.close();
  co_return base::Status{};
}

asio::awaitable<base::Status> RdpServer::serve_negotiated(NegotiatedCandidate candidate,
                                                          PeerAddress peer) {
  auto_reconnect_cookie_sent = false;
  if (input_reset_) input_reset_->store(true, std::memory_order_relaxed);
  {
    auto d = co_await display_->lock();
    (*d)->on_new_connection();
  }
  if (!candidate.transport || !candidate.acceptor)
    co_return base::Error("negotiated candidate without a connection");
  gfx_handle = candidate.attach_channels ? candidate.attach_channels(*candidate.acceptor)
                                         : std::move(candidate.gfx_handle);
  Transport& t = *candidate.transport;
  t.set_write_stall_bound(write_stall_timeout);
  LiveTransportSlot live(*this, t);
  auto served = co_await finalize_and_serve(t, std::move(*candidate.acceptor), peer);
  if (!served) co_return served;
  KX_DEBUG(kTarget, "Shutting down TLS connection");
  co_await t.close();
  co_return base::Status{};
}

asio::awaitable<base::Status> RdpServer::finalize_and_serve(Transport& t, acceptor::Acceptor acc,
                                                            PeerAddress peer) {
  // The display source hears once that the connection's sessions are over, whether they ended
  // with a disconnect, an error or a cancellation (then only when its lock is free, since a
  // cancelled coroutine cannot wait for it).
  std::exception_ptr thrown;
  base::Status served;
  try {
    served = co_await serve_activations(t, std::move(acc), peer);
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown) {
    if (auto d = display_->try_lock()) (**d)->on_connection_end();
    std::rethrow_exception(thrown);
  }
  {
    auto d = co_await display_->lock();
    (*d)->on_connection_end();
  }
  co_return served;
}

asio::awaitable<base::Status> RdpServer::serve_activations(Transport& t, acceptor::Acceptor acc,
                                                           PeerAddress peer) {
  for (;;) {
    auto result = co_await acceptor::accept_finalize(t, acc);
    if (!result)
      co_return std::move(result).take_error().context("failed to accept client during finalize");
    if (!result->reactivation && gfx_factory_ && gfx_handle) {
      bool dynamic_channels = false;
      for (const auto& e : result->static_channels.entries())
        if (e.channel_id && e.processor->channel_name() == "drdynvc") dynamic_channels = true;
      if (!dynamic_channels) gfx_factory_->connection_without_dynamic_channels(gfx_handle);
    }
    auto outcome = co_await client_accepted(*this, t, std::move(*result), peer);
    if (!outcome) co_return std::move(outcome).take_error();
    if (outcome->kind == SessionOutcome::Kind::Disconnect) co_return base::Status{};
    auto next = acceptor::Acceptor::new_deactivation_reactivation(
        std::move(acc), std::move(static_channels), outcome->size);
    static_channels = rdp::core::StaticChannelSet{};
    if (!next) co_return std::move(next).take_error();
    acc = std::move(*next);
  }
}

}  // namespace tessel
