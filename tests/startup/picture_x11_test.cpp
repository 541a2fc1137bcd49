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

#include "tests/support/xfreerdp_picture.hpp"

namespace {

namespace pr = kxtest::peer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

class PictureX11 : public pr::XfreerdpPicture {
 protected:
  void SetUp() override { require({"Xvfb", "xfreerdp", "xterm", "xdotool", "xsetroot"}); }

  void desktop(int width, int height) {
    XfreerdpPicture::desktop(width, height, "echo the quick brown fox jumps over the lazy dog; cat");
  }

  // `codecs`: the server's QUORIX_BITMAP_CODECS; `platform` "x11" captures the server's Xvfb,
  // "sim" serves the synthetic desktop held on its first frame. xfreerdp 2 always announces NSCodec
  // (and RemoteFX unless its network type is modem), so a server offering neither is how it gets
  // raw surface bits.
  void start_server(std::vector<std::string> extra = {}, std::string codecs = "none",
                    std::string platform = "x11") {
    launch_server(extra, {{"QUORIX_PLATFORM", platform},
                          {"QUORIX_SIM_FPS", "0"},
                          {"QUORIX_BITMAP_CODECS", codecs}});
  }

  // xfreerdp on a display of its own; the window it opened.
  std::optional<std::string> start_client(const std::vector<std::string>& options) {
    return launch_client(1920, 1200, options);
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
        double p = pr::psnr(want, *got);
        if (p > best) best = p;
        if (best >= 45) break;
      }
      std::this_thread::sleep_for(200ms);
    }
    return best;
  }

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
        best = std::max(best, pr::psnr(want, *got));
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
