// The accept loop over real loopback sockets with test doubles for the connection bodies:
// binds, idle events, admission, eviction, the bounce rule, the wind-down and the candidate
// drain, stale eviction events.
// g++ 12 with the sanitizers reports optional<NegotiatedCandidate> moves as maybe-uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// A standard header first, so Asio sees the library's aligned_alloc the same way in every
// translation unit (its frame allocator otherwise pairs operator new with free).
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <cstddef>
#include <functional>

#include "common/rdp/core/x224.hpp"
#include "common/runtime/timer.hpp"
#include "server/rdp/server/candidate.hpp"
#include "server/rdp/server/link_rtt.hpp"
#include "server/rdp/server/session.hpp"
#include "tests/session_engine/support.hpp"

namespace {

using namespace kxtest;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<int> read_byte(tcp::socket& s) {
  std::uint8_t b = 0;
  auto r = co_await asio::async_read(s, asio::buffer(&b, 1), use_tuple);
  co_return std::get<0>(r) ? -1 : int(b);
}

asio::awaitable<void> wait_evicted(tessel::RdpServer& server) {
  auto rx = co_await server.event_receiver()->lock();
  for (;;) {
    auto ev = co_await rx->recv();
    if (!ev || std::holds_alternative<tessel::event::EvictedByOtherConnection>(*ev) ||
        std::holds_alternative<tessel::event::Quit>(*ev))
      co_return;
  }
}

// Reads the X.224 Connection Request a candidate's client sends first (Client::request).
asio::awaitable<bool> skip_request(tcp::socket& s) {
  std::uint8_t head[4] = {};
  auto r = co_await asio::async_read(s, asio::buffer(head), use_tuple);
  if (std::get<0>(r)) co_return false;
  std::vector<std::uint8_t> rest((size_t(head[2]) << 8 | head[3]) - 4);
  r = co_await asio::async_read(s, asio::buffer(rest), use_tuple);
  co_return !std::get<0>(r);
}

// Live bodies end when their client sends a byte or the eviction or quit event arrives (a
// directly served body may be told to ignore both). Candidates decide by the byte their client
// sends after its connection request: 'Y' eligible at once, 'D' eligible after 300 ms, 'S'
// eligible after 3 s, anything else not eligible.
class ScriptedBodies final : public tessel::ConnectionBodies {
 public:
  ScriptedBodies(std::shared_ptr<RecordingHandler::Log> log, bool ignore_eviction)
      : log_(std::move(log)), ignore_eviction_(ignore_eviction) {}

  asio::awaitable<base::Status> run_connection(tessel::RdpServer& server, tcp::socket socket,
                                               tessel::PeerAddress peer) override {
    log_->add("run " + peer.to_string());
    co_await live(server, socket, ignore_eviction_);
    co_return base::Status{};
  }
  asio::awaitable<base::Status> serve_negotiated(tessel::RdpServer& server, tessel::NegotiatedCandidate c,
                                                 tessel::PeerAddress peer) override {
    log_->add("serve " + peer.to_string());
    co_await live(server, c.transport->socket(), false);
    co_return base::Status{};
  }
  asio::awaitable<std::optional<tessel::NegotiatedCandidate>> negotiate_candidate(
      tcp::socket socket, tessel::PeerAddress, std::shared_ptr<const tessel::NegotiationContext>) override {
    int b = co_await skip_request(socket) ? co_await read_byte(socket) : -1;
    if (b == 'D') co_await runtime::sleep_for(300ms);
    if (b == 'S') co_await runtime::sleep_for(3s);
    if (b != 'Y' && b != 'D' && b != 'S') co_return std::nullopt;
    tessel::NegotiatedCandidate c;
    c.transport = std::make_unique<tessel::Transport>(std::move(socket));
    co_return std::optional<tessel::NegotiatedCandidate>(std::move(c));
  }

 private:
  asio::awaitable<void> live(tessel::RdpServer& server, tcp::socket& socket, bool ignore_eviction) {
    using namespace asio::experimental::awaitable_operators;
    if (ignore_eviction) {
      co_await read_byte(socket);
      co_await runtime::sleep_for(std::chrono::hours(1));
    }
    co_await (read_byte(socket) || wait_evicted(server));
  }
  std::shared_ptr<RecordingHandler::Log> log_;
  bool ignore_eviction_;
};

class Client {
 public:
  explicit Client(std::uint16_t port, bool v6 = false) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { ::close(fd_); }
  bool ok() const { return ok_; }
  void send(char c) { (void)::send(fd_, &c, 1, MSG_NOSIGNAL); }
  void send(const std::vector<std::uint8_t>& b) {
    (void)::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
  }
  // A candidate's first request (an X.224 Connection Request), then `c`.
  void request(char c) {
    auto cr = connection_request();
    cr.push_back(std::uint8_t(c));
    send(cr);
  }
  static std::vector<std::uint8_t> connection_request() {
    rdp::core::ConnectionRequest req;
    req.cookie = "kxuser";
    req.negotiation = rdp::core::NegotiationRequest{};
    base::ByteWriter w;
    EXPECT_TRUE(req.encode(w).ok());
    return w.take();
  }
  // True when the server closed the connection (within the receive timeout).
  bool closed_by_server() {
    char b;
    return ::recv(fd_, &b, 1, 0) == 0;
  }
  std::string name() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    return tessel::PeerAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss))->to_string();
  }

 private:
  int fd_;
  bool ok_ = false;
};

struct Fixture {
  explicit Fixture(std::string addr = "127.0.0.1", bool ignore_eviction = false,
                   const base::Clock* clock = nullptr, std::uint16_t port = 0,
                   std::shared_ptr<std::atomic<std::uint32_t>> rtt = nullptr,
                   std::function<std::unique_ptr<tessel::ConnectionBodies>(
                       std::shared_ptr<RecordingHandler::Log>)>
                       bodies = nullptr,
                   std::function<void(tessel::RdpServer&)> configure = nullptr) {
    log = std::make_shared<RecordingHandler::Log>();
    auto server = tessel::RdpServerBuilder::create()
                      .with_addr(tcp::endpoint(asio::ip::make_address(addr), port))
                      .with_no_security()
                      .with_input_handler(std::make_unique<RecordingInput>())
                      .with_display_handler(std::make_unique<FixedDisplay>())
                      .with_connection_handler(std::make_unique<RecordingHandler>(log))
                      .build();
    server->set_bodies(bodies ? bodies(log)
                              : std::make_unique<ScriptedBodies>(log, ignore_eviction));
    server->preauth_timeout = 1s;
    if (clock) server->set_clock(*clock);
    server->link_rtt = std::move(rtt);
    if (configure) configure(*server);
    harness = std::make_unique<ServerHarness>(std::move(server));
    harness->start();
  }
  CaptureSink sink;
  std::shared_ptr<RecordingHandler::Log> log;
  std::unique_ptr<ServerHarness> harness;
};

size_t count_prefix(const std::vector<std::string>& calls, const std::string& prefix) {
  return std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
}
ptrdiff_t index_of(const std::vector<std::string>& calls, const std::string& call) {
  auto it = std::find(calls.begin(), calls.end(), call);
  return it == calls.end() ? -1 : it - calls.begin();
}

TEST(AcceptLoop, BindsIpv4AndAnswersGetLocalAddr) {
  Fixture f;
  auto addr = f.harness->local_addr();
  ASSERT_TRUE(addr);
  EXPECT_TRUE(addr->address().is_v4());
  EXPECT_NE(addr->port(), 0);
  EXPECT_EQ(f.sink.count("Listening for connections on 127.0.0.1:"), 1u);
}

TEST(AcceptLoop, BindsIpv6) {
  int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool v6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(probe);
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here";
  Fixture f("::1");
  auto addr = f.harness->local_addr();
  ASSERT_TRUE(addr);
  EXPECT_TRUE(addr->address().is_v6());
  Client c(addr->port(), true);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(f.log->wait_prefix("run [::1]:", 2s));
}

TEST(AcceptLoop, AddressInUseFailsWithBindContext) {
  asio::io_context io;
  tcp::acceptor busy(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Fixture f("127.0.0.1", false, nullptr, busy.local_endpoint().port());
  ASSERT_TRUE(f.harness->wait_done(2s));
  EXPECT_EQ(f.harness->result().rfind("bind listen address", 0), 0u) << f.harness->result();
}

TEST(AcceptLoop, QuitWhileIdleEndsRunWithSuccess) {
  Fixture f;
  ASSERT_NE(f.harness->port(), 0);
  f.harness->server().event_sender().send(tessel::event::Quit{"bye"});
  ASSERT_TRUE(f.harness->wait_done(2s));
  EXPECT_EQ(f.harness->result(), "ok");
  EXPECT_EQ(f.sink.count("Got quit event bye"), 1u);
}

TEST(AcceptLoop, RefusedByOnConnectIsClosedWithoutDisconnect) {
  Fixture f;
  f.log->refuse = true;
  Client c(f.harness->port());
  EXPECT_TRUE(c.closed_by_server());
  EXPECT_TRUE(f.sink.wait_for("Connection rejected by handler", 1s));
  auto calls = f.log->snapshot();
  EXPECT_EQ(count_prefix(calls, "connect "), 1u);
  EXPECT_EQ(count_prefix(calls, "disconnect"), 0u);
  EXPECT_EQ(count_prefix(calls, "run"), 0u);
}

TEST(AcceptLoop, IneligibleCandidateLeavesSessionAndEligibleEvicts) {
  Fixture f;
  auto port = f.harness->port();
  Client a(port);
  ASSERT_TRUE(f.log->wait_prefix("run " + a.name(), 2s));
  {
    Client no(port);
    no.request('N');
    EXPECT_TRUE(f.sink.wait_for("candidate did not authenticate — live session unaffected", 2s));
    EXPECT_TRUE(no.closed_by_server());
  }
  Client b(port);
  b.request('Y');
  ASSERT_TRUE(f.log->wait_prefix("serve " + b.name(), 3s));
  EXPECT_TRUE(a.closed_by_server());
  auto calls = f.log->snapshot();
  auto disc = index_of(calls, "disconnect " + a.name() + " ok");
  auto serve = index_of(calls, "serve " + b.name());
  ASSERT_GE(disc, 0);
  EXPECT_LT(disc, serve) << "on_disconnect of the old session comes before the new one starts";
  EXPECT_EQ(count_prefix(calls, "connect " + b.name()), 1u) << "no second on_connect for the winner";
  EXPECT_EQ(f.sink.count("an authenticated candidate connected — evicting the existing session in its favor"), 1u);
  EXPECT_EQ(f.sink.count("evicted session did not wind down in time"), 0u);
}

TEST(AcceptLoop, SilentCandidateIsAbandonedAfterTheBound) {
  Fixture f;
  auto port = f.harness->port();
  Client a(port);
  ASSERT_TRUE(f.log->wait_prefix("run", 2s));
  auto t0 = std::chrono::steady_clock::now();
  Client silent(port);
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
  EXPECT_TRUE(f.sink.wait_for("candidate did not finish negotiating in time", 1s));
  // The next connection waited in the backlog and is accepted right after.
  Client b(port);
  b.request('Y');
  EXPECT_TRUE(f.log->wait_prefix("serve", 2s));
}

TEST(AcceptLoop, EvictedSessionThatIgnoresTheEventIsDroppedAfterWindDown) {
  Fixture f("127.0.0.1", /*ignore_eviction=*/true);
  auto port = f.harness->port();
  Client a(port);
  a.send('x');  // the body now ignores everything
  ASSERT_TRUE(f.log->wait_prefix("run", 2s));
  Client b(port);
  b.request('Y');
  ASSERT_TRUE(f.sink.wait_for("evicting the existing session", 2s));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(f.sink.wait_for("evicted session did not wind down in time — cancelling it", 2s));
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 600ms);
  EXPECT_LT(waited, 1500ms);
  EXPECT_TRUE(f.log->wait_prefix("serve", 2s));
  EXPECT_TRUE(a.closed_by_server());
  EXPECT_EQ(count_prefix(f.log->snapshot(), "disconnect " + a.name() + " ok"), 1u);
}

TEST(AcceptLoop, SessionEndingWhileCandidateNegotiatesHandsOverWithoutEviction) {
  Fixture f;
  auto port = f.harness->port();
  Client a(port);
  ASSERT_TRUE(f.log->wait_prefix("run", 2s));
  Client b(port);
  b.request('D');  // eligible after 300 ms
  std::this_thread::sleep_for(100ms);
  a.send('q');  // the live session ends by itself
  ASSERT_TRUE(f.log->wait_prefix("serve " + b.name(), 2s));
  EXPECT_EQ(f.sink.count("evicting the existing session"), 0u);

  Client c(port);
  c.request('S');  // needs 3 s: dropped after the drain
  std::this_thread::sleep_for(100ms);
  b.send('q');
  EXPECT_TRUE(f.sink.wait_for("a candidate was still negotiating when the session ended — dropping it", 2s));
  EXPECT_TRUE(c.closed_by_server());
}

TEST(AcceptLoop, BounceRuleIgnoresTheEvictedPeerForAWhile) {
  base::ManualClock clock;
  Fixture f("127.0.0.1", false, &clock);
  auto port = f.harness->port();
  Client a(port);
  ASSERT_TRUE(f.log->wait_prefix("run", 2s));
  Client b(port);
  b.request('Y');
  ASSERT_TRUE(f.log->wait_prefix("serve", 2s));
  const char* bounce = "ignoring a reconnect from the peer just evicted";
  size_t bounces = 0;
  // Reconnects every 2 s are ignored until 30 s after the eviction.
  for (int t = 2; t <= 28; t += 2) {
    clock.advance(2s);
    Client again(port);
    EXPECT_TRUE(again.closed_by_server()) << "t=" << t;
    EXPECT_TRUE(f.sink.wait_for(bounce, 1s, ++bounces)) << "t=" << t;
  }
  size_t connects = count_prefix(f.log->snapshot(), "connect ");
  clock.advance(2s);  // 30 s after the eviction
  Client late(port);
  late.request('N');
  EXPECT_TRUE(f.sink.wait_for("candidate did not authenticate", 2s));
  EXPECT_EQ(count_prefix(f.log->snapshot(), "connect "), connects + 1);
  EXPECT_EQ(f.sink.count(bounce), bounces);
}

TEST(AcceptLoop, BounceRuleLetsAReconnectAfterFiveQuietSecondsThrough) {
  base::ManualClock clock;
  Fixture f("127.0.0.1", false, &clock);
  auto port = f.harness->port();
  Client a(port);
  ASSERT_TRUE(f.log->wait_prefix("run", 2s));
  Client b(port);
  b.request('Y');
  ASSERT_TRUE(f.log->wait_prefix("serve", 2s));
  clock.advance(2s);
  {
    Client again(port);
    EXPECT_TRUE(again.closed_by_server());
  }
  clock.advance(6s);  // 6 s after the last ignored attempt
  Client later(port);
  later.request('N');
  EXPECT_TRUE(f.sink.wait_for("candidate did not authenticate", 2s));
  EXPECT_EQ(f.sink.count("ignoring a reconnect from the peer just evicted"), 1u);
}

TEST(AcceptLoop, HandlerAskingToStopEndsRun) {
  Fixture f;
  f.log->stop_after_disconnect = true;
  Client a(f.harness->port());
  ASSERT_TRUE(f.log->wait_prefix("run", 2s));
  a.send('q');
  ASSERT_TRUE(f.harness->wait_done(2s));
  EXPECT_EQ(f.harness->result(), "ok");
  EXPECT_EQ(f.sink.count("Handler requested stop after disconnect"), 1u);
}

TEST(AcceptLoop, LinkRoundTripIsSampledAtAccept) {
  EXPECT_EQ(tessel::sample_link_rtt_ms(-1), 0u) << "a failed getsockopt gives 0";
  auto rtt = std::make_shared<std::atomic<std::uint32_t>>(0);
  Fixture f("127.0.0.1", false, nullptr, 0, rtt);
  Client a(f.harness->port());
  ASSERT_TRUE(f.log->wait_prefix("run", 2s));
  EXPECT_GE(rtt->load(), 1u) << "loopback reads 0 ms and is raised to 1";
  EXPECT_EQ(f.sink.count("sampled TCP link RTT at accept"), 1u);
}

TEST(AcceptLoop, StaleEvictionEventsAreDroppedOthersKeptInOrder) {
  CaptureSink sink;
  auto server = tessel::RdpServerBuilder::create()
                    .with_addr(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
                    .with_no_security()
                    .with_input_handler(std::make_unique<RecordingInput>())
                    .with_display_handler(std::make_unique<FixedDisplay>())
                    .build();
  auto tx = server->event_sender();
  tx.send(tessel::event::EvictedByOtherConnection{});
  tx.send(tessel::event::Clipboard{});
  tx.send(tessel::event::EvictedByOtherConnection{});
  tx.send(tessel::event::Echo{base::Bytes{7}});
  runtime::Engine engine;
  engine.block_on(server->discard_stale_eviction_events());
  auto access = server->event_receiver()->lock_blocking();
  std::vector<size_t> kinds;
  while (auto ev = access->try_recv()) kinds.push_back(ev->index());
  EXPECT_EQ(kinds, (std::vector<size_t>{2, 8}));
  EXPECT_EQ(sink.count("dropped eviction events the replaced session never consumed — they must not reach its "
                       "replacement discarded=2"),
            1u);
}

}  // namespace

// Per-session UDP state ends with its session: the next connection starts with no dynamic audio
// format chosen, no lossy route, no lost-tunnel mark and the shared flags lowered.
namespace {
class UdpStateBodies final : public tessel::ConnectionBodies {
 public:
  UdpStateBodies(std::shared_ptr<RecordingHandler::Log> log,
                 std::shared_ptr<std::atomic<bool>> on_udp)
      : log_(std::move(log)), on_udp_(std::move(on_udp)) {}
  asio::awaitable<base::Status> run_connection(tessel::RdpServer& server, tcp::socket socket,
                                               tessel::PeerAddress peer) override {
    server.egfx_over_udp = on_udp_;
    server.udp_audio_format()->store(1);
    server.lossy_audio_migrated = true;
    server.udp_tunnel_lost = true;
    server.lossy_streaming_announced = true;
    server.lossy_block = 77;
    on_udp_->store(true);
    log_->add("run " + peer.to_string());
    co_await read_byte(socket);
    co_return base::Status{};
  }
  asio::awaitable<base::Status> serve_negotiated(tessel::RdpServer&, tessel::NegotiatedCandidate,
                                                 tessel::PeerAddress) override {
    co_return base::Status{};
  }
  asio::awaitable<std::optional<tessel::NegotiatedCandidate>> negotiate_candidate(
      tcp::socket, tessel::PeerAddress,
      std::shared_ptr<const tessel::NegotiationContext>) override {
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<RecordingHandler::Log> log_;
  std::shared_ptr<std::atomic<bool>> on_udp_;
};
}  // namespace

TEST(AcceptLoop, PerSessionUdpStateIsResetWhenTheSessionEnds) {
  auto on_udp = std::make_shared<std::atomic<bool>>(false);
  Fixture f("127.0.0.1", false, nullptr, 0, nullptr,
            [&](auto log) { return std::make_unique<UdpStateBodies>(std::move(log), on_udp); });
  auto& server = f.harness->server();
  Client a(f.harness->port());
  ASSERT_TRUE(f.log->wait_prefix("run", 2s));
  EXPECT_EQ(server.udp_audio_format()->load(), 1u);
  EXPECT_TRUE(on_udp->load());
  a.send('x');
  ASSERT_TRUE(f.log->wait_prefix("disconnect", 2s));
  EXPECT_EQ(server.udp_audio_format()->load(), 0xFFFFFFFFu);
  EXPECT_FALSE(server.lossy_audio_migrated);
  EXPECT_FALSE(server.udp_tunnel_lost);
  EXPECT_FALSE(server.lossy_streaming_announced);
  EXPECT_EQ(server.lossy_block, 0);
  EXPECT_FALSE(on_udp->load());
}

// An evicted session blocked in a shielded write to a client that stopped reading: the loop
// shuts its connection down, the write returns and the session ends, so the winner is served
// within the wind-down; a body that ends on nothing at all is left behind after the grace.
namespace {
class StuckBodies final : public tessel::ConnectionBodies {
 public:
  StuckBodies(std::shared_ptr<RecordingHandler::Log> log,
              std::shared_ptr<std::atomic<size_t>> written, bool deaf)
      : log_(std::move(log)), written_(std::move(written)), deaf_(deaf) {}
  asio::awaitable<base::Status> run_connection(tessel::RdpServer& server, tcp::socket socket,
                                               tessel::PeerAddress peer) override {
    log_->add("run " + peer.to_string());
    if (runs_++ > 0) {  // later sessions end when their client sends a byte or goes
      co_await read_byte(socket);
      co_return base::Status{};
    }
    tessel::Transport t(std::move(socket));
    tessel::LiveTransportSlot live(server, t);
    if (deaf_) {
      // Waits on a timer no cancellation reaches and that the shut-down leaves alone.
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(4));
      (void)co_await timer.async_wait(asio::experimental::as_tuple(
          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable)));
      co_return base::Status{};
    }
    tessel::SharedWriter writer(t);
    base::Bytes chunk(64 * 1024, 0x5a);
    for (;;) {
      auto st = co_await writer.write(chunk);
      if (!st) co_return st;
      *written_ += chunk.size();
    }
  }
  asio::awaitable<base::Status> serve_negotiated(tessel::RdpServer&, tessel::NegotiatedCandidate,
                                                 tessel::PeerAddress peer) override {
    log_->add("serve " + peer.to_string());
    co_return base::Status{};
  }
  asio::awaitable<std::optional<tessel::NegotiatedCandidate>> negotiate_candidate(
      tcp::socket socket, tessel::PeerAddress,
      std::shared_ptr<const tessel::NegotiationContext>) override {
    tessel::NegotiatedCandidate c;
    c.transport = std::make_unique<tessel::Transport>(std::move(socket));
    co_return std::optional<tessel::NegotiatedCandidate>(std::move(c));
  }

 private:
  std::shared_ptr<RecordingHandler::Log> log_;
  std::shared_ptr<std::atomic<size_t>> written_;
  bool deaf_;
  int runs_ = 0;
};

// Waits until the count has stood still for `quiet`: the writes are blocked.
bool wait_still(const std::atomic<size_t>& n, std::chrono::milliseconds quiet,
                std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  size_t last = n.load();
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    size_t now = n.load();
    if (now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
    } else if (last > 0 && std::chrono::steady_clock::now() - since >= quiet) {
      return true;
    }
  }
  return false;
}
}  // namespace

TEST(AcceptLoop, EvictedSessionBlockedInAWriteEndsOnceItsConnectionIsShutDown) {
  auto written = std::make_shared<std::atomic<size_t>>(0);
  Fixture f(
      "127.0.0.1", false, nullptr, 0, nullptr,
      [&](auto log) { return std::make_unique<StuckBodies>(std::move(log), written, false); },
      // Only the shut-down of its connection may end the stuck session in time.
      [](tessel::RdpServer& s) { s.shut_down_grace = 20s; });
  auto port = f.harness->port();
  Client a(port);  // never reads
  ASSERT_TRUE(f.log->wait_prefix("run " + a.name(), 2s));
  ASSERT_TRUE(wait_still(*written, 300ms, 20s)) << "the writes never blocked";
  auto t0 = std::chrono::steady_clock::now();
  Client b(port);
  b.request('Y');
  ASSERT_TRUE(f.log->wait_prefix("serve " + b.name(), 10s));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 5s) << "the eviction waited on the blocked write";
  EXPECT_EQ(f.sink.count("evicted session did not wind down in time — cancelling it"), 1u);
  EXPECT_EQ(f.sink.count("evicted session did not end after its connection was shut down"), 0u);
  EXPECT_EQ(count_prefix(f.log->snapshot(), "disconnect " + a.name()), 1u);
}

TEST(AcceptLoop, EvictedSessionThatEndsOnNothingIsLeftBehindAfterTheGrace) {
  auto written = std::make_shared<std::atomic<size_t>>(0);
  Fixture f(
      "127.0.0.1", false, nullptr, 0, nullptr,
      [&](auto log) { return std::make_unique<StuckBodies>(std::move(log), written, true); },
      [](tessel::RdpServer& s) { s.shut_down_grace = 300ms; });
  auto port = f.harness->port();
  Client a(port);
  ASSERT_TRUE(f.log->wait_prefix("run " + a.name(), 2s));
  Client b(port);
  b.request('Y');
  ASSERT_TRUE(f.log->wait_prefix("serve " + b.name(), 10s));
  EXPECT_EQ(
      f.sink.count(
          "evicted session did not end after its connection was shut down — serving the next one"),
      1u);
  EXPECT_TRUE(a.closed_by_server()) << "its connection was shut down";
  // The session that replaced it is served and ends normally; the loop goes on accepting.
  Client c(port);
  EXPECT_TRUE(f.log->wait_prefix("run " + c.name(), 5s));
}

// The first-request wait over a real socket: only a whole X.224 Connection Request counts, in
// however many pieces it comes; it stays unread for the connection sequence; anything else
// ends the wait at once, and a part of one runs into the bound.
namespace {
struct FirstRequestCase {
  const char* name;
  std::vector<std::vector<std::uint8_t>> pieces;  // sent 150 ms apart
  tessel::FirstRequest want;
  bool at_once;  // decided well before the bound
};
}  // namespace

TEST(FirstRequest, OnlyAWholeConnectionRequestCounts) {
  auto cr = Client::connection_request();
  std::vector<std::uint8_t> head(cr.begin(), cr.begin() + 3), tail(cr.begin() + 3, cr.end());
  auto data_tpdu = cr;
  data_tpdu[5] = 0xF0;  // an X.224 Data TPDU in place of the request
  const std::vector<FirstRequestCase> cases = {
      {"whole", {cr}, tessel::FirstRequest::Arrived, true},
      {"in two pieces", {head, tail}, tessel::FirstRequest::Arrived, true},
      {"one byte", {{0x03}}, tessel::FirstRequest::Missing, false},
      {"nothing", {}, tessel::FirstRequest::Missing, false},
      {"a header without its body",
       {std::vector<std::uint8_t>(cr.begin(), cr.begin() + 7)},
       tessel::FirstRequest::Missing,
       false},
      {"text", {{'G', 'E', 'T', ' ', '/'}}, tessel::FirstRequest::NotARequest, true},
      {"another TPDU", {data_tpdu}, tessel::FirstRequest::NotARequest, true},
      {"a length too short",
       {{0x03, 0x00, 0x00, 0x05, 0x00}},
       tessel::FirstRequest::NotARequest,
       true},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    Client client(acceptor.local_endpoint().port());
    tcp::socket s = acceptor.accept();
    std::thread sender([&] {
      for (const auto& p : c.pieces) {
        client.send(p);
        std::this_thread::sleep_for(150ms);
      }
    });
    std::optional<tessel::FirstRequest> got;
    auto t0 = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration took{};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto r = co_await tessel::first_request_arrived(s, 1500ms);
          got = r;
          took = std::chrono::steady_clock::now() - t0;
        },
        asio::detached);
    io.run();
    sender.join();
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
    if (c.at_once)
      EXPECT_LT(took, 1200ms) << c.name;
    else
      EXPECT_GE(took, 1400ms) << c.name;
    if (c.want == tessel::FirstRequest::Arrived) {
      // Only peeked at: the whole request is still there to read.
      std::vector<std::uint8_t> back(cr.size());
      asio::read(s, asio::buffer(back));
      EXPECT_EQ(back, cr) << c.name;
    }
  }
  // A peer that closes before its request is refused at once.
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::optional<Client> gone(std::in_place, acceptor.local_endpoint().port());
  tcp::socket s = acceptor.accept();
  gone.reset();
  std::optional<tessel::FirstRequest> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await tessel::first_request_arrived(s, 1500ms);
        got = r;
      },
      asio::detached);
  io.run();
  EXPECT_EQ(got, tessel::FirstRequest::NotARequest);
}
