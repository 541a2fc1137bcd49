// g++ 12 reports a false mismatched new/delete inside the coroutine frames of asio awaitables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// g++ 12 with the sanitizers reports optional<NegotiatedCandidate> moves as maybe-uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "server/rdp/server/candidate.hpp"

#include <cstdio>
#include <cstdlib>

#include <asio/experimental/as_tuple.hpp>

#include "common/base/log.hpp"
#include "common/runtime/timer.hpp"
#include "server/rdp/acceptor/drivers.hpp"
#include "server/rdp/server/channels.hpp"

namespace tessel {
namespace {
constexpr std::string_view kTarget = "tessel_server::server";
}  // namespace

asio::awaitable<std::optional<NegotiatedCandidate>> negotiate_candidate(asio::ip::tcp::socket socket,
                                                                        PeerAddress peer,
                                                                        std::shared_ptr<const NegotiationContext> ctx) {
  const std::string p = peer.to_string();
  auto t = std::make_unique<Transport>(std::move(socket));
  DesktopSize size;
  {
    auto d = co_await ctx->display->lock();
    size = co_await (*d)->size();
  }
  // Credentials as they are now, so a change made during the live session counts.
  std::optional<Credentials> creds = ctx->current_credentials ? ctx->current_credentials() : ctx->creds;
  auto acc = std::make_unique<acceptor::Acceptor>(security_protocols(ctx->opts.security), size,
                                                  capabilities(ctx->opts, size.width, size.height), std::move(creds),
                                                  ctx->max_client_size);
  ChannelSources src;
  src.cliprdr = ctx->cliprdr_factory;
  src.sound = ctx->sound_factory;
  src.rdpdr = ctx->rdpdr_factory;
  src.usb = ctx->usb_factory;
  src.camera = ctx->camera_factory;
  src.audin = ctx->audin_factory;
  src.gfx = ctx->gfx_factory;
  src.udp_audio_format = std::make_shared<std::atomic<std::uint32_t>>(0xFFFFFFFFu);
  src.display = ctx->display;
  src.handler = ctx->handler;
  src.echo = ctx->echo_handle;
  src.sender = ctx->ev_sender;
  src.pool = ctx->pool;

  auto begin = co_await acceptor::accept_begin(*t, *acc);
  if (!begin) {
    KX_DEBUG(kTarget, "candidate accept_begin failed — not eligible to preempt", kv("peer", p),
             kv("error", begin.error().to_string()));
    co_return std::nullopt;
  }
  if (*begin == acceptor::BeginResult::Continue) {
    KX_DEBUG(kTarget, "candidate connection did not upgrade to TLS — not eligible to preempt", kv("peer", p));
    co_return std::nullopt;
  }
  auto tls = security_tls(ctx->opts.security);
  if (!tls) {
    std::fputs("fatal: internal error: entered unreachable code: ShouldUpgrade implies a TLS-capable security mode\n",
               stderr);
    std::abort();
  }
  auto st = co_await t->upgrade_to_tls_server(tls);
  if (!st) {
    KX_DEBUG(kTarget, "candidate TLS accept failed — not eligible to preempt", kv("peer", p),
             kv("error", st.error().to_string()));
    co_return std::nullopt;
  }
  acc->mark_security_upgrade_as_done();
  const auto* hybrid = std::get_if<SecurityHybrid>(&ctx->opts.security);
  if (!hybrid) {
    // Without CredSSP a candidate cannot prove its credentials before it would evict.
    KX_DEBUG(kTarget, "candidate CredSSP authentication failed — not preempting the live session", kv("peer", p),
             kv("error", "no CredSSP under this security mode"));
    co_return std::nullopt;
  }
  auto cred = co_await acceptor::accept_credssp(*t, *acc, hybrid->public_key);
  if (ctx->connection_handler) {
    AuthOutcome outcome;
    outcome.success = cred.ok();
    if (!cred) outcome.reason = acceptor::auth_failure_reason(cred.error());
    ctx->connection_handler->on_auth(peer, outcome);
  }
  if (!cred) {
    KX_DEBUG(kTarget, "candidate CredSSP authentication failed — not preempting the live session", kv("peer", p),
             kv("error", acceptor::auth_failure_reason(cred.error())));
    co_return std::nullopt;
  }
  KX_DEBUG(kTarget, "candidate authenticated — eligible to preempt the live session", kv("peer", p));
  NegotiatedCandidate c;
  c.transport = std::move(t);
  c.acceptor = std::move(acc);
  // The channels are built when the candidate wins, not before: a candidate that loses never
  // builds a clipboard or drive backend that could touch the live session's state on its way out.
  c.attach_channels = [src = std::move(src)](acceptor::Acceptor& a) { return attach_channels_impl(a, src); };
  co_return std::optional<NegotiatedCandidate>(std::move(c));
}

asio::awaitable<bool> first_request_arrived(asio::ip::tcp::socket& socket, std::chrono::milliseconds bound) {
  auto wait = [](asio::ip::tcp::socket& s) -> asio::awaitable<void> {
    (void)co_await s.async_wait(asio::ip::tcp::socket::wait_read,
                                asio::experimental::as_tuple(asio::use_awaitable));
  };
  co_return co_await runtime::with_timeout(wait(socket), bound);
}

base::Error no_first_request_error(std::chrono::milliseconds bound) {
  // A general error in the connection sequence's terms, so the reason reads "[X.224] general error".
  return base::Error(fmt::format("no connection request within {} ms of the accept", bound.count()),
                     static_cast<int>(acceptor::SequenceErrorKind::General))
      .context("X.224");
}

namespace {
asio::awaitable<std::optional<NegotiatedCandidate>> negotiate_after_request(
    ConnectionBodies& bodies, asio::ip::tcp::socket socket, PeerAddress peer,
    std::shared_ptr<const NegotiationContext> ctx, std::chrono::milliseconds request_bound) {
  if (!co_await first_request_arrived(socket, request_bound)) {
    KX_DEBUG(kTarget, "candidate sent no connection request in time — closing it", kv("peer", peer.to_string()),
             kv("timeout", fmt::format("{}ms", request_bound.count())));
    asio::error_code ec;
    socket.close(ec);
    if (ctx->connection_handler) {
      AuthOutcome outcome;
      outcome.success = false;
      outcome.reason = acceptor::auth_failure_reason(no_first_request_error(request_bound));
      ctx->connection_handler->on_auth(peer, outcome);
    }
    co_return std::nullopt;
  }
  co_return co_await bodies.negotiate_candidate(std::move(socket), peer, std::move(ctx));
}
}  // namespace

asio::awaitable<std::optional<NegotiatedCandidate>> negotiate_candidate_bounded(
    ConnectionBodies& bodies, asio::ip::tcp::socket socket, PeerAddress peer,
    std::shared_ptr<const NegotiationContext> ctx, std::chrono::milliseconds bound,
    std::chrono::milliseconds request_bound) {
  auto r = co_await runtime::with_timeout(
      negotiate_after_request(bodies, std::move(socket), peer, std::move(ctx), request_bound), bound);
  if (!r) {
    KX_DEBUG(kTarget, "candidate did not finish negotiating in time — abandoning it, the live session is untouched",
             kv("peer", peer.to_string()), kv("timeout", fmt::format("{}ms", bound.count())));
    co_return std::nullopt;
  }
  co_return std::move(*r);
}

}  // namespace tessel
