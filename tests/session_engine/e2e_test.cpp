// Real peers against a server built with the builder and no features: xfreerdp under Xvfb
// completes the connection sequence, a wrong-password newcomer leaves the session alone, the
// right password evicts it, a silent TCP client is dropped by the pre-authentication bound,
// and the ECHO channel answers.
#include <sys/socket.h>
#include <unistd.h>

#include "common/rdp/core/x224.hpp"
#include "server/platform/command_runner.hpp"
#include "server/src/tls_material.hpp"
#include "tests/session_engine/support.hpp"

namespace {

using namespace kxtest;
using quorix::platform::system_command_runner;

bool have(const char* program) {
  auto r = system_command_runner().run({"sh", "-c", std::string("command -v ") + program});
  return r && r->success();
}

// A server with TLS plus CredSSP on a fresh self-signed certificate, running on its own thread.
std::unique_ptr<ServerHarness> hybrid_server(std::shared_ptr<RecordingHandler::Log> log) {
  auto cert = quorix::generate_self_signed_cert();
  if (!cert) return nullptr;
  std::vector<base::Bytes> chain{cert->cert_der};
  auto tls = security::TlsServerContext::create(chain, cert->key_der);
  auto key = security::subject_public_key(cert->cert_der);
  if (!tls || !key) return nullptr;
  auto server = tessel::RdpServerBuilder::create()
                    .with_addr(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
                    .with_hybrid(*tls, *key)
                    .with_input_handler(std::make_unique<RecordingInput>())
                    .with_display_handler(std::make_unique<FixedDisplay>())
                    .with_connection_handler(std::make_unique<RecordingHandler>(std::move(log)))
                    .build();
  server->set_credentials(tessel::Credentials{"kxtest", security::Secret("correct horse"), std::nullopt});
  server->preauth_timeout = 1500ms;
  auto harness = std::make_unique<ServerHarness>(std::move(server));
  harness->start();
  return harness;
}

class EngineRealPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!have("Xvfb") || !have("xfreerdp")) return;
    display_ = ":" + std::to_string(150 + getpid() % 100);
    auto x = system_command_runner().spawn({"Xvfb", display_, "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"});
    if (x) xvfb_ = std::move(*x);
    std::this_thread::sleep_for(700ms);
  }
  static void TearDownTestSuite() { xvfb_.reset(); }

  void SetUp() override {
    if (!xvfb_) GTEST_SKIP() << "Xvfb or xfreerdp not installed";
    log_ = std::make_shared<RecordingHandler::Log>();
    harness_ = hybrid_server(log_);
    ASSERT_TRUE(harness_);
    port_ = harness_->port();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override { harness_.reset(); }

  std::unique_ptr<quorix::platform::Child> xfreerdp(const std::string& password, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"env",           "DISPLAY=" + display_,
                                     "xfreerdp",      "/log-level:ERROR",
                                     "/v:127.0.0.1:" + std::to_string(port_),
                                     "/u:kxtest",     "/p:" + password,
                                     "/cert:ignore",  "-auto-reconnect"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto c = system_command_runner().spawn(argv);
    return c ? std::move(*c) : nullptr;
  }
  static bool wait_exit(quorix::platform::Child& c, std::chrono::milliseconds t) {
    auto until = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < until) {
      if (!c.running()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  static inline std::string display_;
  static inline std::unique_ptr<quorix::platform::Child> xvfb_;
  CaptureSink sink_;
  std::shared_ptr<RecordingHandler::Log> log_;
  std::unique_ptr<ServerHarness> harness_;
  std::uint16_t port_ = 0;
};

TEST_F(EngineRealPeer, ConnectsAndAnswersEcho) {
  auto client = xfreerdp("correct horse", {"/echo"});
  ASSERT_TRUE(client);
  ASSERT_TRUE(sink_.wait_for("Starting client loop", 20s));
  EXPECT_TRUE(log_->wait_prefix("auth ok", 1s));
  EXPECT_TRUE(log_->wait_prefix("fingerprint MajorPlatformType(0x04-UNIX)/", 1s)) << "the client reports its platform";
  // The ECHO channel opens once the client has answered the DRDYNVC capabilities.
  bool measured = false;
  for (int i = 0; i < 100 && !measured; ++i) {
    harness_->server().event_sender().send(tessel::event::Echo{base::Bytes{1, 2, 3, 4}});
    std::this_thread::sleep_for(100ms);
    measured = !harness_->server().echo_handle().drain_measurements().empty();
  }
  EXPECT_TRUE(measured) << "no echo answer recorded";
  EXPECT_TRUE(client->running());
  client->terminate();
  EXPECT_TRUE(log_->wait_prefix("disconnect", 5s));
}

TEST_F(EngineRealPeer, WrongPasswordLeavesSessionRightPasswordEvicts) {
  auto first = xfreerdp("correct horse");
  ASSERT_TRUE(first);
  ASSERT_TRUE(sink_.wait_for("Starting client loop", 20s));

  auto wrong = xfreerdp("not the password");
  ASSERT_TRUE(wrong);
  EXPECT_TRUE(sink_.wait_for("candidate CredSSP authentication failed — not preempting the live session", 20s));
  EXPECT_TRUE(sink_.wait_for("candidate did not authenticate — live session unaffected", 5s));
  EXPECT_TRUE(wait_exit(*wrong, 20s));
  EXPECT_TRUE(first->running());
  EXPECT_EQ(sink_.count("Starting client loop"), 1u);
  EXPECT_TRUE(log_->wait_prefix("auth failed", 1s));
  for (const auto& c : log_->snapshot()) EXPECT_NE(c.rfind("disconnect", 0), 0u) << c;

  auto second = xfreerdp("correct horse");
  ASSERT_TRUE(second);
  EXPECT_TRUE(sink_.wait_for("an authenticated candidate connected — evicting the existing session in its favor", 20s));
  EXPECT_TRUE(sink_.wait_for("Starting client loop", 20s, 2));
  // The winner's channels are built when it wins, and its session has them.
  EXPECT_TRUE(sink_.wait_for("Start channel=drdynvc", 20s, 2));
  EXPECT_TRUE(wait_exit(*first, 20s)) << "the evicted client kept running";
  EXPECT_TRUE(second->running());
  auto calls = log_->snapshot();
  // The first session's on_disconnect came before the second session ran.
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("disconnect", 0) == 0; }));
  second->terminate();
}

// A TCP client that never speaks, as the live connection and as a candidate.
TEST_F(EngineRealPeer, SilentClientIsDroppedLiveAndAsCandidate) {
  auto silent = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  };
  auto t0 = std::chrono::steady_clock::now();
  int live = silent();
  char b;
  EXPECT_EQ(::recv(live, &b, 1, 0), 0) << "the silent live connection was not closed";
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1400ms);
  ::close(live);
  EXPECT_TRUE(log_->wait_prefix("disconnect", 2s));

  auto client = xfreerdp("correct horse");
  ASSERT_TRUE(client);
  ASSERT_TRUE(sink_.wait_for("Starting client loop", 20s));
  int cand = silent();
  EXPECT_EQ(::recv(cand, &b, 1, 0), 0) << "the silent candidate was not closed";
  ::close(cand);
  EXPECT_TRUE(sink_.wait_for("candidate did not finish negotiating in time", 2s));
  EXPECT_TRUE(client->running());
  client->terminate();
}

// A client that asks for TLS and then sends bytes that are no TLS handshake: the failed
// handshake reaches on_disconnect as an error (so the connection guard counts it) and no
// authentication outcome is reported.
TEST(EngineTlsFailure, FailedHandshakeIsReportedAsASessionError) {
  CaptureSink sink;
  auto log = std::make_shared<RecordingHandler::Log>();
  auto harness = hybrid_server(log);
  ASSERT_TRUE(harness);
  std::uint16_t port = harness->port();
  ASSERT_NE(port, 0);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  rdp::core::ConnectionRequest cr;
  cr.cookie = "kxtest";
  cr.negotiation = rdp::core::NegotiationRequest{0, rdp::core::kProtocolSsl | rdp::core::kProtocolHybrid};
  base::ByteWriter w;
  ASSERT_TRUE(cr.encode(w));
  ASSERT_EQ(::send(fd, w.buffer().data(), w.size(), 0), static_cast<ssize_t>(w.size()));
  std::uint8_t buf[256];
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);  // the Connection Confirm
  const std::uint8_t junk[] = {0x16, 0x03, 0x01, 0x00, 0x05, 0xde, 0xad, 0xbe, 0xef, 0x00};
  ASSERT_EQ(::send(fd, junk, sizeof junk, 0), static_cast<ssize_t>(sizeof junk));
  EXPECT_TRUE(log->wait_prefix("disconnect", 3s));
  ::close(fd);
  auto calls = log->snapshot();
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(calls.back().find(" error: TLS accept failed"), std::string::npos) << calls.back();
  for (const auto& c : calls) EXPECT_NE(c.rfind("auth", 0), 0u) << c;
  EXPECT_EQ(sink.count("Failed to TLS accept: "), 1u);
}

}  // namespace
