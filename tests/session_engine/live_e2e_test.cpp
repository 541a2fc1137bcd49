// The live session against xfreerdp under Xvfb (a full session, not +auth-only): it stays
// connected for 30 s showing the test desktop, keys and mouse input typed with xdotool reach
// the input handler in order, the client leaves cleanly on its own and on the server's
// shutdown, and a window resize through Display Control runs a deactivation-reactivation.
// Each test owns its HOME, port and X display.
#include <X11/Xatom.h>

#include "server/src/tls_material.hpp"
#include "tests/session_engine/support.hpp"
#include "tests/support/real_peer.hpp"

namespace {

using namespace kxtest;
namespace pr = kxtest::peer;

struct Live {
  std::shared_ptr<RecordingHandler::Log> calls = std::make_shared<RecordingHandler::Log>();
  std::shared_ptr<RecordingInput::Log> input = std::make_shared<RecordingInput::Log>();
  std::shared_ptr<FixedDisplay::Control> display = std::make_shared<FixedDisplay::Control>();
  std::unique_ptr<ServerHarness> harness;
};

std::unique_ptr<Live> live_server() {
  auto live = std::make_unique<Live>();
  auto cert = quorix::generate_self_signed_cert();
  if (!cert) return nullptr;
  std::vector<base::Bytes> chain{cert->cert_der};
  auto tls = security::TlsServerContext::create(chain, cert->key_der);
  auto key = security::subject_public_key(cert->cert_der);
  if (!tls || !key) return nullptr;
  auto server = tessel::RdpServerBuilder::create()
                    .with_addr(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
                    .with_hybrid(*tls, *key)
                    .with_input_handler(std::make_unique<RecordingInput>(nullptr, live->input))
                    .with_display_handler(std::make_unique<FixedDisplay>(
                        tessel::DesktopSize{1024, 768}, live->display))
                    .with_connection_handler(std::make_unique<RecordingHandler>(live->calls))
                    .build();
  server->set_credentials(
      tessel::Credentials{"kxtest", security::Secret("correct horse"), std::nullopt});
  live->harness = std::make_unique<ServerHarness>(std::move(server));
  live->harness->start();
  return live;
}

// Asks a window to close the way a window manager does (WM_DELETE_WINDOW).
void close_window(const std::string& display, const std::string& window) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = std::stoul(window);
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, ev.xclient.window, False, NoEventMask, &ev);
  XFlush(d);
  XCloseDisplay(d);
}

// True when `want` appears in `got` in this order (other events may come between).
bool in_order(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  size_t i = 0;
  for (const auto& g : got)
    if (i < want.size() && g == want[i]) ++i;
  return i == want.size();
}

class LiveSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pr::have("Xvfb") || !pr::have("xfreerdp") || !pr::have("xdotool"))
      GTEST_SKIP() << "Xvfb, xfreerdp or xdotool missing";
    xvfb_ = std::make_unique<pr::Xvfb>(1280, 1024);
    ASSERT_TRUE(xvfb_->ok());
    live_ = live_server();
    ASSERT_TRUE(live_);
    port_ = live_->harness->port();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    client_.reset();
    live_.reset();
    xvfb_.reset();
  }
  void start_client(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {
        "xfreerdp",        "/log-level:WARN",  "/v:127.0.0.1:" + std::to_string(port_),
        "/u:kxtest",       "/p:correct horse", "/cert:ignore",
        "-auto-reconnect", "/size:1024x768"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    client_ =
        std::make_unique<pr::Process>(argv,
                                      std::vector<std::pair<std::string, std::string>>{
                                          {"DISPLAY", xvfb_->display()}, {"HOME", home_.path()}},
                                      home_.path() / "xfreerdp.log");
  }
  std::string window() {
    auto w = pr::find_window(xvfb_->display(), "FreeRDP");
    return w ? *w : std::string();
  }
  // The grey of the test desktop at a point of the client's window.
  bool shows_desktop(const std::string& w, int x, int y) {
    for (int i = 0; i < 100; ++i) {
      auto px = pr::window_pixel(xvfb_->display(), w, x, y);
      if (px && (*px)[0] == 0x80 && (*px)[1] == 0x80 && (*px)[2] == 0x80) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::string client_log() { return pr::slurp(home_.path() / "xfreerdp.log"); }

  CaptureSink sink_;
  pr::TempHome home_;
  std::unique_ptr<pr::Xvfb> xvfb_;
  std::unique_ptr<Live> live_;
  std::unique_ptr<pr::Process> client_;
  std::uint16_t port_ = 0;
};

TEST_F(LiveSession, StaysThirtySecondsTakesInputInOrderAndLeavesOnItsOwn) {
  auto t0 = std::chrono::steady_clock::now();
  start_client();
  ASSERT_TRUE(sink_.wait_for("Starting client loop", 20s)) << client_log();
  auto w = window();
  ASSERT_FALSE(w.empty()) << client_log();
  EXPECT_TRUE(shows_desktop(w, 512, 384)) << "the client does not show the server's desktop";
  EXPECT_TRUE(shows_desktop(w, 1023, 767));

  const auto& d = xvfb_->display();
  ASSERT_TRUE(pr::xdotool(d, "windowfocus --sync " + w));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(pr::xdotool(d, "key a b"));
  ASSERT_TRUE(pr::xdotool(d, "mousemove --sync --window " + w + " 100 200"));
  ASSERT_TRUE(pr::xdotool(d, "click 1"));
  ASSERT_TRUE(pr::xdotool(d, "mousemove --sync --window " + w + " 300 250"));
  ASSERT_TRUE(pr::xdotool(d, "click 3"));
  ASSERT_TRUE(pr::xdotool(d, "click 2"));
  ASSERT_TRUE(pr::xdotool(d, "click 4"));
  ASSERT_TRUE(pr::xdotool(d, "click 5"));
  ASSERT_TRUE(pr::xdotool(d, "key Right"));
  const std::vector<std::string> want = {
      "key 0x1e down", "key 0x1e up", "key 0x30 down",     "key 0x30 up",
      "move 100,200",  "left down",   "left up",           "move 300,250",
      "right down",    "right up",    "middle down",       "middle up",
      "wheel 120",     "wheel -120",  "key 0x4d ext down", "key 0x4d ext up"};
  EXPECT_TRUE(live_->input->wait_for("key 0x4d ext up", 10s));
  auto got = live_->input->snapshot();
  EXPECT_TRUE(in_order(got, want)) << ::testing::PrintToString(got);

  // Connected for 30 s in all.
  while (std::chrono::steady_clock::now() - t0 < 30s) {
    ASSERT_TRUE(client_->running()) << client_log();
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(shows_desktop(w, 10, 10));
  close_window(d, w);
  auto st = client_->wait(15s);
  EXPECT_TRUE(st.has_value()) << "xfreerdp did not leave";
  EXPECT_TRUE(sink_.wait_for("End of client loop: Ok(Disconnect)", 5s)) << [&] {
    auto l = sink_.lines();
    std::string out;
    for (size_t i = l.size() > 15 ? l.size() - 15 : 0; i < l.size(); ++i) out += l[i] + "\n";
    return out;
  }();
  EXPECT_TRUE(live_->calls->wait_prefix("disconnect", 5s));
  auto calls = live_->calls->snapshot();
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(calls.back().find(" ok"), std::string::npos) << calls.back();
}

TEST_F(LiveSession, ServerShutdownEndsTheClient) {
  start_client();
  ASSERT_TRUE(sink_.wait_for("Starting client loop", 20s)) << client_log();
  live_->harness->server().event_sender().send(tessel::event::Quit{"test shutdown"});
  EXPECT_TRUE(sink_.wait_for("Got quit event: test shutdown", 5s));
  EXPECT_TRUE(client_->wait(15s).has_value()) << "xfreerdp kept running after the server shut down";
  EXPECT_TRUE(live_->calls->wait_prefix("disconnect", 5s));
  auto calls = live_->calls->snapshot();
  EXPECT_NE(calls.back().find(" ok"), std::string::npos) << calls.back();
}

TEST_F(LiveSession, WindowResizeRunsDeactivationReactivation) {
  start_client({"/dynamic-resolution"});
  ASSERT_TRUE(sink_.wait_for("Starting client loop", 20s)) << client_log();
  auto w = window();
  ASSERT_FALSE(w.empty());
  EXPECT_TRUE(shows_desktop(w, 512, 384));
  // The client opens Display Control once the dynamic channels are up; resize until it asks.
  bool asked = false;
  for (int i = 0; i < 40 && !asked; ++i) {
    pr::xdotool(xvfb_->display(),
                "windowsize " + w + " " + std::to_string(800 + (i % 2) * 2) + " 600");
    std::this_thread::sleep_for(500ms);
    std::lock_guard l(live_->display->mutex);
    asked = !live_->display->layouts.empty();
  }
  ASSERT_TRUE(asked) << "no monitor layout arrived\n" << client_log();
  EXPECT_TRUE(sink_.wait_for("Display resize", 10s));
  EXPECT_TRUE(sink_.wait_for("End of client loop: Ok(DeactivationReactivation", 5s));
  ASSERT_TRUE(sink_.wait_for("Starting client loop", 20s, 2)) << client_log();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(client_->running()) << client_log();
  auto size = pr::window_size(xvfb_->display(), w);
  ASSERT_TRUE(size);
  EXPECT_TRUE(shows_desktop(w, size->first - 1, size->second - 1)) << "no picture after the resize";
  {
    std::lock_guard l(live_->display->mutex);
    EXPECT_GE(live_->display->streams, 2);
  }
  for (const auto& c : live_->calls->snapshot()) EXPECT_NE(c.rfind("disconnect", 0), 0u) << c;
}

}  // namespace
