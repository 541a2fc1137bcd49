// H.264 through the graphics pipeline as a real client shows it: the real kx-rdpd with
// --enable-h264 captures one Xvfb (QUORIX_PLATFORM=x11; a pattern on the root window and an
// xterm with text) and `xfreerdp /gfx:avc420` runs on a second Xvfb. Its window is grabbed and
// compared with the server's display in PSNR; keystrokes in the xterm must reach the client's
// window within 100 ms; and a minute of 60 fps content must play without a stall. Own HOME,
// port and X displays, so it runs beside other real-peer tests.
#include <gtest/gtest.h>

// Xlib after gtest: Xlib defines None.
#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tests/support/xfreerdp_picture.hpp"

namespace {

namespace pr = kxtest::peer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Rect {
  int x, y, w, h;
};

// A part of a window as 0xRRGGBB pixels (the root window when `window` is empty).
std::optional<pr::RgbImage> region(const std::string& display, const std::string& window, Rect r) {
  return pr::window_region(display, window, r.x, r.y, r.w, r.h);
}

// Pixels where some channel differs by more than 64: what a glyph changes, not coding noise.
size_t strong_diff(const pr::RgbImage& a, const pr::RgbImage& b) {
  size_t n = 0;
  for (size_t i = 0; i < a.px.size() && i < b.px.size(); ++i)
    for (int s = 0; s < 24; s += 8)
      if (std::abs(int((a.px[i] >> s) & 0xFF) - int((b.px[i] >> s) & 0xFF)) > 64) {
        ++n;
        break;
      }
  return n;
}

class PictureH264 : public pr::XfreerdpPicture {
 protected:
  void SetUp() override { require({"Xvfb", "xfreerdp", "xterm", "xdotool"}); }

  void desktop(int width, int height) {
    XfreerdpPicture::desktop(
        width, height,
        "echo the quick brown fox jumps over the lazy dog; echo 0123456789 ABCDEFGHIJ; cat");
  }

  void start_server(Env extra_env = {}) {
    Env env{{"QUORIX_PLATFORM", "x11"}};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    launch_server({"--enable-h264"}, env);
  }

  std::optional<std::string> start_client(int width = 1024, int height = 768) {
    const std::string size = "/size:" + std::to_string(width) + "x" + std::to_string(height);
    return launch_client(std::max(1600, width + 64), std::max(1000, height + 64),
                         {size, "/gfx:avc420"});
  }

  // The best PSNR of the client's copy of `r` within `limit`.
  double settled_psnr(const std::string& window, Rect r, std::chrono::milliseconds limit = 10s) {
    double best = 0;
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      auto want = region(server_x_->display(), "", r);
      auto got = region(client_x_->display(), window, r);
      if (want && got) best = std::max(best, pr::psnr(*want, *got));
      if (best >= 45) break;
      std::this_thread::sleep_for(100ms);
    }
    return best;
  }
};

TEST_F(PictureH264, DesktopArrivesAsH264AndTypingShowsWithin100ms) {
  desktop(1024, 768);
  start_server();
  auto w = start_client();
  ASSERT_TRUE(w) << logs();
  auto end = Clock::now() + 15s;
  while (Clock::now() < end && log().find("EGFX encoder initialized") == std::string::npos)
    std::this_thread::sleep_for(100ms);
  ASSERT_NE(log().find("EGFX channel ready (H.264 active)"), std::string::npos) << logs();
  ASSERT_NE(log().find("EGFX encoder initialized + ship thread started"), std::string::npos)
      << logs();

  // The xterm (text) and the whole desktop.
  auto term = pr::find_window(server_x_->display(), "kxterm");
  ASSERT_TRUE(term);
  const Rect text{120, 90, 300, 150};
  double text_psnr = settled_psnr(*w, text);
  double full_psnr = settled_psnr(*w, {0, 0, 1024, 768}, 3s);
  std::printf("[h264] PSNR text %.1f dB, whole desktop %.1f dB\n", text_psnr, full_psnr);
  EXPECT_GE(text_psnr, 35.0) << logs();
  EXPECT_GE(full_psnr, 30.0);

  // Keystrokes: from the character on the server's screen to the character in the client.
  const Rect line{120, 90, 330, 170};
  std::vector<long long> took;
  const char keys[] = "kxrdpgfx";
  for (int i = 0; keys[i]; ++i) {
    auto before = region(server_x_->display(), "", line);
    ASSERT_TRUE(before);
    ASSERT_TRUE(pr::xdotool(server_x_->display(), "mousemove --window " + *term + " 30 30 type '" +
                                                      std::string(1, keys[i]) + "'"));
    std::optional<pr::RgbImage> after;
    auto t0 = Clock::now();
    while (Clock::now() - t0 < 2s) {
      after = region(server_x_->display(), "", line);
      if (after && strong_diff(*before, *after) > 0) break;
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(after && strong_diff(*before, *after) > 0) << "the server's xterm did not change";
    const auto t_change = Clock::now();
    const size_t glyph = strong_diff(*before, *after);
    std::optional<long long> ms;
    while (Clock::now() - t_change < 2s) {
      auto got = region(client_x_->display(), *w, line);
      if (got && strong_diff(*after, *got) * 4 <= glyph &&
          strong_diff(*before, *got) >= glyph / 2) {
        ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t_change).count();
        break;
      }
    }
    ASSERT_TRUE(ms) << "keystroke " << i << " never reached the client\n" << logs();
    took.push_back(*ms);
    std::this_thread::sleep_for(150ms);
  }
  std::sort(took.begin(), took.end());
  std::printf("[h264] keystroke to client: median %lld ms, max %lld ms over %zu keys\n",
              took[took.size() / 2], took.back(), took.size());
  EXPECT_LE(took.back(), 100) << logs();
}

// Clients on which the graphics pipeline can never start: xfreerdp asked for RemoteFX ("/rfx")
// turns its pipeline off and joins no dynamic-channel channel; with "/dynamic-resolution" it
// joins one for the resize channel but refuses to create the graphics channel. The server
// declines the pipeline as soon as it knows, which releases what the capture kept for the
// pipeline and ends the batching of bitmaps, and the client gets the desktop as bitmaps.
TEST_F(PictureH264, ClientsThatCannotOpenThePipelineAreServedBitmapsWithNothingKeptForIt) {
  struct Case {
    std::vector<std::string> options;
    const char* why;
  };
  const Case cases[] = {
      {{"/rfx"}, "the client joined no dynamic-channel channel"},
      {{"/rfx", "/dynamic-resolution"}, "the client refused the graphics channel"},
  };
  desktop(1024, 768);
  start_server();
  const std::string released =
      "the client declined the graphics pipeline — frames go out as bitmaps, and the held frame "
      "and its band buffers are released";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    std::vector<std::string> options{"/size:1024x768"};
    options.insert(options.end(), k.options.begin(), k.options.end());
    const size_t from = log().size();
    auto w = launch_client(1600, 1000, options);
    ASSERT_TRUE(w) << logs();
    auto since = [&] { return log().substr(std::min(from, log().size())); };
    auto end = Clock::now() + 15s;
    while (Clock::now() < end && since().find(released) == std::string::npos)
      std::this_thread::sleep_for(100ms);
    EXPECT_NE(since().find(std::string(k.why) +
                           " — the graphics pipeline cannot start; serving legacy BitmapUpdate"),
              std::string::npos)
        << since();
    EXPECT_NE(since().find(released), std::string::npos) << since();
    EXPECT_EQ(since().find("EGFX channel ready"), std::string::npos);
    double full_psnr = settled_psnr(*w, {0, 0, 1024, 768});
    std::printf("[%s] PSNR whole desktop %.1f dB\n", k.why, full_psnr);
    EXPECT_GE(full_psnr, 30.0) << logs();
    client_.reset();  // the next client connects anew
    client_x_.reset();
  }
}

// Desktop sizes that are not a multiple of 16 in one dimension or both: the coded picture is
// larger than the surface, and the client must still decode every frame and show the whole
// desktop, its last rows and columns included.
struct DesktopSize {
  int width, height;
};

class PictureH264Size : public PictureH264, public ::testing::WithParamInterface<DesktopSize> {};

TEST_P(PictureH264Size, WholeDesktopArrivesAsH264) {
  const auto [width, height] = GetParam();
  desktop(width, height);
  start_server();
  auto w = start_client(width, height);
  ASSERT_TRUE(w) << logs();
  auto end = Clock::now() + 15s;
  while (Clock::now() < end && log().find("EGFX encoder initialized") == std::string::npos)
    std::this_thread::sleep_for(100ms);
  ASSERT_NE(log().find("EGFX encoder initialized + ship thread started"), std::string::npos)
      << logs();

  // New content once the pipeline runs, so only H.264 frames can bring it: blocks of colour
  // along the bottom and right edges and across the middle.
  {
    Display* d = XOpenDisplay(server_x_->display().c_str());
    ASSERT_TRUE(d);
    Window root = DefaultRootWindow(d);
    GC gc = XCreateGC(d, root, 0, nullptr);
    const unsigned long colours[] = {0xD02020, 0x20B040, 0x2040D0, 0xF0F0F0, 0x101010};
    int i = 0;
    for (int x = 0; x < width; x += 24, ++i) {
      XSetForeground(d, gc, colours[i % 5]);
      XFillRectangle(d, root, gc, x, height - 24, 24, 24);
      XFillRectangle(d, root, gc, x, height / 2, 24, 24);
    }
    for (int y = 0; y < height; y += 24, ++i) {
      XSetForeground(d, gc, colours[i % 5]);
      XFillRectangle(d, root, gc, width - 24, y, 24, 24);
    }
    XSync(d, False);
    XFreeGC(d, gc);
    XCloseDisplay(d);
  }

  double full_psnr = settled_psnr(*w, {0, 0, width, height});
  // The edges a picture coded at the wrong size loses or shifts: the last 16 rows and columns.
  double bottom_psnr = settled_psnr(*w, {0, height - 16, width, 16}, 3s);
  double right_psnr = settled_psnr(*w, {width - 16, 0, 16, height}, 3s);
  std::printf(
      "[h264 %dx%d] PSNR whole desktop %.1f dB, bottom rows %.1f dB, right columns %.1f dB\n",
      width, height, full_psnr, bottom_psnr, right_psnr);
  EXPECT_GE(full_psnr, 30.0) << logs();
  EXPECT_GE(bottom_psnr, 30.0);
  EXPECT_GE(right_psnr, 30.0);
  const std::string client_log = pr::slurp(home_.path() / "xfreerdp.log");
  EXPECT_EQ(client_log.find("decompress failure"), std::string::npos) << client_log;
  EXPECT_EQ(log().find("EGFX ship_frames failed"), std::string::npos);
  ASSERT_TRUE(client_->running()) << logs();
}

INSTANTIATE_TEST_SUITE_P(Sizes, PictureH264Size,
                         ::testing::Values(DesktopSize{1920, 1080}, DesktopSize{1366, 768},
                                           DesktopSize{1600, 900}),
                         [](const auto& p) {
                           return std::to_string(p.param.width) + "x" +
                                  std::to_string(p.param.height);
                         });

// With acknowledgement back-pressure on, frames pass only while the client's frame
// acknowledgements come back: a minute without a stall shows they do and drive the limit.
TEST_F(PictureH264, SixtySecondsOfSixtyFpsContentWithoutStall) {
  desktop(1024, 768);
  start_server({{"QUORIX_EGFX_ACK_BACKPRESSURE", "1"}});
  auto w = start_client();
  ASSERT_TRUE(w) << logs();
  auto end = Clock::now() + 15s;
  while (Clock::now() < end && log().find("EGFX encoder initialized") == std::string::npos)
    std::this_thread::sleep_for(100ms);
  ASSERT_NE(log().find("EGFX encoder initialized + ship thread started"), std::string::npos)
      << logs();

  // A bar sweeping over a 400 × 300 area of the root window, redrawn 60 times a second.
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> drawn{0};
  const Rect area{560, 400, 400, 300};
  std::thread painter([&] {
    Display* d = XOpenDisplay(server_x_->display().c_str());
    if (!d) return;
    Window root = DefaultRootWindow(d);
    GC gc = XCreateGC(d, root, 0, nullptr);
    auto next = Clock::now();
    for (std::uint64_t f = 0; !stop; ++f) {
      XSetForeground(d, gc, 0x202020);
      XFillRectangle(d, root, gc, area.x, area.y, area.w, area.h);
      XSetForeground(d, gc, 0xF0C040 ^ (f * 0x10101 & 0xFFFFFF));
      XFillRectangle(d, root, gc, area.x + int(f * 7 % (area.w - 40)), area.y, 40, area.h);
      XSync(d, False);
      drawn.fetch_add(1);
      next += 16667us;
      std::this_thread::sleep_until(next);
    }
    XFreeGC(d, gc);
    XCloseDisplay(d);
  });

  // The client's copy of the area must keep changing: the longest time it stood still.
  std::optional<pr::RgbImage> last;
  auto last_change = Clock::now();
  std::chrono::milliseconds longest{0};
  std::uint64_t samples = 0, changes = 0;
  const auto t_end = Clock::now() + 60s;
  while (Clock::now() < t_end) {
    auto got = region(client_x_->display(), *w, area);
    if (got) {
      ++samples;
      if (!last || strong_diff(*last, *got) > 200) {
        ++changes;
        longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        Clock::now() - last_change));
        last_change = Clock::now();
        last = std::move(got);
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  longest = std::max(
      longest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_change));
  stop = true;
  painter.join();
  std::printf(
      "[h264] 60 s: %llu frames drawn, %llu of %llu client samples changed, longest still %lld "
      "ms\n",
      static_cast<unsigned long long>(drawn.load()), static_cast<unsigned long long>(changes),
      static_cast<unsigned long long>(samples), static_cast<long long>(longest.count()));
  EXPECT_GE(drawn.load(), 3000u);
  EXPECT_LT(longest.count(), 1000) << logs();
  EXPECT_GE(changes * 10, samples * 8);
  EXPECT_EQ(log().find("EGFX ship_frames failed"), std::string::npos);
  ASSERT_TRUE(client_->running()) << logs();
}

}  // namespace
