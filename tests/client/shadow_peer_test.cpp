// kx-rdp against a real RDP server, freerdp-shadow-cli with network-level authentication on an
// Xvfb display: the connection reports the server's desktop size; key commands type into an
// xterm running `cat > FILE` (the file holds exactly the text); mouse commands click and scroll
// in a window of an X client that records its button events; "quit" ends with status 0; a
// killed server and a wrong password end the session as the client's protocol says.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "tests/client/avc_pictures.hpp"
#include "tests/client/frame_compositor.hpp"
#include "tests/client/library_out_of_reach.hpp"
#include "tests/client/peer_harness.hpp"
#include "tests/client/x11_picture.hpp"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef None
#undef Bool
#undef Status

namespace kx_rdp_test {
namespace {

using namespace std::chrono_literals;
const std::string kClient = KX_RDP_BINARY;
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "Sh4dow-pw!";

// An X client with one window that records the buttons pressed in it (4 and 5 are the wheel).
class ButtonRecorder {
 public:
  ButtonRecorder(const std::string& display, int x, int y, int w, int h) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = ButtonPressMask | ExposureMask;
    a.background_pixel = WhitePixel(dpy_, DefaultScreen(dpy_));
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, static_cast<unsigned>(w),
                         static_cast<unsigned>(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                         CWOverrideRedirect | CWEventMask | CWBackPixel, &a);
    XMapRaised(dpy_, win_);
    XSync(dpy_, False);
    thread_ = std::thread([this] { loop(); });
  }
  ~ButtonRecorder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  std::vector<unsigned> buttons() {
    std::lock_guard l(mu_);
    return buttons_;
  }
  bool wait_for(size_t n, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (buttons().size() >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  void loop() {
    pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
    while (!stop_) {
      while (XPending(dpy_)) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.type == ButtonPress) {
          std::lock_guard l(mu_);
          buttons_.push_back(e.xbutton.button);
        }
      }
      poll(&p, 1, 50);
    }
  }
  Display* dpy_ = nullptr;
  Window win_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<unsigned> buttons_;
};

class ShadowPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!on_path("freerdp-shadow-cli") || !on_path("Xvfb") || !on_path("winpr-hash"))
      GTEST_SKIP() << "freerdp-shadow-cli, Xvfb or winpr-hash is not installed";
    xvfb_ = std::make_unique<Xvfb>("1024x768x24");
    ASSERT_FALSE(xvfb_->name().empty()) << "Xvfb did not start";
    sam_ = home_.path + "/sam";
    std::string cmd =
        std::string("winpr-hash -u ") + kUser + " -p '" + kPassword + "' -f sam > " + sam_;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    start_server();
  }
  void start_server() {
    // The server now and then fails to come up right after another instance ended: retry on
    // another port.
    for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
      int port = free_port();
      server_ = std::make_unique<Process>(
          std::vector<std::string>{"freerdp-shadow-cli", "/port:" + std::to_string(port),
                                   "/bind-address:127.0.0.1", "/sec:nla", "+auth",
                                   "/sam-file:" + sam_},
          std::map<std::string, std::string>{{"DISPLAY", xvfb_->name()}, {"HOME", home_.path}},
          home_.path + "/shadow.log");
      for (int i = 0; i < 100; ++i) {
        if (std::system(
                ("bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + "' 2>/dev/null")
                    .c_str()) == 0) {
          port_ = port;
          break;
        }
        std::this_thread::sleep_for(50ms);
      }
      if (port_ == 0)
        tries_ += "port " + std::to_string(port) + ": " + read_file(home_.path + "/shadow.log");
    }
    ASSERT_GT(port_, 0) << "freerdp-shadow-cli did not listen\n" << tries_;
  }
  std::string tries_;  // the server's log of each failed attempt
  std::map<std::string, std::string> env() const { return {{"HOME", home_.path}}; }
  std::string line(const std::string& password = kPassword) const {
    return connect_line(port_, kUser, password);
  }
  static std::string key(int scancode, bool down) {
    return R"({"cmd":"key","scancode":)" + std::to_string(scancode) + R"(,"down":)" +
           (down ? "true" : "false") + "}";
  }
  static std::string mouse(int x, int y, int buttons, int wheel = 0) {
    return R"({"cmd":"mouse","x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(y) +
           R"(,"buttons":)" + std::to_string(buttons) + R"(,"wheel":)" + std::to_string(wheel) +
           "}";
  }

  TempDir home_;
  std::unique_ptr<Xvfb> xvfb_;
  std::string sam_;
  std::unique_ptr<Process> server_;
  int port_ = 0;
};

TEST_F(ShadowPeer, ConnectsTypesClicksScrollsAndQuits) {
  const std::string file = home_.path + "/typed.txt";
  Process xterm({"xterm", "-geometry", "80x10+0+0", "-e", "sh", "-c", "cat > " + file},
                {{"DISPLAY", xvfb_->name()}, {"HOME", home_.path}});
  ButtonRecorder recorder(xvfb_->name(), 300, 400, 300, 200);
  ASSERT_TRUE(recorder.ok());
  // xterm has opened its file once it runs cat.
  for (int i = 0; i < 200 && !std::filesystem::exists(file); ++i) std::this_thread::sleep_for(25ms);

  Client c(kClient, env());
  c.send(line());
  auto connected = c.wait_event("\"connected\"", 20s);
  ASSERT_TRUE(connected) << "no connected event";
  EXPECT_EQ(*connected, R"({"event":"connected","width":1024,"height":768})");

  // The pointer over the xterm gives it the keyboard (no window manager: focus follows the
  // pointer). "kx test 42", Enter, then Ctrl+D ends cat.
  c.send(mouse(100, 40, 0));
  const int text[] = {0x25, 0x2D, 0x39, 0x14, 0x12, 0x1F, 0x14, 0x39, 0x05, 0x03, 0x1C};
  for (int sc : text) {
    c.send(key(sc, true));
    c.send(key(sc, false));
  }
  c.send(key(0x1D, true));
  c.send(key(0x20, true));
  c.send(key(0x20, false));
  c.send(key(0x1D, false));

  // Left click, right click, wheel up and down in the recorder's window.
  c.send(mouse(400, 500, 0));
  c.send(mouse(400, 500, 1));
  c.send(mouse(400, 500, 0));
  c.send(mouse(400, 500, 2));
  c.send(mouse(400, 500, 0));
  c.send(mouse(400, 500, 0, 120));
  c.send(mouse(400, 500, 0, -120));
  EXPECT_TRUE(recorder.wait_for(4, 10s));

  std::string typed;
  for (int i = 0; i < 200; ++i) {
    typed = read_file(file);
    if (typed.size() >= 11) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(typed, "kx test 42\n");
  auto b = recorder.buttons();
  EXPECT_EQ(b, (std::vector<unsigned>{1, 3, 4, 5}));

  c.send(R"({"cmd":"quit"})");
  EXPECT_TRUE(c.wait_event(R"({"event":"disconnected","reason":"quit"})", 10s));
  EXPECT_EQ(c.wait_exit(10s), 0);
}

// The "frame" events, acknowledged one by one, composite into the server's screen; with
// "webp" the same in WebP. Pointer shapes, when the server sends them, decode as PNG.
TEST_F(ShadowPeer, FramesCompositeIntoTheServersScreen) {
  Picture picture(xvfb_->name());
  ASSERT_TRUE(picture.ok());
  const Rgba expected = picture.grab();
  ASSERT_EQ(expected.width, 1024);
  for (bool webp : {false, true}) {
    SCOPED_TRACE(webp ? "webp" : "png");
    Client c(kClient, env());
    std::string l = line();
    if (webp) l.insert(l.size() - 1, R"(,"webp":true)");
    c.send(l);
    ASSERT_TRUE(c.wait_event("\"connected\"", 20s));
    Rgba screen{1024, 768, std::vector<std::uint8_t>(1024 * 768 * 4, 0)};
    int frames = 0, shapes = 0;
    double best = 0;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      auto ev = c.next_event(1500ms);
      if (!ev) {
        // Quiet: the picture should be complete now.
        best = psnr(screen, expected);
        if (frames > 0 && best >= 35) break;
        continue;
      }
      if (ev->find("\"event\":\"frame\"") != std::string::npos) {
        ++frames;
        ASSERT_TRUE(apply_frame(*ev, screen)) << ev->substr(0, 200);
        EXPECT_NE(ev->find(webp ? "\"fmt\":\"webp\"" : "\"fmt\":\"png\""), std::string::npos);
        c.send(R"({"cmd":"ack"})");
      } else if (ev->find("\"kind\":\"shape\"") != std::string::npos) {
        auto j = nlohmann::json::parse(*ev);
        auto file = base::base64_decode(j.at("png").get<std::string>());
        ASSERT_TRUE(file);
        EXPECT_TRUE(decode_image(*file, false)) << "pointer PNG does not decode";
        ++shapes;
      }
    }
    EXPECT_GT(frames, 0);
    EXPECT_GE(best, 35.0) << frames << " frames";
    std::printf("[ %s ] %d frames, %d pointer shapes, PSNR %.2f dB\n", webp ? "webp" : "png",
                frames, shapes, best);
    c.send(R"({"cmd":"quit"})");
    EXPECT_EQ(c.wait_exit(10s), 0);
  }
}

// With "h264" the server's graphics pipeline sends AVC420: the "h264" events, acknowledged one
// by one, decode in order to the server's screen; the first is a key frame and "codec" matches
// its sequence parameter set.
TEST_F(ShadowPeer, H264UnitsDecodeToTheServersScreen) {
  Picture picture(xvfb_->name());
  ASSERT_TRUE(picture.ok());
  Client c(kClient, env());
  std::string l = line();
  l.insert(l.size() - 1, R"(,"h264":true)");
  c.send(l);
  ASSERT_TRUE(c.wait_event("\"connected\"", 20s));
  AvcPictures dec;
  ASSERT_TRUE(dec.ok());
  int units = 0, frames = 0;
  double best = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + 30s;
  int marks = 0;
  while (std::chrono::steady_clock::now() < end) {
    auto ev = c.next_event(1500ms);
    if (!ev) {
      // The server sends the pipeline only what changes after the channel is up: change a
      // corner while no unit came.
      if (units == 0 && std::chrono::steady_clock::now() - start > 3s)
        picture.mark(0x00FF00u + static_cast<unsigned long>(++marks) * 0x10u);
      if (dec.pictures > 0) {
        const Rgba expected = picture.grab();
        // The server converts with BT.709 at full range (measured here: 40.8 dB against
        // 27.3 dB for limited range and 31.9 dB for BT.601 at full range).
        Rgba got = dec.rgba(true, true);
        if (got.width == expected.width && got.height == expected.height)
          best = std::max(best, psnr(got, expected));
        if (best >= 35) break;
      }
      continue;
    }
    if (ev->find("\"event\":\"frame\"") != std::string::npos) ++frames;
    if (ev->find("\"event\":\"h264\"") == std::string::npos) continue;
    auto j = nlohmann::json::parse(*ev);
    auto data = base::base64_decode(j.at("data").get<std::string>());
    ASSERT_TRUE(data);
    if (units == 0) {
      EXPECT_TRUE(j.at("key").get<bool>()) << "the first unit is a key frame";
      // The SPS follows the first start code: profile, constraints, level.
      const auto& u = *data;
      ASSERT_GT(u.size(), 8u);
      ASSERT_EQ(u[4] & 0x1F, 7);
      char want[32];
      std::snprintf(want, sizeof want, "avc1.%02X%02X%02X", u[5], u[6], u[7]);
      EXPECT_EQ(j.at("codec").get<std::string>(), want);
    }
    ++units;
    EXPECT_TRUE(dec.feed(*data)) << "unit " << units << " gives its picture at once";
    c.send(R"({"cmd":"h264ack"})");
  }
  EXPECT_GT(units, 0);
  EXPECT_GE(best, 35.0) << units << " units";
  std::printf("[ h264 ] %d units, %d frame events, PSNR %.2f dB\n", units, frames, best);
  c.send(R"({"cmd":"quit"})");
  EXPECT_EQ(c.wait_exit(10s), 0);
}

// A parent that never sends "ack" while the screen keeps changing: two frames, then nothing
// until the last is 3 s old; no three frames within 3 s.
TEST_F(ShadowPeer, WithoutAckAtMostTwoFramesPerThreeSeconds) {
  Picture picture(xvfb_->name());
  ASSERT_TRUE(picture.ok());
  Client c(kClient, env());
  c.send(line());
  ASSERT_TRUE(c.wait_event("\"connected\"", 20s));
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    Picture p2(xvfb_->name());
    int i = 0;
    while (!stop) {
      p2.stripe(i++);
      std::this_thread::sleep_for(50ms);
    }
  });
  std::vector<std::chrono::steady_clock::time_point> at;
  const auto end = std::chrono::steady_clock::now() + 8s;
  while (std::chrono::steady_clock::now() < end) {
    auto ev = c.next_event(200ms);
    if (ev && ev->find("\"event\":\"frame\"") != std::string::npos)
      at.push_back(std::chrono::steady_clock::now());
  }
  stop = true;
  changer.join();
  // The forced flush counts the missing acknowledgements as lost: the count starts again, so
  // each 3 s period lets at most two frames through, never a third within 2.9 s.
  ASSERT_GE(at.size(), 3u);
  EXPECT_LE(at.size(), 6u);
  for (size_t i = 2; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 2], 2900ms) << "frame " << i;
  // An "ack" lets the next frame through at once.
  c.send(R"({"cmd":"ack"})");
  c.send(R"({"cmd":"ack"})");
  picture.stripe(99);
  EXPECT_TRUE(c.wait_event("\"event\":\"frame\"", 2s));
  c.send(R"({"cmd":"quit"})");
  EXPECT_EQ(c.wait_exit(10s), 0);
}

TEST_F(ShadowPeer, KilledServerEndsTheSessionWithTheReadFailure) {
  Client c(kClient, env());
  c.send(line());
  ASSERT_TRUE(c.wait_event("\"connected\"", 20s));
  server_->kill_now();
  auto ev = c.wait_event("\"disconnected\"", 10s);
  ASSERT_TRUE(ev) << "no disconnected event";
  EXPECT_EQ(ev->rfind(R"({"event":"disconnected","reason":"服务端断开: )", 0), 0u) << *ev;
  EXPECT_EQ(c.wait_exit(10s), 0);
}

// Without a usable decoding library the client cannot show this server's bitmaps, nor its
// graphics pipeline: one "error" event, status 1, instead of a session that shows nothing.
TEST_F(ShadowPeer, WithoutItsDecodingLibraryTheClientEndsWithOneError) {
  std::string note;
  for (const auto& way : library_out_of_reach(kClient, KX_FREERDP2_STUB_DIR, note))
    for (bool h264 : {false, true}) {
      SCOPED_TRACE(h264 ? "h264" : "bitmaps");
      std::string l = line();
      if (h264) l.insert(l.size() - 1, R"(,"h264":true)");
      expect_library_error(way, l, env());
    }
  if (!note.empty()) std::printf("[ left out ] %s\n", note.c_str());
}

TEST_F(ShadowPeer, WrongPasswordIsTheAuthenticationError) {
  Client c(kClient, env());
  c.send(line("not-the-password"));
  auto ev = c.wait_event("\"error\"", 20s);
  ASSERT_TRUE(ev) << "no error event";
  EXPECT_EQ(
      ev->rfind(
          R"({"event":"error","stage":"session","message":"登录或能力协商失败（CredSSP / 账号 / 权限）: )",
          0),
      0u)
      << *ev;
  EXPECT_EQ(ev->find("not-the-password"), std::string::npos);
  for (const auto& e : c.seen()) EXPECT_EQ(e.find("\"connected\""), std::string::npos);
  EXPECT_EQ(c.wait_exit(10s), 1);
}

}  // namespace
}  // namespace kx_rdp_test

namespace kx_rdp_test {
namespace {

// The sound channel against a real server: freerdp-shadow-cli offers its formats, the client
// finds 16-bit stereo PCM at 44,100 Hz among them and answers; the session goes on and ends
// normally. (This server does not run the clipboard channel: it never sends Monitor Ready, so
// the clipboard is tested against a scripted server.)
TEST_F(ShadowPeer, SoundFormatsAgreeOnPcm) {
  auto e = env();
  e["KX_RDP_LOG"] = "kx_rdp::sound=debug";
  e["KX_RDP_LOG_FILE"] = home_.path + "/client.log";
  Client c(kClient, e);
  c.send(line());
  ASSERT_TRUE(c.wait_event("\"connected\"", 20s));
  std::string log;
  for (int i = 0; i < 200 && log.find("sound formats exchanged") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    log = read_file(home_.path + "/client.log");
  }
  auto at = log.find("sound formats exchanged");
  ASSERT_NE(at, std::string::npos) << "the server sent no sound formats";
  EXPECT_NE(log.find("pcm=true", at), std::string::npos) << log.substr(at, 120);
  c.send(R"({"cmd":"quit"})");
  EXPECT_TRUE(c.wait_event(R"({"event":"disconnected","reason":"quit"})", 10s));
  EXPECT_EQ(c.wait_exit(10s), 0);
  for (const auto& ev : c.seen()) EXPECT_EQ(ev.find("\"error\""), std::string::npos) << ev;
}

}  // namespace
}  // namespace kx_rdp_test
