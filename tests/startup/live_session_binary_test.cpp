// The real kx-rdpd (simulated platform, synthetic desktop held on its first frame) with a full
// xfreerdp session: the client shows exactly that frame, stays 30 s, leaves on its own, and the
// audit file records accept, auth and disconnect; a second session ends when the server shuts down.
// Own HOME, port and X display, so it runs beside other real-peer tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "server/platform/screen_capture.hpp"
#include "tests/support/audit_file.hpp"
#include "tests/support/rdpd_process.hpp"

namespace {

namespace pr = kxtest::peer;
using namespace std::chrono_literals;

class LiveBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pr::have("Xvfb") || !pr::have("xfreerdp")) GTEST_SKIP() << "Xvfb or xfreerdp missing";
    xvfb_ = std::make_unique<pr::Xvfb>(1280, 1024);
    ASSERT_TRUE(xvfb_->ok());
    port_ = pr::free_loopback_port();
  }
  // The server offers no bitmap codec (xfreerdp would otherwise pick lossy RemoteFX), so the
  // client gets raw surface bits.
  // `moving`: the synthetic desktop changes by itself at its own rate instead.
  std::unique_ptr<pr::Process> server(bool moving = false) {
    pr::Env env{{"QUORIX_PLATFORM", "sim"}, {"QUORIX_BITMAP_CODECS", "none"}};
    if (!moving) env.emplace_back("QUORIX_SIM_FPS", "0");
    return pr::start_rdpd(home_.path(), port_, {"--audit-file", audit().string()}, env);
  }
  std::unique_ptr<pr::Process> client(const std::string& name) {
    return pr::start_xfreerdp(xvfb_->display(), home_.path(), port_, {"/size:1024x768"},
                              home_.path() / name);
  }
  std::filesystem::path audit() const { return home_.path() / "audit.json"; }
  std::filesystem::path log() const { return pr::server_log(home_.path()); }
  // The audit events of the n-th connection: "accept", "auth success", "disconnect success"...
  std::vector<std::string> connection_events(size_t n) {
    std::vector<int> ports;
    std::map<int, std::vector<std::string>> by_port;
    std::istringstream in(pr::slurp(audit()));
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      auto e = nlohmann::json::parse(line, nullptr, false);
      if (e.is_discarded()) continue;
      int port = e.value("src_port", 0);
      if (!by_port.count(port)) ports.push_back(port);
      std::string ev = e.value("event", "");
      if (ev == "auth" || ev == "disconnect") ev += " " + e.value("outcome", "");
      if (ev == "accept" || ev.rfind("auth", 0) == 0 || ev.rfind("disconnect", 0) == 0)
        by_port[port].push_back(ev);
    }
    if (n >= ports.size()) return {};
    return by_port[ports[n]];
  }
  bool wait_events(size_t n, size_t count) {
    for (int i = 0; i < 200; ++i) {
      if (connection_events(n).size() >= count) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  size_t audit_count(const std::string& event) { return pr::audit_count(audit(), event); }
  // The largest send queue of the server's established connections, in bytes.
  size_t server_send_queue() { return pr::largest_send_queue(port_); }

  pr::TempHome home_;
  std::unique_ptr<pr::Xvfb> xvfb_;
  std::uint16_t port_ = 0;
};

TEST_F(LiveBinary, ThirtySecondSessionIsAudited) {
  auto srv = server();
  ASSERT_TRUE(pr::wait_listening(home_.path(), 15s)) << pr::slurp(home_.path() / "server.out");
  auto c = client("xfreerdp1.log");
  auto w = pr::find_window(xvfb_->display(), "FreeRDP");
  ASSERT_TRUE(w) << pr::slurp(home_.path() / "xfreerdp1.log");
  // The synthetic desktop stands still on its first frame at the session size; raw surface
  // bits are lossless, so the client's window equals it pixel for pixel.
  pr::RgbImage want;
  want.width = 1024;
  want.height = 768;
  {
    std::vector<std::uint8_t> bgra(size_t(want.width) * want.height * 4);
    quorix::platform::render_sim_desktop(want.width, want.height, 0, bgra.data(),
                                         size_t(want.width) * 4);
    want.px.resize(size_t(want.width) * want.height);
    for (size_t i = 0; i < want.px.size(); ++i)
      want.px[i] =
          std::uint32_t(bgra[i * 4 + 2]) << 16 | std::uint32_t(bgra[i * 4 + 1]) << 8 | bgra[i * 4];
  }
  pr::ImageDiff diff{want.px.size(), "no image"};
  for (int i = 0; i < 100 && diff.differing; ++i) {
    if (auto got = pr::window_image(xvfb_->display(), *w)) diff = pr::compare_images(want, *got);
    if (diff.differing) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(diff.differing, 0u) << "the client does not show the synthetic desktop: " << diff.first;
  auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < 30s) {
    ASSERT_TRUE(c->running()) << pr::slurp(home_.path() / "xfreerdp1.log");
    std::this_thread::sleep_for(500ms);
  }
  c->signal(SIGINT);
  EXPECT_TRUE(c->wait(15s).has_value());
  ASSERT_TRUE(wait_events(0, 3));
  auto ev = connection_events(0);
  EXPECT_EQ(ev, (std::vector<std::string>{"accept", "auth success", "disconnect success"}));

  // The server's shutdown ends the next session.
  auto c2 = client("xfreerdp2.log");
  ASSERT_TRUE(pr::find_window(xvfb_->display(), "FreeRDP"));
  srv->signal(SIGTERM);
  EXPECT_TRUE(srv->wait(15s).has_value()) << "the server did not stop";
  EXPECT_TRUE(c2->wait(15s).has_value()) << "the client kept running after the server stopped";
  auto status = srv->wait(0ms);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  // The shutdown exits at once after its clean-up, so only accept and auth are recorded for
  // the session it ended.
  auto second = connection_events(1);
  ASSERT_GE(second.size(), 2u);
  EXPECT_EQ(second[0], "accept");
  EXPECT_EQ(second[1], "auth success");
}

// A client frozen with SIGSTOP while the desktop changes stops reading; the server's writes
// to it block. A second client that authenticates still gets the session within 15 s (the
// frozen connection is shut down on eviction), and a third login after it succeeds too.
TEST_F(LiveBinary, FrozenClientDoesNotLockLaterLoginsOut) {
  auto srv = server(/*moving=*/true);
  ASSERT_TRUE(pr::wait_listening(home_.path(), 15s)) << pr::slurp(home_.path() / "server.out");
  auto frozen = client("xfreerdp1.log");
  // Whatever happens below, the frozen client is woken and ended.
  struct Thaw {
    pr::Process& p;
    ~Thaw() {
      p.signal(SIGCONT);
      p.signal(SIGKILL);
      p.wait(5s);
    }
  } thaw{*frozen};
  ASSERT_TRUE(pr::find_window(xvfb_->display(), "FreeRDP"))
      << pr::slurp(home_.path() / "xfreerdp1.log");
  for (int i = 0; i < 200 && audit_count("fingerprint") < 1; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(audit_count("fingerprint"), 1u) << "the first session did not start";
  frozen->signal(SIGSTOP);
  // The desktop keeps changing: the server's queue to the frozen client fills and stays full.
  size_t queued = 0;
  for (int i = 0; i < 600 && queued < 512 * 1024; ++i) {
    std::this_thread::sleep_for(50ms);
    queued = server_send_queue();
  }
  std::cout << "bytes queued to the frozen client: " << queued << "\n";
  ASSERT_GE(queued, 512u * 1024) << "the writes to the frozen client never backed up";
  std::this_thread::sleep_for(1s);  // the session is now blocked in a write

  auto t0 = std::chrono::steady_clock::now();
  auto second = client("xfreerdp2.log");
  bool started = false;
  while (!started && std::chrono::steady_clock::now() - t0 < 20s) {
    started = audit_count("fingerprint") >= 2;
    if (!started) std::this_thread::sleep_for(50ms);
  }
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::cout << "second client's session after " << took << " s\n";
  ASSERT_TRUE(started) << "the second client never got its session\n"
                       << pr::slurp(home_.path() / "xfreerdp2.log");
  EXPECT_LT(took, 15.0);
  EXPECT_TRUE(second->running()) << pr::slurp(home_.path() / "xfreerdp2.log");
  // The frozen session ended because its connection was shut down, not left behind.
  EXPECT_EQ(pr::slurp(log()).find("did not end after its connection was shut down"),
            std::string::npos);

  // The evicted peer's address may not bounce straight back: the third login comes after
  // that rule's quiet time.
  std::this_thread::sleep_for(6s);
  auto third = std::make_unique<pr::Process>(
      std::vector<std::string>{"xfreerdp", "/log-level:WARN",
                               "/v:127.0.0.1:" + std::to_string(port_), "/u:kxuser",
                               "/p:kx-Secret-9271", "/cert:ignore", "+auth-only"},
      std::vector<std::pair<std::string, std::string>>{{"DISPLAY", xvfb_->display()},
                                                       {"HOME", home_.path().string()}},
      home_.path() / "xfreerdp3.log");
  auto status = third->wait(30s);
  ASSERT_TRUE(status.has_value()) << "the third login hung";
  EXPECT_EQ(*status, 0) << pr::slurp(home_.path() / "xfreerdp3.log");
  srv->signal(SIGTERM);
  EXPECT_TRUE(srv->wait(15s).has_value());
}

}  // namespace
