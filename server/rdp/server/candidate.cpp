// g++ 12 reports a false mismatched new/delete inside the coroutine frames of asio awaitables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// g++ 12 with the sanitizers reports optional<NegotiatedCandidate> moves as maybe-uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "server/rdp/server/candidate.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <asio/experimental/as_tuple.hpp>

#include "common/base/log.hpp"
#include "common/rdp/core/x224.hpp"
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
  auto st = co_await t->upgrade_to_tls_server(tls, ctx->tls_bounds);
  if (!st) {
    KX_DEBUG(kTarget, "candidate TLS accept failed — not eligible to preempt", kv("peer", p),
             kv("error", st.error().to_string()));
    if (t->handshake_timed_out())
      report_preauth_timeout(ctx->connection_handler.get(), peer, st.error());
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

namespace {

// A TPKT header and an X.224 Connection Request TPDU header (length indicator, code 0xE0,
// destination and source references, class) come first.
constexpr size_t kTpktHeader = 4;
constexpr size_t kMinRequest = kTpktHeader + 7;
constexpr std::uint8_t kTpktVersion = 3;
constexpr std::uint8_t kX224ConnectionRequest = 0xE0;

// What the bytes seen so far say: complete (nullopt needed), not a request, or how many bytes
// the whole request takes.
struct Peeked {
  std::optional<FirstRequest> verdict;
  size_t needed = kMinRequest;
};

Peeked judge(base::ByteView got) {
  if (got.empty()) return {};
  if (got[0] != kTpktVersion) return {FirstRequest::NotARequest};
  if (got.size() < kTpktHeader) return {};
  size_t length = size_t(got[2]) << 8 | got[3];
  if (length < kMinRequest) return {FirstRequest::NotARequest};
  if (got.size() > 5 && (got[5] & 0xF0) != kX224ConnectionRequest)
    return {FirstRequest::NotARequest};
  if (got.size() < length) return {std::nullopt, length};
  auto req = rdp::core::ConnectionRequest::decode(got.first(length));
  return {req ? FirstRequest::Arrived : FirstRequest::NotARequest, length};
}

}  // namespace

asio::awaitable<FirstRequest> first_request_arrived(asio::ip::tcp::socket& socket,
                                                    std::chrono::milliseconds bound) {
  const auto deadline = runtime::SteadyClock::now() + bound;
  base::Bytes peek(kMinRequest);
  bool waited_for_more = false;
  for (;;) {
    if (!socket.is_open()) co_return FirstRequest::NotARequest;
    ssize_t n = ::recv(socket.native_handle(), peek.data(), peek.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) co_return FirstRequest::NotARequest;  // closed before a request
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      co_return FirstRequest::NotARequest;
    size_t have = n > 0 ? size_t(n) : 0;
    auto seen = judge(base::ByteView(peek.data(), have));
    if (seen.verdict) co_return *seen.verdict;
    if (seen.needed > peek.size()) {
      peek.resize(seen.needed);  // at most the TPKT limit of 65,535 bytes
      continue;
    }
    auto left = deadline - runtime::SteadyClock::now();
    if (left <= runtime::SteadyClock::duration::zero()) co_return FirstRequest::Missing;
    // A part of the request is in: the socket stays readable until the rest arrives, so pause
    // briefly before waiting again rather than spin on the bytes already seen.
    if (have > 0 && waited_for_more) {
      co_await runtime::sleep_for(
          std::min<runtime::SteadyClock::duration>(left, std::chrono::milliseconds{10}));
      left = deadline - runtime::SteadyClock::now();
      if (left <= runtime::SteadyClock::duration::zero()) continue;  // one last look
    }
    waited_for_more = have > 0;
    auto wait = [](asio::ip::tcp::socket& s) -> asio::awaitable<void> {
      (void)co_await s.async_wait(asio::ip::tcp::socket::wait_read,
                                  asio::experimental::as_tuple(asio::use_awaitable));
    };
    if (!co_await runtime::with_timeout(wait(socket), left + std::chrono::milliseconds{1}))
      continue;  // the deadline passed: one last look at what came
  }
}

base::Error no_first_request_error(std::chrono::milliseconds bound) {
  // A general error in the connection sequence's terms, so the reason reads "[X.224] general
  // error".
  return base::Error(fmt::format("no connection request within {} ms of the accept", bound.count()),
                     static_cast<int>(acceptor::SequenceErrorKind::General))
      .context("X.224");
}

base::Error first_request_error(FirstRequest what, std::chrono::milliseconds bound) {
  if (what != FirstRequest::NotARequest) return no_first_request_error(bound);
  return base::Error("the first bytes are not a connection request",
                     static_cast<int>(acceptor::SequenceErrorKind::General))
      .context("X.224");
}

base::Error preauth_timeout_error(std::chrono::milliseconds bound) {
  return base::Error(fmt::format("not authenticated within {} ms of the accept", bound.count()),
                     static_cast<int>(acceptor::SequenceErrorKind::General))
      .context("connection set-up");
}

void report_preauth_timeout(ConnectionHandler* handler, const PeerAddress& peer,
                            const base::Error& error) {
  if (!handler) return;
  AuthOutcome outcome;
  outcome.success = false;
  outcome.reason = acceptor::auth_failure_reason(error);
  handler->on_auth(peer, outcome);
}

namespace {
asio::awaitable<std::optional<NegotiatedCandidate>> negotiate_after_request(
    ConnectionBodies& bodies, asio::ip::tcp::socket socket, PeerAddress peer,
    std::shared_ptr<const NegotiationContext> ctx, std::chrono::milliseconds request_bound) {
  auto first = co_await first_request_arrived(socket, request_bound);
  if (first != FirstRequest::Arrived) {
    if (first == FirstRequest::Missing)
      KX_DEBUG(kTarget, "candidate sent no connection request in time — closing it",
               kv("peer", peer.to_string()),
               kv("timeout", fmt::format("{}ms", request_bound.count())));
    else
      KX_DEBUG(kTarget, "candidate sent something other than a connection request — closing it",
               kv("peer", peer.to_string()));
    asio::error_code ec;
    socket.close(ec);
    report_preauth_timeout(ctx->connection_handler.get(), peer,
                           first_request_error(first, request_bound));
    co_return std::nullopt;
  }
  co_return co_await bodies.negotiate_candidate(std::move(socket), peer, std::move(ctx));
}
}  // namespace

asio::awaitable<std::optional<NegotiatedCandidate>> negotiate_candidate_bounded(
    ConnectionBodies& bodies, asio::ip::tcp::socket socket, PeerAddress peer,
    std::shared_ptr<const NegotiationContext> ctx, std::chrono::milliseconds bound,
    std::chrono::milliseconds request_bound) {
  auto handler = ctx->connection_handler;
  auto r = co_await runtime::with_timeout(
      negotiate_after_request(bodies, std::move(socket), peer, std::move(ctx), request_bound), bound);
  if (!r) {
    KX_DEBUG(kTarget, "candidate did not finish negotiating in time — abandoning it, the live session is untouched",
             kv("peer", peer.to_string()), kv("timeout", fmt::format("{}ms", bound.count())));
    report_preauth_timeout(handler.get(), peer, preauth_timeout_error(bound));
    co_return std::nullopt;
  }
  co_return std::move(*r);
}

}  // namespace tessel
