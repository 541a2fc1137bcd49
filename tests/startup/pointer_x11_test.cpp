// Where the client's pointer lands on the server's screen, through the real kx-rdpd capturing an
// Xvfb (QUORIX_PLATFORM=x11) and xfreerdp on a second Xvfb: with a virtual display, a session
// pixel is a point of the virtual display, before and after a live resize, and the cursor goes
// home to the main display's centre when the connection ends, not at the resize; without one the
// session maps onto the whole screen as before and the cursor stays put. Own HOME, port and X
// displays, so it runs beside other real-peer tests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "tests/support/xfreerdp_picture.hpp"

namespace {

namespace pr = kxtest::peer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Point {
  int x = 0, y = 0;
};

std::string text(Point p) { return "(" + std::to_string(p.x) + "," + std::to_string(p.y) + ")"; }

constexpr const char* kWarpLine = "warped cursor to primary on disconnect";
constexpr const char* kDisconnectLine = "event=disconnect";

class PointerX11 : public pr::XfreerdpPicture {
 protected:
  void SetUp() override { require({"Xvfb", "xfreerdp", "xterm", "xdotool", "xrandr"}); }

  void start_server(const std::vector<std::string>& args) {
    launch_server(args, {{"QUORIX_PLATFORM", "x11"},
                         {"QUORIX_BITMAP_CODECS", "none"},
                         {"QUORIX_LOG", "info,quorix::capture::macos=debug"}});
    ASSERT_NE(log().find("quorix listening"), std::string::npos) << logs();
  }

  // The server's pointer, as its X server reports it.
  std::optional<Point> server_pointer() {
    auto out = pr::xdotool(server_x_->display(), "getmouselocation --shell");
    if (!out) return std::nullopt;
    Point p;
    if (std::sscanf(out->c_str(), "X=%d\nY=%d", &p.x, &p.y) != 2) return std::nullopt;
    return p;
  }

  static bool near(Point a, Point b) {
    return std::abs(a.x - b.x) <= 2 && std::abs(a.y - b.y) <= 2;
  }

  // Points the client at `at` over its window (again and again: the first moves may reach a
  // session still being set up) until the server's pointer is within 2 px of `want`; the
  // server's last position.
  Point point(const std::string& window, Point at, Point want) {
    Point seen{-1, -1};
    auto end = Clock::now() + 15s;
    while (Clock::now() < end) {
      pr::xdotool(client_x_->display(), "mousemove --window " + window + " " +
                                            std::to_string(at.x + 1) + " " + std::to_string(at.y) +
                                            " mousemove --window " + window + " " +
                                            std::to_string(at.x) + " " + std::to_string(at.y));
      auto deadline = Clock::now() + 500ms;
      while (Clock::now() < deadline) {
        if (auto p = server_pointer()) seen = *p;
        if (near(seen, want)) return seen;
        std::this_thread::sleep_for(20ms);
      }
    }
    return seen;
  }

  void expect_lands(const std::string& window,
                    std::initializer_list<std::pair<Point, Point>> cases) {
    for (const auto& [at, want] : cases) {
      Point got = point(window, at, want);
      std::printf("[pointer] client %s -> server %s (want %s)\n", text(at).c_str(),
                  text(got).c_str(), text(want).c_str());
      EXPECT_TRUE(near(got, want)) << "client " << text(at) << " landed at " << text(got)
                                   << " on the server, want " << text(want) << "\n"
                                   << logs();
    }
  }

  // Ends the client and waits until the server has ended the connection.
  void end_client() {
    client_->signal(SIGTERM);
    client_->wait(10s);
    client_.reset();
    auto end = Clock::now() + 20s;
    while (Clock::now() < end && log().find(kDisconnectLine) == std::string::npos)
      std::this_thread::sleep_for(50ms);
  }

  std::string monitors() {
    std::string out;
    FILE* f = ::popen(("DISPLAY=" + server_x_->display() + " xrandr --listmonitors").c_str(), "r");
    if (!f) return out;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
    return out;
  }
};

// A 1366 × 768 virtual display on a 1920 × 1080 screen: the client's pixels are its points.
TEST_F(PointerX11, VirtualDisplayTakesThePointerBeforeAndAfterALiveResize) {
  desktop(1920, 1080, "cat");
  start_server({"--virtual-display", "--width", "1366", "--height", "768"});
  auto w = launch_client(1920, 1200, {"/size:1366x768", "/dynamic-resolution"});
  ASSERT_TRUE(w) << logs();
  expect_lands(*w,
               {{{1200, 700}, {1200, 700}}, {{683, 384}, {683, 384}}, {{100, 120}, {100, 120}}});

  // A live resize: the virtual display is re-moded and the session rebuilt within the same
  // connection. The cursor stays where the client left it.
  ASSERT_TRUE(pr::xdotool(client_x_->display(), "windowsize " + *w + " 1300 750"));
  auto t0 = Clock::now();
  while (monitors().find(" 1300/") == std::string::npos && Clock::now() - t0 < 20s)
    std::this_thread::sleep_for(100ms);
  ASSERT_NE(monitors().find(" 1300/"), std::string::npos) << monitors() << "\n" << logs();
  auto after_resize = server_pointer();
  ASSERT_TRUE(after_resize);
  EXPECT_TRUE(near(*after_resize, {100, 120}))
      << "the live resize moved the cursor to " << text(*after_resize);
  EXPECT_EQ(log().find(kWarpLine), std::string::npos) << "the cursor was warped at a live resize";

  auto w2 = pr::find_window(client_x_->display(), "FreeRDP");
  ASSERT_TRUE(w2) << logs();
  expect_lands(*w2,
               {{{1250, 720}, {1250, 720}}, {{300, 500}, {300, 500}}, {{100, 120}, {100, 120}}});

  // The connection ends: the cursor goes to the centre of the main display, the virtual one.
  end_client();
  ASSERT_NE(log().find(kDisconnectLine), std::string::npos) << logs();
  auto t1 = Clock::now();
  std::optional<Point> home;
  while (Clock::now() - t1 < 10s) {
    home = server_pointer();
    if (home && near(*home, {650, 375})) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(home);
  EXPECT_TRUE(near(*home, {650, 375}))
      << "after the connection the cursor is at " << text(*home) << "\n"
      << logs();
  EXPECT_NE(log().find(kWarpLine), std::string::npos) << logs();
}

// No virtual display: the 1366 × 768 session is letterboxed onto the whole 1920 × 1080 screen
// (the bars are a third of a pixel wide), and the cursor stays where it is after the connection.
TEST_F(PointerX11, WithoutAVirtualDisplayTheSessionMapsOntoTheWholeScreen) {
  desktop(1920, 1080, "cat");
  start_server({});
  auto w = launch_client(1920, 1200, {"/size:1366x768"});
  ASSERT_TRUE(w) << logs();
  expect_lands(*w,
               {{{1200, 700}, {1687, 984}}, {{683, 384}, {960, 540}}, {{100, 120}, {140, 168}}});
  end_client();
  ASSERT_NE(log().find(kDisconnectLine), std::string::npos) << logs();
  auto p = server_pointer();
  ASSERT_TRUE(p);
  EXPECT_TRUE(near(*p, {140, 168})) << "after the connection the cursor is at " << text(*p);
  EXPECT_EQ(log().find(kWarpLine), std::string::npos) << logs();
}

}  // namespace
