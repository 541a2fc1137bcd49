// The picture as a real client shows it: the real kx-rdpd captures one Xvfb (QUORIX_PLATFORM=x11;
// known content: a pattern on the root window and an xterm with text) and xfreerdp runs on a
// second Xvfb. Its window is grabbed and compared with the server's display: pixel for pixel
// with raw surface bits, and the copy follows changes within 1 s; the client's cursor follows
// the server's; a /size request gets that session size; RemoteFX and NSCodec are measured in
// PSNR. Own HOME, port and X displays, so it runs beside other real-peer tests.
#include <gtest/gtest.h>

#include "server/platform/screen_capture.hpp"
// Xlib after gtest: Xlib defines None.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "tests/support/real_peer.hpp"

namespace {

namespace pr = kxtest::peer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double psnr(const pr::RgbImage& want, const pr::RgbImage& got) {
  if (got.width < want.width || got.height < want.height) return 0;
  double se = 0;
  for (int y = 0; y < want.height; ++y)
    for (int x = 0; x < want.width; ++x) {
      auto a = want.at(x, y), b = got.at(x, y);
      for (int s = 0; s < 24; s += 8) {
        double d = double((a >> s) & 0xFF) - double((b >> s) & 0xFF);
        se += d * d;
      }
    }
  double mse = se / (double(want.width) * want.height * 3);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

struct PointerShape {
  int width = 0, height = 0, hot_x = 0, hot_y = 0;
  unsigned long serial = 0;
  std::vector<unsigned long> pixels;
};

std::optional<PointerShape> cursor_of(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return std::nullopt;
  std::optional<PointerShape> out;
  if (XFixesCursorImage* c = XFixesGetCursorImage(d)) {
    PointerShape s{c->width, c->height, c->xhot, c->yhot, c->cursor_serial, {}};
    // XFixes hands 32-bit pixels in longs.
    for (size_t i = 0; i < size_t(c->width) * c->height; ++i)
      s.pixels.push_back(c->pixels[i] & 0xFFFFFFFFul);
    out = std::move(s);
    XFree(c);
  }
  XCloseDisplay(d);
  return out;
}

class PictureX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"Xvfb", "xfreerdp", "xterm", "xdotool", "xsetroot"})
      if (!pr::have(p)) GTEST_SKIP() << p << " missing";
    port_ = pr::free_loopback_port();
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
    xterm_.reset();
    if (root_conn_) XCloseDisplay(root_conn_);
  }

  // The server's desktop: an Xvfb of the given size, a pattern on its root window (kept as
  // the root's background, so it stays) and an xterm with some text.
  void desktop(int width, int height) {
    server_x_ = std::make_unique<pr::Xvfb>(width, height);
    ASSERT_TRUE(server_x_->ok());
    root_conn_ = XOpenDisplay(server_x_->display().c_str());
    ASSERT_TRUE(root_conn_);
    Window root = DefaultRootWindow(root_conn_);
    int depth = DefaultDepth(root_conn_, 0);
    Pixmap pm = XCreatePixmap(root_conn_, root, width, height, depth);
    XImage* img = XCreateImage(root_conn_, DefaultVisual(root_conn_, 0), depth, ZPixmap, 0, nullptr,
                               width, height, 32, 0);
    img->data = static_cast<char*>(std::malloc(size_t(img->bytes_per_line) * height));
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        unsigned r = (x * 255) / width, g = (y * 255) / height,
                 b = ((x / 16 + y / 16) % 2) ? 0xE0 : 0x20;
        XPutPixel(img, x, y, (r << 16) | (g << 8) | b);
      }
    GC gc = XCreateGC(root_conn_, pm, 0, nullptr);
    XPutImage(root_conn_, pm, gc, img, 0, 0, 0, 0, width, height);
    XSetWindowBackgroundPixmap(root_conn_, root, pm);
    XClearWindow(root_conn_, root);
    XFreeGC(root_conn_, gc);
    XDestroyImage(img);
    XFreePixmap(root_conn_, pm);
    XSync(root_conn_, False);
    xterm_ = std::make_unique<pr::Process>(
        std::vector<std::string>{"xterm", "-geometry", "50x12+120+90", "-title", "kxterm", "-bg",
                                 "white", "-fg", "black", "+bc", "-e", "sh", "-c",
                                 "echo the quick brown fox jumps over the lazy dog; cat"},
        std::vector<std::pair<std::string, std::string>>{{"DISPLAY", server_x_->display()}},
        home_.path() / "xterm.out");
    ASSERT_TRUE(pr::find_window(server_x_->display(), "kxterm"));
    std::this_thread::sleep_for(300ms);  // the xterm has drawn its text
  }

  // `codecs`: the server's QUORIX_BITMAP_CODECS; `platform` "x11" captures the server's Xvfb,
  // "sim" serves the synthetic desktop held on its first frame. xfreerdp 2 always announces NSCodec
  // (and RemoteFX unless its network type is modem), so a server offering neither is how it gets
  // raw surface bits.
  void start_server(std::vector<std::string> extra = {}, std::string codecs = "none",
                    std::string platform = "x11") {
    auto home = home_.path().string();
    std::vector<std::string> argv{
        KX_RDPD_PATH, "--skip-auth", "--password", "kx-Secret-9271",
        "--username", "kxuser",      "--bind",     "127.0.0.1:" + std::to_string(port_)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server_ = std::make_unique<pr::Process>(
        argv,
        std::vector<std::pair<std::string, std::string>>{{"HOME", home},
                                                         {"QUORIX_PLATFORM", platform},
                                                         {"QUORIX_SIM_FPS", "0"},
                                                         {"DISPLAY", server_x_->display()},
                                                         {"QUORIX_BITMAP_CODECS", codecs},
                                                         {"TMPDIR", home}},
        home_.path() / "server.out");
    auto end = Clock::now() + 15s;
    while (Clock::now() < end &&
           pr::slurp(home_.path() / "Library" / "Logs" / "quorix.log").find("quorix listening") ==
               std::string::npos)
      std::this_thread::sleep_for(50ms);
  }

  // xfreerdp on a display of its own; the window it opened.
  std::optional<std::string> start_client(const std::vector<std::string>& options) {
    client_x_ = std::make_unique<pr::Xvfb>(1920, 1200);
    if (!client_x_->ok()) return std::nullopt;
    std::vector<std::string> argv{
        "xfreerdp",       "/log-level:WARN",   "/v:127.0.0.1:" + std::to_string(port_),
        "/u:kxuser",      "/p:kx-Secret-9271", "/cert:ignore",
        "-auto-reconnect"};
    argv.insert(argv.end(), options.begin(), options.end());
    client_ = std::make_unique<pr::Process>(
        argv,
        std::vector<std::pair<std::string, std::string>>{{"DISPLAY", client_x_->display()},
                                                         {"HOME", home_.path().string()}},
        home_.path() / "xfreerdp.log");
    return pr::find_window(client_x_->display(), "FreeRDP");
  }

  pr::RgbImage server_picture(int width, int height) {
    auto img = pr::window_image(server_x_->display(), "");
    EXPECT_TRUE(img);
    if (!img) return {};
    if (img->width == width && img->height == height) return *img;
    pr::RgbImage part;
    part.width = width;
    part.height = height;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) part.px.push_back(img->at(x, y));
    return part;
  }

  // Waits (up to `limit`) until the client's window equals the server's current picture;
  // returns the time it took, or nullopt with the last difference in `diff`.
  std::optional<std::chrono::milliseconds> until_equal(const std::string& window, int width,
                                                       int height, std::chrono::milliseconds limit,
                                                       pr::ImageDiff& diff) {
    auto t0 = Clock::now();
    while (Clock::now() - t0 < limit) {
      auto want = server_picture(width, height);
      if (auto got = pr::window_image(client_x_->display(), window)) {
        diff = pr::compare_images(want, *got);
        if (diff.differing == 0)
          return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // PSNR of the client's window against the server's picture, once it has settled.
  double settled_psnr(const std::string& window, int width, int height) {
    double best = 0;
    auto end = Clock::now() + 10s;
    while (Clock::now() < end) {
      auto want = server_picture(width, height);
      if (auto got = pr::window_image(client_x_->display(), window)) {
        double p = psnr(want, *got);
        if (p > best) best = p;
        if (best >= 45) break;
      }
      std::this_thread::sleep_for(200ms);
    }
    return best;
  }

  std::string logs() {
    return "server:\n" + pr::slurp(home_.path() / "server.out") + "\nclient:\n" +
           pr::slurp(home_.path() / "xfreerdp.log");
  }

  pr::TempHome home_;
  std::unique_ptr<pr::Xvfb> server_x_;
  std::unique_ptr<pr::Xvfb> client_x_;
  std::unique_ptr<pr::Process> xterm_;
  std::unique_ptr<pr::Process> server_;
  std::unique_ptr<pr::Process> client_;
  Display* root_conn_ = nullptr;
  std::uint16_t port_ = 0;
};

TEST_F(PictureX11, RawSurfaceBitsArePixelExactAndFollowChanges) {
  desktop(1024, 768);
  start_server();
  auto w = start_client({"/size:1024x768"});
  ASSERT_TRUE(w) << logs();
  pr::ImageDiff diff;
  auto first = until_equal(*w, 1024, 768, 15s, diff);
  ASSERT_TRUE(first) << "first picture differs: " << diff.differing << " pixels, " << diff.first
                     << "\n"
                     << logs();

  // Typing into the xterm and moving it: the client's copy follows, exactly, within 1 s.
  auto term = pr::find_window(server_x_->display(), "kxterm");
  ASSERT_TRUE(term);
  struct Change {
    std::string what;
    std::string xdotool;
  };
  const Change changes[] = {
      {"typing", "mousemove --window " + *term + " 30 30 type 'hello from the test'"},
      {"moving the window", "windowmove " + *term + " 400 300"},
      {"typing again", "mousemove --window " + *term + " 30 30 key Return"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    auto before = server_picture(1024, 768);
    ASSERT_TRUE(pr::xdotool(server_x_->display(), c.xdotool));
    // The change has reached the server's screen before the clock starts.
    auto t_change = Clock::now();
    while (Clock::now() - t_change < 2s &&
           pr::compare_images(before, server_picture(1024, 768)).differing == 0)
      std::this_thread::sleep_for(5ms);
    ASSERT_GT(pr::compare_images(before, server_picture(1024, 768)).differing, 0u)
        << "the server's screen did not change";
    auto took = until_equal(*w, 1024, 768, 1s, diff);
    EXPECT_TRUE(took) << "the client did not follow within 1 s: " << diff.differing
                      << " pixels differ, " << diff.first;
    if (took)
      std::printf("[picture] %s followed in %lld ms\n", c.what.c_str(),
                  static_cast<long long>(took->count()));
  }
}

TEST_F(PictureX11, ClientCursorFollowsTheServerCursor) {
  desktop(1024, 768);
  start_server();
  auto w = start_client({"/size:1024x768"});
  ASSERT_TRUE(w) << logs();
  pr::ImageDiff diff;
  ASSERT_TRUE(until_equal(*w, 1024, 768, 15s, diff)) << logs();
  // Both pointers over the root background (the client's pointer moves the server's).
  ASSERT_TRUE(pr::xdotool(client_x_->display(), "mousemove 20 700"));
  ASSERT_TRUE(pr::xdotool(server_x_->display(), "mousemove 20 700"));
  for (const char* name : {"crosshair", "hand2", "left_ptr"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(
        std::system(("DISPLAY=" + server_x_->display() + " xsetroot -cursor_name " + name).c_str()),
        0);
    std::this_thread::sleep_for(100ms);
    auto want = cursor_of(server_x_->display());
    ASSERT_TRUE(want);
    // The shape goes through straight RGBA on the wire and back to premultiplied ARGB in the
    // client's X server, so a channel may move by a rounding step.
    auto max_channel_diff = [](const PointerShape& a, const PointerShape& b) {
      int worst = 0;
      for (size_t i = 0; i < a.pixels.size(); ++i)
        for (int sh = 0; sh < 32; sh += 8)
          worst = std::max(
              worst, std::abs(int((a.pixels[i] >> sh) & 0xFF) - int((b.pixels[i] >> sh) & 0xFF)));
      return worst;
    };
    // Pixels that are opaque on one side and clear on the other (the shape itself).
    auto coverage_diff = [](const PointerShape& a, const PointerShape& b) {
      int n = 0;
      for (size_t i = 0; i < a.pixels.size(); ++i)
        n += ((a.pixels[i] >> 24) >= 0x80) != ((b.pixels[i] >> 24) >= 0x80);
      return n;
    };
    bool same = false;
    int worst = 256, coverage = -1;
    std::optional<PointerShape> got;
    auto t0 = Clock::now();
    while (!same && Clock::now() - t0 < 3s) {
      ASSERT_TRUE(pr::xdotool(client_x_->display(), "mousemove 21 700 mousemove 20 700"));
      got = cursor_of(client_x_->display());
      same = got && got->width == want->width && got->height == want->height &&
             got->hot_x == want->hot_x && got->hot_y == want->hot_y;
      worst = same ? max_channel_diff(*got, *want) : 256;
      coverage = same ? coverage_diff(*got, *want) : -1;
      same = same && coverage <= 2;
      if (!same) std::this_thread::sleep_for(50ms);
    }
    std::printf(
        "[picture] cursor %s %dx%d hot %d,%d, largest channel difference %d, coverage "
        "differs in %d pixels\n",
        name, want->width, want->height, want->hot_x, want->hot_y, worst, coverage);
    EXPECT_TRUE(same) << "client cursor " << (got ? got->width : -1) << "x"
                      << (got ? got->height : -1) << " hot " << (got ? got->hot_x : -1) << ","
                      << (got ? got->hot_y : -1) << " vs server " << want->width << "x"
                      << want->height << " hot " << want->hot_x << "," << want->hot_y
                      << ", largest channel difference " << worst;
  }
}

TEST_F(PictureX11, RequestedSizeGetsThatSession) {
  desktop(1920, 1080);
  start_server({"--virtual-display", "--width", "1280", "--height", "720"});
  auto w = start_client({"/size:1280x720"});
  ASSERT_TRUE(w) << logs();
  auto size = pr::window_size(client_x_->display(), *w);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, std::make_pair(1280, 720));
  pr::ImageDiff diff;
  EXPECT_TRUE(until_equal(*w, 1280, 720, 15s, diff))
      << "the 1280x720 session does not show the virtual display's area: " << diff.differing
      << " pixels, " << diff.first << "\n"
      << logs();
}

// A live resize through Display Control: the virtual display is re-moded to the new size and
// the client shows that area of the server's screen, exactly.
TEST_F(PictureX11, LiveResizeThroughDisplayControlGetsTheNewSize) {
  desktop(1920, 1080);
  start_server({"--virtual-display", "--width", "1280", "--height", "720"});
  auto w = start_client({"/size:1280x720", "/dynamic-resolution"});
  ASSERT_TRUE(w) << logs();
  pr::ImageDiff diff;
  ASSERT_TRUE(until_equal(*w, 1280, 720, 15s, diff)) << diff.first << "\n" << logs();
  auto monitors = [&] {
    std::string out;
    FILE* f = ::popen(("DISPLAY=" + server_x_->display() + " xrandr --listmonitors").c_str(), "r");
    if (!f) return out;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
    return out;
  };
  ASSERT_TRUE(pr::xdotool(client_x_->display(), "windowsize " + *w + " 1000 700"));
  // The server's virtual display (a RandR monitor) takes the new size.
  bool remoded = false;
  auto t_mode = Clock::now();
  while (!remoded && Clock::now() - t_mode < 10s) {
    auto m = monitors();
    remoded = m.find(" 1000/") != std::string::npos && m.find("x700/") != std::string::npos;
    if (!remoded) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(remoded) << monitors() << "\n" << logs();
  std::optional<std::string> w2;
  std::optional<std::chrono::milliseconds> took;
  auto end = Clock::now() + 20s;
  while (!took && Clock::now() < end) {
    w2 = pr::find_window(client_x_->display(), "FreeRDP", 2s);
    if (w2) took = until_equal(*w2, 1000, 700, 1s, diff);
  }
  ASSERT_TRUE(took) << "after the resize: " << diff.differing << " pixels, " << diff.first << "\n"
                    << logs();
  auto size = pr::window_size(client_x_->display(), *w2);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, std::make_pair(1000, 700));
}

TEST_F(PictureX11, RemoteFxAndNsCodecShowTheDesktop) {
  desktop(1024, 768);
  struct Case {
    const char* option;
    const char* server_codecs;
    double floor;
  };
  for (const Case& c : {Case{"/rfx", "remotefx", 40.0}, Case{"/nsc", "nscodec", 30.0}}) {
    SCOPED_TRACE(c.option);
    start_server({}, c.server_codecs);
    auto w = start_client({"/size:1024x768", c.option});
    ASSERT_TRUE(w) << logs();
    double p = settled_psnr(*w, 1024, 768);
    std::printf("[picture] %s PSNR %.2f dB\n", c.option, p);
    EXPECT_GE(p, c.floor) << logs();
    EXPECT_LT(p, 99.0) << "a lossy codec gave a lossless picture: not the codec asked for";
    client_->signal(SIGINT);
    client_->wait(10s);
    client_.reset();
    server_.reset();
  }
}

// The sim platform through the same codecs: the client's window against the synthetic frame.
TEST_F(PictureX11, SimDesktopThroughEveryCodecXfreerdpSpeaks) {
  desktop(1024, 768);  // unused by the sim platform, but gives the server a display
  pr::RgbImage want;
  want.width = 1024;
  want.height = 768;
  std::vector<std::uint8_t> bgra(size_t(want.width) * want.height * 4);
  quorix::platform::render_sim_desktop(want.width, want.height, 0, bgra.data(),
                                       size_t(want.width) * 4);
  for (size_t i = 0; i < bgra.size(); i += 4)
    want.px.push_back(std::uint32_t(bgra[i + 2]) << 16 | std::uint32_t(bgra[i + 1]) << 8 | bgra[i]);
  struct Case {
    const char* option;
    const char* server_codecs;
    double floor;
  };
  for (const Case& c : {Case{"/rfx", "remotefx", 40.0}, Case{"/nsc", "nscodec", 30.0},
                        Case{"/size:1024x768", "none", 99.0}}) {
    SCOPED_TRACE(c.server_codecs);
    start_server({}, c.server_codecs, "sim");
    auto w = start_client({"/size:1024x768", c.option});
    ASSERT_TRUE(w) << logs();
    double best = 0;
    auto end = Clock::now() + 10s;
    while (Clock::now() < end && best < 99.0) {
      if (auto got = pr::window_image(client_x_->display(), *w))
        best = std::max(best, psnr(want, *got));
      std::this_thread::sleep_for(200ms);
    }
    std::printf("[picture] sim %s PSNR %.2f dB\n", c.server_codecs, best);
    EXPECT_GE(best, c.floor) << logs();
    client_->signal(SIGINT);
    client_->wait(10s);
    client_.reset();
    server_.reset();
  }
}

}  // namespace
