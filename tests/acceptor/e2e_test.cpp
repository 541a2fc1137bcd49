// Real clients (xfreerdp, rdesktop) against a test listener built on the acceptor drivers:
// TCP, the acceptor, TLS, CredSSP with the password or the token, the rest of the sequence,
// and a deactivation–reactivation round.
// g++ 12 reports a false mismatched new/delete inside the coroutine frames of asio awaitables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <asio.hpp>

#include <asio/experimental/as_tuple.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/rdp/core/share.hpp"
#include "common/rdp/core/x224.hpp"
#include "common/security/tls.hpp"
#include "server/platform/command_runner.hpp"
#include "server/rdp/acceptor/drivers.hpp"
#include "server/rdp/acceptor/token.hpp"
#include "server/src/tls_material.hpp"

namespace {

using namespace tessel::acceptor;
namespace core = rdp::core;
using namespace std::chrono_literals;

bool have(const char* program) {
  auto r = quorix::platform::system_command_runner().run({"sh", "-c", std::string("command -v ") + program});
  return r && r->success();
}

struct Outcome {
  bool accepted = false;
  bool reactivated = false;
  std::string error;
  std::vector<std::uint16_t> channel_ids;
  size_t capability_sets = 0;
  std::optional<std::string> client_user;
  DesktopSize size;
};

// A static channel the test server serves, so the client's join of it is recorded.
class ClipboardChannel : public core::SvcProcessor {
 public:
  std::string_view channel_name() const override { return "cliprdr"; }
  base::Result<std::vector<rdp::SvcMessage>> process(base::ByteView) override { return std::vector<rdp::SvcMessage>{}; }
};

class Listener {
 public:
  Listener() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    auto cert = quorix::generate_self_signed_cert();
    EXPECT_TRUE(cert);
    public_key_ = *security::subject_public_key(cert->cert_der);
    std::vector<base::Bytes> chain{cert->cert_der};
    tls_ = *security::TlsServerContext::create(chain, cert->key_der);
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Listener() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::uint32_t security = core::kProtocolSsl | core::kProtocolHybrid | core::kProtocolHybridEx;
  std::string user = "kxtest";
  std::string password = "correct horse";
  bool reactivate = false;

  Outcome last() {
    std::lock_guard lock(mutex_);
    return last_;
  }
  // Waits until a connection has finished its sequence (or failed).
  bool wait_outcome(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return done_; });
  }
  void reset() {
    std::lock_guard lock(mutex_);
    done_ = false;
    last_ = {};
  }

 private:
  std::vector<core::CapabilitySet> caps() {
    core::GeneralCapability general;
    general.extra_flags = 0x041d;  // FASTPATH_OUTPUT, LONG_CREDENTIALS, AUTORECONNECT, NO_BITMAP_COMPRESSION_HDR
    core::VirtualChannelCapability vc;
    vc.chunk_size = 1600;
    return {general, core::BitmapCapability{32, 1, 1, 1, 1024, 768}, core::OrderCapability{}, core::PointerCapability{},
            core::InputCapability{0x0035, 0, 0, 0, 0, {}}, vc, core::ShareCapability{}, core::FontCapability{}};
  }

  asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await handle(tessel::Transport(std::move(socket)));
    }
  }

  void finish(Outcome o) {
    std::lock_guard lock(mutex_);
    last_ = std::move(o);
    done_ = true;
    cv_.notify_all();
  }

  asio::awaitable<void> handle(tessel::Transport t) {
    Outcome o;
    Acceptor acc(security, {1024, 768}, caps(), Credentials{user, security::Secret(password), std::nullopt},
                 DesktopSize{8192, 8192});
    acc.attach_static_channel(std::make_unique<ClipboardChannel>());
    auto begin = co_await accept_begin(t, acc);
    if (!begin) {
      o.error = begin.error().to_string();
      finish(o);
      co_return;
    }
    if (*begin == BeginResult::ShouldUpgrade) {
      auto st = co_await t.upgrade_to_tls_server(tls_);
      if (!st) {
        o.error = st.error().to_string();
        finish(o);
        co_return;
      }
      acc.mark_security_upgrade_as_done();
    }
    auto cred = co_await accept_credssp(t, acc, public_key_);
    if (!cred) {
      o.error = auth_failure_reason(cred.error());
      finish(o);
      co_await t.close();
      co_return;
    }
    auto result = co_await accept_finalize(t, acc);
    if (!result) {
      o.error = result.error().to_string();
      finish(o);
      co_await t.close();
      co_return;
    }
    o.accepted = true;
    o.capability_sets = result->capabilities.size();
    for (auto& e : result->static_channels.entries())
      if (e.channel_id) o.channel_ids.push_back(*e.channel_id);
    if (result->client_creds) o.client_user = result->client_creds->user;
    o.size = acc.desktop_size();
    if (reactivate) {
      // Deactivate All, then a new Demand Active round at another size.
      auto deact = core::encode_share_control(core::ShareControlMessage{1003, 0, core::DeactivateAllPdu{}});
      base::ByteWriter w;
      (void)write_send_data_indication(w, 1002, 1003, *deact);
      (void)co_await t.write_all(w.buffer());
      auto next = Acceptor::new_deactivation_reactivation(std::move(acc), std::move(result->static_channels),
                                                          DesktopSize{800, 600});
      if (next) {
        auto again = co_await accept_finalize(t, *next);
        o.reactivated = again.ok();
        if (!again) o.error = again.error().to_string();
      }
    }
    finish(o);
    co_await t.close();
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  base::Bytes public_key_;
  std::shared_ptr<const security::TlsServerContext> tls_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  Outcome last_;
};

class RealPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!have("Xvfb") || !have("xfreerdp")) return;
    display_ = ":" + std::to_string(90 + getpid() % 100);
    auto x = quorix::platform::system_command_runner().spawn({"Xvfb", display_, "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"});
    if (x) xvfb_ = std::move(*x);
    std::this_thread::sleep_for(700ms);
  }
  static void TearDownTestSuite() { xvfb_.reset(); }
  void SetUp() override {
    if (!xvfb_) GTEST_SKIP() << "Xvfb or xfreerdp not installed";
    char tmpl[] = "/tmp/kx-acceptor-e2e-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    token::set_token_file(std::nullopt);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  int xfreerdp(std::vector<std::string> args, std::chrono::milliseconds timeout = 20s) {
    std::vector<std::string> argv = {"env", "DISPLAY=" + display_, "xfreerdp", "/log-level:ERROR"};
    argv.insert(argv.end(), args.begin(), args.end());
    quorix::platform::CommandOptions opts;
    opts.timeout = timeout;
    auto r = quorix::platform::system_command_runner().run(argv, opts);
    return r ? r->exit_code : -2;
  }
  std::string target(const Listener& l) { return "/v:127.0.0.1:" + std::to_string(l.port()); }

  static inline std::string display_;
  static inline std::unique_ptr<quorix::platform::Child> xvfb_;
  std::filesystem::path dir_;
};

// A client that negotiates CredSSP and TLS, then sends a DER SEQUENCE that is not a TSRequest.
TEST(CredsspFailure, MalformedTsRequestIsReportedUnderItsOwnContext) {
  Listener l;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(l.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  core::ConnectionRequest cr;
  cr.cookie = "kxtest";
  cr.negotiation = core::NegotiationRequest{0, core::kProtocolSsl | core::kProtocolHybrid};
  base::ByteWriter w;
  ASSERT_TRUE(cr.encode(w).ok());
  ASSERT_EQ(::send(fd, w.buffer().data(), w.buffer().size(), 0), ssize_t(w.buffer().size()));
  std::uint8_t cc[19];  // TPKT + X.224 Connection Confirm + RDP_NEG_RSP
  ASSERT_EQ(::recv(fd, cc, sizeof cc, MSG_WAITALL), ssize_t(sizeof cc));
  security::TlsClientOptions o;
  o.verify = false;
  auto ctx = security::TlsClientContext::create(o);
  ASSERT_TRUE(ctx);
  auto tls = security::TlsFdStream::connect(fd, *ctx, 10s);
  ASSERT_TRUE(tls) << tls.error().to_string();
  const std::uint8_t not_a_request[] = {0x30, 0x03, 0x01, 0x01, 0xff};  // SEQUENCE { BOOLEAN }
  ASSERT_TRUE(tls->write_all(base::ByteView(not_a_request, sizeof not_a_request)).ok());
  ASSERT_TRUE(l.wait_outcome(10s));
  EXPECT_EQ(l.last().error, "[TsRequest] custom error");
  ::close(fd);
}

TEST_F(RealPeer, AuthOnlyWithPasswordAndTokens) {
  Listener l;
  EXPECT_EQ(xfreerdp({target(l), "/u:kxtest", "/p:correct horse", "/cert:ignore", "+auth-only"}), 0);
  ASSERT_TRUE(l.wait_outcome(10s));
  l.reset();
  EXPECT_NE(xfreerdp({target(l), "/u:kxtest", "/p:wrong", "/cert:ignore", "+auth-only"}), 0);
  ASSERT_TRUE(l.wait_outcome(10s));
  EXPECT_EQ(l.last().error, "[Credssp server error] custom error");

  auto token_path = dir_ / "velmora-token";
  token::set_token_file(token_path.string());
  const std::string t1(40, 't');
  std::ofstream(token_path) << "  " << t1 << "\n";
  std::filesystem::permissions(token_path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  l.reset();
  EXPECT_EQ(xfreerdp({target(l), "/u:kxtest", "/p:" + t1, "/cert:ignore", "+auth-only"}), 0);
  ASSERT_TRUE(l.wait_outcome(10s));

  const std::string short_token(31, 's');
  std::ofstream(token_path, std::ios::trunc) << short_token << "\n";
  l.reset();
  EXPECT_NE(xfreerdp({target(l), "/u:kxtest", "/p:" + short_token, "/cert:ignore", "+auth-only"}), 0);
  ASSERT_TRUE(l.wait_outcome(10s));

  const std::string t2(36, 'u');  // the replaced file counts at the next authentication
  std::ofstream(token_path, std::ios::trunc) << t2;
  l.reset();
  EXPECT_EQ(xfreerdp({target(l), "/u:kxtest", "/p:" + t2, "/cert:ignore", "+auth-only"}), 0);
  ASSERT_TRUE(l.wait_outcome(10s));
  l.reset();
  EXPECT_NE(xfreerdp({target(l), "/u:kxtest", "/p:" + t1, "/cert:ignore", "+auth-only"}), 0);
  ASSERT_TRUE(l.wait_outcome(10s));
}

TEST_F(RealPeer, TlsOnlyGoesThroughClientInfoCheck) {
  Listener l;
  l.security = core::kProtocolSsl;
  std::thread client([&] { xfreerdp({target(l), "/u:kxtest", "/p:correct horse", "/cert:ignore", "/sec:tls"}, 15s); });
  ASSERT_TRUE(l.wait_outcome(15s));
  auto ok = l.last();
  EXPECT_TRUE(ok.accepted) << ok.error;
  EXPECT_EQ(ok.client_user, "kxtest");
  client.join();

  l.reset();
  std::thread bad([&] { xfreerdp({target(l), "/u:kxtest", "/p:nope", "/cert:ignore", "/sec:tls"}, 15s); });
  ASSERT_TRUE(l.wait_outcome(15s));
  EXPECT_FALSE(l.last().accepted);
  EXPECT_NE(l.last().error.find("invalid credentials"), std::string::npos) << l.last().error;
  bad.join();
}

TEST_F(RealPeer, FullConnectionAndReactivation) {
  Listener l;
  l.reactivate = true;
  std::thread client([&] {
    xfreerdp({target(l), "/u:kxtest", "/p:correct horse", "/cert:ignore", "/size:1000x700", "+clipboard"}, 20s);
  });
  ASSERT_TRUE(l.wait_outcome(20s));
  auto o = l.last();
  EXPECT_TRUE(o.accepted) << o.error;
  EXPECT_GT(o.capability_sets, 5u);
  ASSERT_EQ(o.channel_ids.size(), 1u);  // cliprdr, at its place in the list xfreerdp sent
  EXPECT_GE(o.channel_ids[0], 1004);
  EXPECT_EQ(o.size, (DesktopSize{1000, 700}));
  EXPECT_TRUE(o.reactivated) << o.error;
  client.join();
}

TEST_F(RealPeer, RdesktopReachesClientInfo) {
  if (!have("rdesktop")) GTEST_SKIP() << "rdesktop not installed";
  Listener l;
  l.security = core::kProtocolSsl;
  std::thread client([&] {
    quorix::platform::CommandOptions opts;
    opts.timeout = 6s;
    opts.input = "yes\n";  // rdesktop asks whether to trust the self-signed certificate
    (void)quorix::platform::system_command_runner().run(
        {"env", "DISPLAY=" + display_, "rdesktop", "-u", "kxtest", "-p", "nope", "127.0.0.1:" + std::to_string(l.port())},
        opts);
  });
  ASSERT_TRUE(l.wait_outcome(15s));
  EXPECT_NE(l.last().error.find("invalid credentials"), std::string::npos) << l.last().error;
  client.join();
}

}  // namespace
