// The accept loop: one live session, at most one candidate beside it, eviction with a bounded
// wind-down (the evicted connection is shut down, so even a write to a client that stopped
// reading returns), and the idle handling of server events. Every connection body and helper task
// runs on the engine's executor and reports to the loop through one inbox channel, so no
// branch has a fixed priority and nothing that completes is lost.
// g++ 12 reports a false mismatched new/delete inside the coroutine frames of asio awaitables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// g++ 12 with the sanitizers reports optional<NegotiatedCandidate> moves as maybe-uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// A standard header first, so Asio sees the library's aligned_alloc the same way in every
// translation unit (its frame allocator otherwise pairs operator new with free).
#include <cstddef>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <deque>

#include "common/base/log.hpp"
#include "common/runtime/notify.hpp"
#include "common/runtime/timer.hpp"
#include "server/rdp/server/candidate.hpp"
#include "server/rdp/server/link_rtt.hpp"
#include "server/rdp/server/server.hpp"

namespace tessel {
namespace {

constexpr std::string_view kTarget = "tessel_server::server";
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

struct Accepted {
  tcp::socket socket;
  PeerAddress peer;
};
struct AcceptFailed {
  asio::error_code ec;
};
struct SessionDone {
  std::uint64_t gen;
  base::Status result;
};
struct CandidateDone {
  std::uint64_t gen;
  std::optional<NegotiatedCandidate> result;
};
struct EventMsg {
  ServerEvent ev;
};
struct EventsClosed {};
struct Tick {
  std::uint64_t id;
};
using LoopMsg = std::variant<Accepted, AcceptFailed, SessionDone, CandidateDone, EventMsg, EventsClosed, Tick>;
using Inbox = runtime::Sender<LoopMsg>;

class DefaultBodies final : public ConnectionBodies {
 public:
  asio::awaitable<base::Status> run_connection(RdpServer& server, tcp::socket socket, PeerAddress peer) override {
    return server.run_connection(std::move(socket), peer);
  }
  asio::awaitable<base::Status> serve_negotiated(RdpServer& server, NegotiatedCandidate candidate,
                                                 PeerAddress peer) override {
    return server.serve_negotiated(std::move(candidate), peer);
  }
  asio::awaitable<std::optional<NegotiatedCandidate>> negotiate_candidate(
      tcp::socket socket, PeerAddress peer, std::shared_ptr<const NegotiationContext> ctx) override {
    return tessel::negotiate_candidate(std::move(socket), peer, std::move(ctx));
  }
};

PeerAddress peer_of(const tcp::endpoint& ep) {
  auto p = PeerAddress::from_sockaddr(ep.data());
  return p ? *p : PeerAddress{};
}

// A failure of one connection (it was reset or aborted while queued, or is already gone when
// its address is asked for), as opposed to a failure of the listener itself (out of
// descriptors, buffers or memory).
bool peer_failure(const asio::error_code& ec) {
  return ec == asio::error::not_connected || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec == asio::error_code(EPROTO, asio::system_category());
}

// Waits for a permit, accepts one connection and reports it. A connection that failed by itself
// is closed and the next one accepted at once; only failures of the listener back off.
asio::awaitable<void> accept_task(std::shared_ptr<tcp::acceptor> listener, std::shared_ptr<runtime::Notify> permit,
                                  Inbox inbox) {
  milliseconds backoff{0};
  for (;;) {
    co_await permit->notified();
    asio::error_code ec;
    for (;;) {
      auto r = co_await listener->async_accept(use_tuple);
      ec = std::get<0>(r);
      if (!ec) {
        auto ep = std::get<1>(r).remote_endpoint(ec);
        if (!ec) {
          backoff = milliseconds{0};
          inbox.send(Accepted{std::move(std::get<1>(r)), peer_of(ep)});
          break;
        }
        asio::error_code ignored;
        std::get<1>(r).close(ignored);
      }
      if (!listener->is_open()) co_return;
      if (!peer_failure(ec)) break;
      KX_DEBUG(kTarget, "accepted connection already gone — accepting the next", kv("error", ec.message()));
    }
    if (!ec) continue;
    inbox.send(AcceptFailed{ec});
    backoff = std::min(milliseconds{1000}, std::max(milliseconds{10}, backoff * 2));
    co_await runtime::sleep_for(backoff);
  }
}

asio::awaitable<void> read_one_event(std::shared_ptr<runtime::Guarded<ServerEventReceiver>> rx, Inbox inbox) {
  auto access = co_await rx->lock();
  auto ev = co_await access->recv();
  if (ev) inbox.send(EventMsg{std::move(*ev)});
  else inbox.send(EventsClosed{});
}

asio::awaitable<void> tick_after(milliseconds d, std::uint64_t id, Inbox inbox) {
  co_await runtime::sleep_for(d);
  inbox.send(Tick{id});
}

}  // namespace

class AcceptLoop {
 public:
  AcceptLoop(RdpServer& server, asio::any_io_executor ex) : s_(server), ex_(std::move(ex)) {
    auto ch = runtime::unbounded_channel<LoopMsg>();
    inbox_ = std::move(ch.first);
    rx_ = std::move(ch.second);
    if (!s_.bodies_) s_.bodies_ = std::make_unique<DefaultBodies>();
  }
  ~AcceptLoop() { shutdown(); }

  asio::awaitable<base::Status> run() {
    auto st = setup_listener();
    if (!st) co_return st;
    permit_ = std::make_shared<runtime::Notify>();
    accept_sig_ = spawn_void(accept_task(listener_, permit_, inbox_));
    for (;;) {
      std::optional<Accepted> fresh;
      std::optional<std::pair<NegotiatedCandidate, PeerAddress>> next = std::move(next_);
      next_.reset();
      if (!next) {
        // Idle: the next server event or the next connection.
        for (;;) {
          if (!held_.empty()) {
            // Accepted while a session wound down: it is the next connection.
            fresh.emplace(std::move(held_.front()));
            held_.pop_front();
            break;
          }
          grant_accept();
          if (!events_closed_ && !reader_sig_) reader_sig_ = spawn_void(read_one_event(s_.ev_receiver_, inbox_));
          auto msg = co_await recv();
          if (auto* a = std::get_if<Accepted>(&msg)) {
            accept_outstanding_ = false;
            fresh.emplace(std::move(*a));
            break;
          }
          if (std::holds_alternative<AcceptFailed>(msg)) {
            accept_outstanding_ = false;
            continue;
          }
          if (std::holds_alternative<EventsClosed>(msg)) {
            reader_sig_.reset();
            events_closed_ = true;
            continue;
          }
          if (auto* e = std::get_if<EventMsg>(&msg)) {
            reader_sig_.reset();
            if (handle_idle_event(std::move(e->ev))) {
              shutdown();
              co_return base::Status{};
            }
          }
        }
        stop_reader();
        if (!admit_fresh(*fresh)) continue;
      } else {
        co_await s_.discard_stale_eviction_events();
      }
      // Session start.
      PeerAddress peer = fresh ? fresh->peer : next->second;
      started_at_ = s_.clock().now();
      ctx_ = s_.negotiation_context();
      handler_ = s_.connection_handler_;
      ev_sender_ = s_.ev_sender_;
      evicted_ = std::move(s_.evicted_peer);
      s_.evicted_peer.reset();
      std::uint64_t gen = ++session_gen_;
      if (fresh) {
        session_sig_ = spawn_status(s_.bodies_->run_connection(s_, std::move(fresh->socket), peer), gen);
      } else {
        session_sig_ = spawn_status(s_.bodies_->serve_negotiated(s_, std::move(next->first), peer), gen);
      }
      auto result = co_await live(peer, gen);
      if (co_await end_session(peer, std::move(result))) {
        shutdown();
        co_return base::Status{};
      }
    }
  }

 private:
  base::Status setup_listener() {
    const auto& addr = s_.opts_.addr;
    listener_ = std::make_shared<tcp::acceptor>(ex_);
    asio::error_code ec;
    listener_->open(addr.protocol(), ec);
    if (ec) return base::Error(ec.message()).context(addr.address().is_v6() ? "create IPv6 socket" : "create IPv4 socket");
    listener_->set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) return base::Error(ec.message()).context("set SO_REUSEADDR");
    listener_->bind(addr, ec);
    if (ec) return base::Error(ec.message()).context("bind listen address");
    listener_->listen(1024, ec);
    if (ec) return base::Error(ec.message()).context("start listener");
    auto local = listener_->local_endpoint(ec);
    if (ec) return base::Error(ec.message());
    KX_DEBUG(kTarget, fmt::format("Listening for connections on {}", endpoint_text(local)));
    s_.local_addr_ = local;
    return {};
  }

  static std::string endpoint_text(const tcp::endpoint& ep) { return peer_of(ep).to_string(); }

  asio::awaitable<LoopMsg> recv() {
    auto m = co_await rx_.recv();
    co_return std::move(*m);  // the loop holds a sender, so the inbox never closes
  }

  void grant_accept() {
    if (accept_outstanding_) return;
    accept_outstanding_ = true;
    permit_->notify_one();
  }

  template <class A>
  std::shared_ptr<asio::cancellation_signal> spawn_void(A a) {
    auto sig = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(ex_, std::move(a), asio::bind_cancellation_slot(sig->slot(), [sig](std::exception_ptr) {}));
    return sig;
  }
  std::shared_ptr<asio::cancellation_signal> spawn_status(asio::awaitable<base::Status> a, std::uint64_t gen) {
    auto sig = std::make_shared<asio::cancellation_signal>();
    Inbox inbox = inbox_;
    asio::co_spawn(ex_, std::move(a),
                   asio::bind_cancellation_slot(sig->slot(), [sig, inbox, gen](std::exception_ptr e, base::Status st) mutable {
                     if (e) st = base::Error("session cancelled");
                     inbox.send(SessionDone{gen, std::move(st)});
                   }));
    return sig;
  }
  std::shared_ptr<asio::cancellation_signal> spawn_candidate(asio::awaitable<std::optional<NegotiatedCandidate>> a,
                                                             std::uint64_t gen) {
    auto sig = std::make_shared<asio::cancellation_signal>();
    Inbox inbox = inbox_;
    asio::co_spawn(ex_, std::move(a),
                   asio::bind_cancellation_slot(
                       sig->slot(), [sig, inbox, gen](std::exception_ptr e, std::optional<NegotiatedCandidate> c) mutable {
                         if (e) c.reset();
                         inbox.send(CandidateDone{gen, std::move(c)});
                       }));
    return sig;
  }
  std::uint64_t start_tick(milliseconds d) {
    std::uint64_t id = ++tick_id_;
    spawn_void(tick_after(d, id, inbox_));
    return id;
  }
  static void cancel(std::shared_ptr<asio::cancellation_signal>& sig) {
    if (sig) sig->emit(asio::cancellation_type::terminal);
    sig.reset();
  }
  void stop_reader() { cancel(reader_sig_); }
  // Shuts the live connection's socket down, so its body's pending writes return at once.
  void shut_down_live_connection() {
    if (auto* t = s_.live_transport()) t->shut_down();
  }
  void shutdown() {
    stop_reader();
    cancel(candidate_sig_);
    if (session_sig_) shut_down_live_connection();
    cancel(session_sig_);
    cancel(accept_sig_);
    if (listener_) {
      asio::error_code ec;
      listener_->close(ec);
    }
    next_.reset();
  }

  // True when the loop must stop.
  bool handle_idle_event(ServerEvent ev) {
    if (auto* q = std::get_if<event::Quit>(&ev)) {
      KX_DEBUG(kTarget, fmt::format("Got quit event {}", q->reason));
      return true;
    }
    if (auto* c = std::get_if<event::SetCredentials>(&ev)) {
      s_.set_credentials(std::move(c->creds));
      return false;
    }
    if (auto* g = std::get_if<event::GetLocalAddr>(&ev)) {
      (void)g->reply.send(s_.local_addr_);
      return false;
    }
    KX_DEBUG(kTarget, fmt::format("Unexpected event {}", server_event_debug(ev)));
    return false;
  }

  // Admission of a connection accepted while idle; false when it was refused.
  bool admit_fresh(Accepted& a) {
    KX_DEBUG(kTarget, "Received connection", kv("peer", a.peer.to_string()));
    if (s_.connection_handler_ && s_.connection_handler_->on_connect(a.peer) == ConnectDecision::Refuse) {
      KX_DEBUG(kTarget, "Connection rejected by handler", kv("peer", a.peer.to_string()));
      asio::error_code ec;
      a.socket.close(ec);
      return false;
    }
    if (s_.link_rtt) {
      std::uint32_t rtt = sample_link_rtt_ms(a.socket.native_handle());
      s_.link_rtt->store(rtt, std::memory_order_relaxed);
      KX_DEBUG(kTarget, "sampled TCP link RTT at accept", kv("peer", a.peer.to_string()), kv("rtt_ms", rtt));
    }
    return true;
  }

  bool bounces(const PeerAddress& next_peer) {
    if (!evicted_ || !(next_peer.ip == evicted_->ip)) return false;
    auto now = s_.clock().now();
    if (now - evicted_->last_bounce_at >= std::chrono::seconds(5)) return false;
    if (now - evicted_->evicted_at >= std::chrono::seconds(30)) return false;
    evicted_->last_bounce_at = now;
    return true;
  }

  // The live wait; returns the session's result once its body has finished or was dropped.
  asio::awaitable<base::Status> live(const PeerAddress& peer, std::uint64_t gen) {
    bool probing = false;
    std::optional<PeerAddress> probing_peer;
    std::uint64_t cand_gen = 0;
    for (;;) {
      std::optional<LoopMsg> next_msg;
      if (!probing && !held_.empty()) {
        next_msg.emplace(std::move(held_.front()));
        held_.pop_front();
      } else {
        if (!probing) grant_accept();
        next_msg.emplace(co_await recv());
        if (std::holds_alternative<Accepted>(*next_msg)) accept_outstanding_ = false;
      }
      LoopMsg& msg = *next_msg;
      if (auto* a = std::get_if<Accepted>(&msg)) {
        if (probing) {  // not granted while probing; kept for after the candidate
          held_.push_back(std::move(*a));
          continue;
        }
        KX_DEBUG(kTarget, "Received connection", kv("peer", a->peer.to_string()));
        asio::error_code ec;
        if (bounces(a->peer)) {
          KX_INFO(kTarget,
                  "ignoring a reconnect from the peer just evicted — it is auto-reconnecting into the session that "
                  "replaced it; not letting it bounce back",
                  kv("next_peer", a->peer.to_string()));
          a->socket.close(ec);
          continue;
        }
        if (handler_ && handler_->on_connect(a->peer) == ConnectDecision::Refuse) {
          KX_DEBUG(kTarget, "candidate connection rejected by handler while a session was live",
                   kv("next_peer", a->peer.to_string()));
          a->socket.close(ec);
          continue;
        }
        probing = true;
        probing_peer = a->peer;
        cand_gen = ++candidate_gen_;
        candidate_sig_ = spawn_candidate(
            negotiate_candidate_bounded(*s_.bodies_, std::move(a->socket), a->peer, ctx_, s_.preauth_timeout,
                                        s_.request_timeout),
            cand_gen);
        continue;
      }
      if (auto* f = std::get_if<AcceptFailed>(&msg)) {
        accept_outstanding_ = false;
        KX_WARN(kTarget, "accept failed while a session was live", kv("error", f->ec.message()));
        continue;
      }
      if (auto* e = std::get_if<EventMsg>(&msg)) {
        // Read by the idle reader just before the session started: it belongs to the session.
        ev_sender_.send(std::move(e->ev));
        continue;
      }
      if (auto* c = std::get_if<CandidateDone>(&msg)) {
        if (c->gen != cand_gen || !probing) continue;
        candidate_sig_.reset();
        probing = false;
        if (!probing_peer) fatal("probing_peer set alongside probing");
        PeerAddress new_peer = *probing_peer;
        probing_peer.reset();
        if (!c->result) {
          KX_DEBUG(kTarget, "candidate did not authenticate — live session unaffected",
                   kv("new_peer", new_peer.to_string()));
          continue;
        }
        next_.emplace(std::move(*c->result), new_peer);
        KX_INFO(kTarget, "an authenticated candidate connected — evicting the existing session in its favor",
                kv("old_peer", peer.to_string()), kv("new_peer", new_peer.to_string()));
        ev_sender_.send(event::EvictedByOtherConnection{});
        auto now = s_.clock().now();
        evicted_ = EvictedPeer{now, peer.ip, now};
        co_return co_await wind_down(peer, gen);
      }
      if (auto* d = std::get_if<SessionDone>(&msg)) {
        if (d->gen != gen) continue;
        session_sig_.reset();
        base::Status result = std::move(d->result);
        if (probing) {
          if (!probing_peer) fatal("probing implies probing_peer is set");
          co_await drain_candidate(*probing_peer, cand_gen);
        }
        co_return result;
      }
    }
  }

  // Gives the evicted session a bounded time to end by itself, then shuts its connection down
  // and cancels it (a write blocked on a client that stopped reading returns at once); a body
  // that still has not ended after the shut-down grace is left behind, so the eviction is
  // bounded end to end.
  asio::awaitable<base::Status> wind_down(const PeerAddress& old_peer, std::uint64_t gen) {
    std::uint64_t tick = start_tick(s_.wind_down);
    bool cancelled = false;
    for (;;) {
      auto msg = co_await recv();
      if (auto* d = std::get_if<SessionDone>(&msg)) {
        if (d->gen != gen) continue;
        session_sig_.reset();
        if (cancelled) co_return base::Status{};
        co_return std::move(d->result);
      }
      if (auto* t = std::get_if<Tick>(&msg)) {
        if (t->id != tick) continue;
        if (!cancelled) {
          KX_DEBUG(kTarget, "evicted session did not wind down in time — cancelling it",
                   kv("old_peer", old_peer.to_string()));
          cancelled = true;
          shut_down_live_connection();
          if (session_sig_) session_sig_->emit(asio::cancellation_type::terminal);
          tick = start_tick(s_.shut_down_grace);
          continue;
        }
        KX_WARN(
            kTarget,
            "evicted session did not end after its connection was shut down — serving the next one",
            kv("old_peer", old_peer.to_string()));
        session_sig_.reset();
        co_return base::Status{};
      }
      if (auto* e = std::get_if<EventMsg>(&msg)) ev_sender_.send(std::move(e->ev));
      hold_if_accepted(msg);
    }
  }

  // A connection accepted while the loop waits on a wind-down or a drain is kept for later.
  void hold_if_accepted(LoopMsg& msg) {
    if (auto* a = std::get_if<Accepted>(&msg)) {
      accept_outstanding_ = false;
      held_.push_back(std::move(*a));
    } else if (std::holds_alternative<AcceptFailed>(msg)) {
      accept_outstanding_ = false;
    }
  }

  // The session ended by itself while a candidate negotiated: the candidate gets a bounded
  // time to finish and, when it authenticated, becomes the next session without an eviction.
  asio::awaitable<void> drain_candidate(const PeerAddress& cand_peer, std::uint64_t cand_gen) {
    std::uint64_t tick = start_tick(s_.wind_down);
    for (;;) {
      auto msg = co_await recv();
      if (auto* c = std::get_if<CandidateDone>(&msg)) {
        if (c->gen != cand_gen) continue;
        candidate_sig_.reset();
        if (c->result) next_.emplace(std::move(*c->result), cand_peer);
        co_return;
      }
      if (auto* t = std::get_if<Tick>(&msg)) {
        if (t->id != tick) continue;
        KX_DEBUG(kTarget,
                 "a candidate was still negotiating when the session ended — dropping it rather than stalling the "
                 "accept loop; it can reconnect",
                 kv("peer", cand_peer.to_string()));
        cancel(candidate_sig_);
        co_return;
      }
      if (auto* e = std::get_if<EventMsg>(&msg)) ev_sender_.send(std::move(e->ev));
      hold_if_accepted(msg);
    }
  }

  // End of a session; true when the connection handler asks the server to stop.
  asio::awaitable<bool> end_session(const PeerAddress& peer, base::Status result) {
    cancel(candidate_sig_);
    cancel(session_sig_);
    auto now = s_.clock().now();
    auto duration = now > started_at_ ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - started_at_)
                                      : std::chrono::nanoseconds{0};
    s_.evicted_peer = next_ ? std::move(evicted_) : std::nullopt;
    evicted_.reset();
    if (!result) KX_ERROR(kTarget, "Connection error", kv("error", result.error().to_string()));
    s_.reset_per_connection_state();
    if (handler_) {
      bool stop = handler_->on_disconnect(peer, duration, result ? nullptr : &result.error());
      if (stop) {
        KX_DEBUG(kTarget, "Handler requested stop after disconnect", kv("peer", peer.to_string()));
        co_return true;
      }
    }
    ctx_.reset();
    handler_.reset();
    ev_sender_ = ServerEventSender{};
    co_return false;
  }

  [[noreturn]] static void fatal(const char* what) {
    std::fprintf(stderr, "fatal: %s\n", what);
    std::abort();
  }

  RdpServer& s_;
  asio::any_io_executor ex_;
  Inbox inbox_;
  runtime::Receiver<LoopMsg> rx_;
  std::shared_ptr<tcp::acceptor> listener_;
  std::shared_ptr<runtime::Notify> permit_;
  bool accept_outstanding_ = false;
  bool events_closed_ = false;
  std::shared_ptr<asio::cancellation_signal> accept_sig_;
  std::shared_ptr<asio::cancellation_signal> reader_sig_;
  std::shared_ptr<asio::cancellation_signal> session_sig_;
  std::shared_ptr<asio::cancellation_signal> candidate_sig_;
  std::uint64_t session_gen_ = 0;
  std::uint64_t candidate_gen_ = 0;
  std::uint64_t tick_id_ = 0;
  base::MonoTime started_at_{};
  std::shared_ptr<const NegotiationContext> ctx_;
  std::shared_ptr<ConnectionHandler> handler_;
  ServerEventSender ev_sender_;
  std::optional<EvictedPeer> evicted_;
  std::optional<std::pair<NegotiatedCandidate, PeerAddress>> next_;
  // Connections accepted while the loop could not take them (a wind-down, a drain, a candidate
  // negotiating); served first, in arrival order.
  std::deque<Accepted> held_;
};

asio::awaitable<base::Status> RdpServer::run() {
  auto ex = co_await asio::this_coro::executor;
  AcceptLoop loop(*this, ex);
  co_return co_await loop.run();
}

asio::awaitable<void> RdpServer::discard_stale_eviction_events() {
  auto access = co_await ev_receiver_->lock();
  std::vector<ServerEvent> kept;
  size_t discarded = 0;
  while (auto ev = access->try_recv()) {
    if (std::holds_alternative<event::EvictedByOtherConnection>(*ev)) ++discarded;
    else kept.push_back(std::move(*ev));
  }
  if (discarded)
    KX_DEBUG(kTarget, "dropped eviction events the replaced session never consumed — they must not reach its replacement",
             kv("discarded", discarded));
  for (auto& ev : kept) ev_sender_.send(std::move(ev));
}

}  // namespace tessel
