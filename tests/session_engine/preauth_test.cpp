// The pre-authentication bounds of the real connection set-up over loopback sockets, with the
// real connection guard behind it: a peer that stops before its request, after it, inside the
// TLS handshake or after TLS is closed when its bound runs out, in the live slot and as a
// candidate beside a live session, and each such time-out counts toward the lockout of a
// non-loopback address and is audited as a failure.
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
#include <cstddef>
#include <functional>
#include <map>

#include "common/rdp/core/x224.hpp"
#include "server/rdp/server/candidate.hpp"
#include "server/src/auth_guard.hpp"
#include "tests/session_engine/support.hpp"
#include "tests/support/proc_stats.hpp"
#include "tests/support/tls_test_context.hpp"

namespace {

using namespace kxtest;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr auto kStepBound = 1000ms;     // the request, ClientHello and handshake bounds
constexpr auto kPreAuthBound = 3000ms;  // the whole pre-authentication bound

// The real guard, seeing every loopback connection as coming from the address that was current
// when it connected, so its lockout (which never applies to loopback) is in force. Every call
// is also logged, after the guard has taken it.
class AddressingGuard final : public tessel::ConnectionHandler {
 public:
  struct Shared {
    std::mutex mutex;
    tessel::IpAddress current = tessel::IpAddress::v4(192, 0, 2, 1);
    std::map<std::uint16_t, tessel::IpAddress> by_port;
    void set(tessel::IpAddress ip) {
      std::lock_guard l(mutex);
      current = ip;
    }
  };
  AddressingGuard(std::shared_ptr<Shared> shared, std::shared_ptr<RecordingHandler::Log> log)
      : shared_(std::move(shared)), log_(std::move(log)), guard_(limits()) {}

  tessel::ConnectDecision on_connect(const tessel::PeerAddress& peer) override {
    tessel::PeerAddress p = peer;
    {
      std::lock_guard l(shared_->mutex);
      p.ip = shared_->by_port[peer.port] = shared_->current;
    }
    auto d = guard_.on_connect(p);
    log_->add((d == tessel::ConnectDecision::Refuse ? "refused " : "accepted ") + p.ip.to_string());
    return d;
  }
  bool on_disconnect(const tessel::PeerAddress& peer, std::chrono::nanoseconds lasted,
                     const base::Error* error) override {
    auto p = mapped(peer);
    guard_.on_disconnect(p, lasted, error);
    log_->add("disconnect " + p.ip.to_string() + (error ? " error" : " ok"));
    return false;
  }
  void on_auth(const tessel::PeerAddress& peer, const tessel::AuthOutcome& outcome) override {
    auto p = mapped(peer);
    guard_.on_auth(p, outcome);
    log_->add(std::string(outcome.success ? "auth ok " : "auth failed ") + p.ip.to_string() + " " +
              outcome.reason.value_or(""));
  }
  void on_fingerprint(const tessel::PeerAddress& peer,
                      const tessel::ClientFingerprint& fp) override {
    guard_.on_fingerprint(mapped(peer), fp);
  }

 private:
  // One failure locks the address out; a connection that ends with an error after 500 ms is
  // not counted by its end alone, so only the time-out's own report can lock it out.
  static quorix::auth_guard::GuardLimits limits() {
    quorix::auth_guard::GuardLimits l;
    l.fail_threshold = 1;
    l.failfast = 500ms;
    return l;
  }
  tessel::PeerAddress mapped(const tessel::PeerAddress& peer) {
    std::lock_guard l(shared_->mutex);
    tessel::PeerAddress p = peer;
    if (auto it = shared_->by_port.find(peer.port); it != shared_->by_port.end()) p.ip = it->second;
    return p;
  }
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<RecordingHandler::Log> log_;
  quorix::auth_guard::AuthGuard guard_;
};

// The server's own connection bodies, except that the live connection after hold_next is set
// just sits in the live slot until its client closes, so candidates negotiate beside it.
class HoldingBodies final : public tessel::ConnectionBodies {
 public:
  explicit HoldingBodies(std::shared_ptr<std::atomic<bool>> hold_next)
      : hold_next_(std::move(hold_next)) {}
  asio::awaitable<base::Status> run_connection(tessel::RdpServer& server, tcp::socket socket,
                                               tessel::PeerAddress peer) override {
    if (!hold_next_->exchange(false))
      co_return co_await server.run_connection(std::move(socket), peer);
    std::uint8_t b = 0;
    (void)co_await asio::async_read(socket, asio::buffer(&b, 1), use_tuple);
    co_return base::Status{};
  }
  asio::awaitable<base::Status> serve_negotiated(tessel::RdpServer& server,
                                                 tessel::NegotiatedCandidate c,
                                                 tessel::PeerAddress peer) override {
    return server.serve_negotiated(std::move(c), peer);
  }
  asio::awaitable<std::optional<tessel::NegotiatedCandidate>> negotiate_candidate(
      tcp::socket socket, tessel::PeerAddress peer,
      std::shared_ptr<const tessel::NegotiationContext> ctx) override {
    return tessel::negotiate_candidate(std::move(socket), peer, std::move(ctx));
  }

 private:
  std::shared_ptr<std::atomic<bool>> hold_next_;
};

// A blocking loopback client.
class Peer {
 public:
  explicit Peer(std::uint16_t port)
      : fd_(kxtest::proc::connect_loopback_timed(port, 10s)), ok_(fd_ >= 0) {}
  ~Peer() { ::close(fd_); }
  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  void send(base::ByteView b) { (void)::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
  // The X.224 Connection Request asking for TLS with CredSSP.
  // In `pieces` pieces, 150 ms apart.
  void request(size_t pieces = 1) {
    rdp::core::ConnectionRequest cr;
    cr.cookie = "kxtest";
    cr.negotiation = rdp::core::NegotiationRequest{
        0, rdp::core::kProtocolSsl | rdp::core::kProtocolHybrid | rdp::core::kProtocolHybridEx};
    base::ByteWriter w;
    EXPECT_TRUE(cr.encode(w).ok());
    base::ByteView all = w.buffer();
    const size_t piece = (all.size() + pieces - 1) / pieces;
    for (size_t at = 0; at < all.size(); at += piece) {
      if (at > 0) std::this_thread::sleep_for(150ms);
      send(all.subspan(at, std::min(piece, all.size() - at)));
    }
  }
  // Reads the Connection Confirm (a whole TPKT frame).
  bool confirm() {
    std::uint8_t head[4];
    if (!read_exact(head, 4)) return false;
    std::vector<std::uint8_t> rest((size_t(head[2]) << 8 | head[3]) - 4);
    return read_exact(rest.data(), rest.size());
  }
  // Reads until the server closes the connection; false when it did not within the receive
  // timeout.
  bool closed_by_server() {
    std::uint8_t b[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

 private:
  bool read_exact(std::uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t got = ::recv(fd_, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= size_t(got);
    }
    return true;
  }
  int fd_;
  bool ok_ = false;
};

std::shared_ptr<const security::TlsClientContext> tls_client() {
  security::TlsClientOptions o;
  o.verify = false;
  auto c = security::TlsClientContext::create(o);
  return c ? *c : nullptr;
}

// The client's first TLS flight (its ClientHello).
base::Bytes client_hello() {
  auto s = security::TlsSession::client(tls_client());
  if (!s) return {};
  (void)s->handshake();
  return s->take_output();
}

struct TimeOutCase {
  const char* name;
  // What the client does once connected; the server is then left to close the connection.
  std::function<void(Peer&)> act;
  // The reason the time-out is reported with.
  const char* reason;
};

class PreAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<RecordingHandler::Log>();
    shared_ = std::make_shared<AddressingGuard::Shared>();
    hold_next_ = std::make_shared<std::atomic<bool>>(false);
    auto cert = kx_test::make_test_cert_der();
    std::vector<base::Bytes> chain{cert.cert};
    auto tls = security::TlsServerContext::create(chain, cert.key);
    auto key = security::subject_public_key(cert.cert);
    ASSERT_TRUE(tls && key);
    auto server = tessel::RdpServerBuilder::create()
                      .with_addr(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
                      .with_hybrid(*tls, *key)
                      .with_input_handler(std::make_unique<RecordingInput>())
                      .with_display_handler(std::make_unique<FixedDisplay>())
                      .with_connection_handler(std::make_unique<AddressingGuard>(shared_, log_))
                      .build();
    server->set_credentials(
        tessel::Credentials{"kxtest", security::Secret("correct horse"), std::nullopt});
    server->set_bodies(std::make_unique<HoldingBodies>(hold_next_));
    server->request_timeout = kStepBound;
    server->client_hello_timeout = kStepBound;
    server->tls_handshake_timeout = kStepBound;
    server->preauth_timeout = kPreAuthBound;
    harness_ = std::make_unique<ServerHarness>(std::move(server));
    harness_->start();
    port_ = harness_->port();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override { harness_.reset(); }

  static std::vector<TimeOutCase> cases() {
    return {
        {"nothing", [](Peer&) {}, "[X.224] general error"},
        {"a whole request", [](Peer& p) { p.request(); }, "[TLS ClientHello] general error"},
        {"a request dribbled in within its bound", [](Peer& p) { p.request(3); },
         "[TLS ClientHello] general error"},
        {"a request and one byte of a TLS record",
         [](Peer& p) {
           p.request();
           const std::uint8_t b = 0x16;
           p.send(base::ByteView(&b, 1));
         },
         "[TLS ClientHello] general error"},
        {"a ClientHello dribbled past its bound",
         [](Peer& p) {
           p.request();
           ASSERT_TRUE(p.confirm());
           auto hello = client_hello();
           ASSERT_GT(hello.size(), 8u);
           // Every piece is progress, but the whole ClientHello is in only after the bound.
           const size_t piece = (hello.size() + 7) / 8;
           for (size_t at = 0; at < hello.size(); at += piece) {
             p.send(base::ByteView(hello).subspan(at, std::min(piece, hello.size() - at)));
             std::this_thread::sleep_for(kStepBound / 4);
           }
         },
         "[TLS ClientHello] general error"},
        {"a whole ClientHello",
         [](Peer& p) {
           p.request();
           ASSERT_TRUE(p.confirm());
           p.send(client_hello());
         },
         "[TLS handshake] general error"},
        {"a TLS handshake and no CredSSP",
         [](Peer& p) {
           p.request();
           ASSERT_TRUE(p.confirm());
           auto tls = security::TlsFdStream::connect(p.fd(), tls_client(), 5000ms);
           ASSERT_TRUE(tls.ok()) << tls.error().to_string();
         },
         "[connection set-up] general error"},
    };
  }

  // One case from a fresh non-loopback address: the server closes the connection, reports the
  // reason and audits a failure; the address is locked out at once, so its next connection is
  // refused.
  void time_out(const TimeOutCase& c, std::uint8_t n, bool live) {
    const std::string what = std::string(c.name) + (live ? " (live)" : " (candidate)");
    auto ip = tessel::IpAddress::v4(198, 51, 100, n);
    const std::string addr = ip.to_string();
    shared_->set(ip);
    {
      Peer p(port_);
      ASSERT_TRUE(p.ok()) << what;
      ASSERT_TRUE(log_->wait_prefix("accepted " + addr, 5s)) << what;
      c.act(p);
      EXPECT_TRUE(p.closed_by_server()) << what << ": the server did not close the connection";
    }
    EXPECT_TRUE(log_->wait_prefix("auth failed " + addr + " " + c.reason, 5s)) << what;
    EXPECT_TRUE(sink_.wait_for(fmt::format("event=auth src_ip={}", addr), 5s)) << what;
    if (live) {
      EXPECT_TRUE(log_->wait_prefix("disconnect " + addr + " error", 5s)) << what;
      EXPECT_TRUE(sink_.wait_for("event=disconnect src_ip=" + addr, 5s)) << what;
      for (const auto& l : sink_.lines()) {
        if (l.find("event=disconnect src_ip=" + addr + " ") != std::string::npos) {
          EXPECT_NE(l.find("outcome=failure"), std::string::npos) << what << ": " << l;
        }
      }
    }
    for (const auto& l : sink_.lines()) {
      if (l.find("event=auth src_ip=" + addr + " ") != std::string::npos) {
        EXPECT_NE(l.find("outcome=did_not_complete"), std::string::npos) << what << ": " << l;
      }
    }
    Peer again(port_);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(log_->wait_prefix("refused " + addr, 5s))
        << what << ": the time-out did not lock the address out";
    EXPECT_TRUE(again.closed_by_server()) << what;
  }

  CaptureSink sink_;
  std::shared_ptr<RecordingHandler::Log> log_;
  std::shared_ptr<AddressingGuard::Shared> shared_;
  std::shared_ptr<std::atomic<bool>> hold_next_;
  std::unique_ptr<ServerHarness> harness_;
  std::uint16_t port_ = 0;
};

TEST_F(PreAuth, EveryTimeOutInTheLiveSlotIsAFailedAttemptThatLocksTheAddressOut) {
  std::uint8_t n = 10;
  for (const auto& c : cases()) time_out(c, n++, true);
}

TEST_F(PreAuth, EveryTimeOutOfACandidateIsAFailedAttemptThatLocksTheAddressOut) {
  hold_next_->store(true);
  Peer holder(port_);
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(log_->wait_prefix("accepted 192.0.2.1", 5s));
  std::uint8_t n = 30;
  for (const auto& c : cases()) time_out(c, n++, false);
  // The live connection sat through all of them.
  for (const auto& call : log_->snapshot())
    EXPECT_NE(call.rfind("disconnect 192.0.2.1", 0), 0u) << call;
}

// A client that keeps to the bounds is not cut by them: the whole pre-authentication phase,
// TLS included, runs to its CredSSP verdict.
TEST_F(PreAuth, AClientWithinTheBoundsReachesItsCredSspVerdict) {
  Peer p(port_);
  ASSERT_TRUE(p.ok());
  p.request();
  ASSERT_TRUE(p.confirm());
  // The ClientHello comes late, but within its bound; the handshake follows at once.
  std::this_thread::sleep_for(kStepBound / 2);
  auto tls = security::TlsFdStream::connect(p.fd(), tls_client(), 5000ms);
  ASSERT_TRUE(tls.ok()) << tls.error().to_string();
  // Junk in place of a TSRequest: CredSSP fails on it, and that is what is reported.
  ASSERT_TRUE(tls->write_all(base::ByteView(
                                 reinterpret_cast<const std::uint8_t*>("\x30\x03\x02\x01\x00"), 5))
                  .ok());
  EXPECT_TRUE(log_->wait_prefix("auth failed ", 5s));
  auto calls = log_->snapshot();
  for (const auto& c : calls) {
    EXPECT_EQ(c.find("[TLS"), std::string::npos) << c;
    EXPECT_EQ(c.find("[connection set-up]"), std::string::npos) << c;
  }
}

}  // namespace
