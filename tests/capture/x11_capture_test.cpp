// Capture of a real X server (Xvfb): the pixels captured equal what was drawn, a change arrives
// as a dirty rectangle, the display stream sends whole frames, scaling, and the cursor shape and
// hot spot through XFixes after xsetroot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "server/platform/displays.hpp"
#include "server/platform/screen_capture.hpp"
#include "server/src/virtual_display/virtual_display.hpp"
#include "tests/support/xvfb.hpp"

// Xlib's macros clash with gtest and our names: its headers come last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#undef None
#undef Bool

namespace quorix::platform {
namespace {

constexpr int W = 640, H = 480;

// Draws a known picture on the root window: a gradient with noise, so any misplaced pixel shows.
std::vector<std::uint32_t> draw_pattern(Display* dpy) {
  std::vector<std::uint32_t> px(size_t(W) * H);
  std::mt19937 rng(7);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      px[size_t(y) * W + x] =
          (std::uint32_t(x * 255 / W) << 16) | (std::uint32_t(y * 255 / H) << 8) | (rng() & 0xFF);
  int screen = DefaultScreen(dpy);
  XImage* img = XCreateImage(dpy, DefaultVisual(dpy, screen), 24, ZPixmap, 0,
                             reinterpret_cast<char*>(px.data()), W, H, 32, W * 4);
  GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
  XPutImage(dpy, DefaultRootWindow(dpy), gc, img, 0, 0, 0, 0, W, H);
  XSync(dpy, False);
  img->data = nullptr;
  XDestroyImage(img);
  XFreeGC(dpy, gc);
  return px;
}

std::optional<CaptureFrame> wait_frame(CaptureStream& s, int ms = 3000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto f = s.slot().take()) return f;
    s.slot().wake().wait_blocking_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

void expect_pixels(const PixelBuffer& b, const std::vector<std::uint32_t>& want) {
  ASSERT_EQ(b.width, std::uint32_t(W));
  ASSERT_EQ(b.height, std::uint32_t(H));
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      std::uint32_t got;
      std::memcpy(&got, b.data.data() + size_t(y) * b.stride + size_t(x) * 4, 4);
      ASSERT_EQ(got & 0xFFFFFF, want[size_t(y) * W + x] & 0xFFFFFF) << "at " << x << "," << y;
      ASSERT_EQ(got >> 24, 0xFFu);
    }
  }
}

class X11Capture : public testing::Test {
 protected:
  void SetUp() override {
    if (xvfb_.name().empty()) GTEST_SKIP() << "Xvfb not available";
    dpy_ = XOpenDisplay(xvfb_.name().c_str());
    ASSERT_NE(dpy_, nullptr);
    capture_ = open_x11_capture(xvfb_.name());
    ASSERT_TRUE(capture_);
    auto displays = open_x11_displays(xvfb_.name());
    ASSERT_TRUE(displays);
    id_ = displays->main_display();
  }
  void TearDown() override {
    if (dpy_) XCloseDisplay(dpy_);
  }
  test_support::Xvfb xvfb_{"640x480x24"};
  Display* dpy_ = nullptr;
  std::unique_ptr<ScreenCapture> capture_;
  DisplayId id_ = 0;
};

TEST_F(X11Capture, PixelsEqualWhatWasDrawnAndChangesArriveAsDirtyRectangles) {
  auto want = draw_pattern(dpy_);
  auto s = capture_->start_stream({id_, W, H, 30, false, 4});
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  auto f = wait_frame(**s);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->has_dirty);  // the first frame is whole
  ASSERT_TRUE(f->image);
  expect_pixels(*f->image, want);

  // A change: a 50 × 30 rectangle at (100, 200).
  GC gc = XCreateGC(dpy_, DefaultRootWindow(dpy_), 0, nullptr);
  XSetForeground(dpy_, gc, 0x123456);
  XFillRectangle(dpy_, DefaultRootWindow(dpy_), gc, 100, 200, 50, 30);
  XSync(dpy_, False);
  XFreeGC(dpy_, gc);
  for (int y = 200; y < 230; ++y)
    for (int x = 100; x < 150; ++x) want[size_t(y) * W + x] = 0x123456;
  auto g = wait_frame(**s);
  ASSERT_TRUE(g);
  ASSERT_TRUE(g->has_dirty);
  ASSERT_FALSE(g->dirty.empty());
  double minx = 1e9, miny = 1e9, maxx = 0, maxy = 0;
  for (const auto& r : g->dirty) {
    minx = std::min(minx, r.x), miny = std::min(miny, r.y);
    maxx = std::max(maxx, r.x + r.width), maxy = std::max(maxy, r.y + r.height);
  }
  EXPECT_LE(minx, 100);
  EXPECT_LE(miny, 200);
  EXPECT_GE(maxx, 150);
  EXPECT_GE(maxy, 230);
  EXPECT_LE((maxx - minx) * (maxy - miny), 2.0 * 50 * 30);  // only around the change
  expect_pixels(*g->image, want);
  // A still screen sends nothing more.
  EXPECT_FALSE(wait_frame(**s, 300));
}

// Memory files of this process whose name is `name` (as /proc/self/fd shows them).
int memory_files(const std::string& name) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind("/memfd:" + name, 0) == 0) ++n;
  }
  return n;
}

// Whether a System V shared-memory segment is mapped into this process.
bool segment_mapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("/SYSV") != std::string::npos) return true;
  return false;
}

// Both ways of sharing the image with the X server give the drawn pixels, unscaled and scaled:
// the memory file the server writes into (its default where the server has MIT-SHM 1.2) and the
// System V segment (QUORIX_X11_SHM=segment, as for servers without it).
TEST_F(X11Capture, MemoryFileAndSegmentGiveTheSamePixels) {
  auto want = draw_pattern(dpy_);
  // The switch is cleared however the test ends, so later tests take the default path.
  struct Clear {
    ~Clear() { ::unsetenv("QUORIX_X11_SHM"); }
  } clear;
  std::vector<std::uint8_t> scaled[2];
  for (int segment = 0; segment < 2; ++segment) {
    if (segment)
      ::setenv("QUORIX_X11_SHM", "segment", 1);
    else
      ::unsetenv("QUORIX_X11_SHM");
    auto s = capture_->start_stream({id_, W, H, 30, false, 4});
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    auto f = wait_frame(**s);
    ASSERT_TRUE(f && f->image) << "segment " << segment;
    expect_pixels(*f->image, want);
    // The way asked for is the way that ran.
    if (segment) {
      EXPECT_EQ(memory_files("kx-capture"), 0);
      EXPECT_TRUE(segment_mapped());
    } else {
      EXPECT_EQ(memory_files("kx-capture"), 1);
    }
    auto t = capture_->start_stream({id_, 320, 240, 30, false, 4});
    ASSERT_TRUE(t.ok());
    auto g = wait_frame(**t);
    ASSERT_TRUE(g && g->image) << "segment " << segment;
    ASSERT_EQ(g->image->width, 320u);
    scaled[segment] = g->image->data;
  }
  EXPECT_EQ(scaled[0], scaled[1]);
}

TEST_F(X11Capture, DisplayStreamSendsWholeFrames) {
  auto want = draw_pattern(dpy_);
  auto s = capture_->start_display_stream(id_, W, H);
  ASSERT_TRUE(s.ok());
  for (int i = 0; i < 2; ++i) {
    auto f = wait_frame(**s);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->whole_frame_stream);
    EXPECT_FALSE(f->has_dirty);
    expect_pixels(*f->image, want);
  }
}

TEST_F(X11Capture, ScaledStreamHasNoDirtyRectangles) {
  draw_pattern(dpy_);
  auto s = capture_->start_stream({id_, 320, 240, 30, true, 4});
  ASSERT_TRUE(s.ok());
  auto f = wait_frame(**s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->image->width, 320u);
  EXPECT_EQ(f->image->height, 240u);
  EXPECT_FALSE(f->has_dirty);
}

TEST_F(X11Capture, CursorShapeAndHotSpotThroughXFixes) {
  auto cursor = open_x11_cursor(xvfb_.name());
  ASSERT_TRUE(cursor);
  if (xvfb_.run("command -v xsetroot") != 0) GTEST_SKIP() << "xsetroot not installed";
  ASSERT_EQ(xvfb_.run("xsetroot -cursor_name left_ptr"), 0);
  auto arrow = cursor->sample();
  ASSERT_TRUE(arrow);
  ASSERT_EQ(xvfb_.run("xsetroot -cursor_name crosshair"), 0);
  auto cross = cursor->sample();
  ASSERT_TRUE(cross);
  EXPECT_NE(arrow->pixels, cross->pixels);
  // The arrow's hot spot is its tip at the top left; the crosshair's is its centre.
  EXPECT_LT(arrow->hot_x, arrow->width / 4);
  EXPECT_LT(arrow->hot_y, arrow->height / 4);
  EXPECT_NEAR(cross->hot_x, cross->width / 2, 2);
  EXPECT_NEAR(cross->hot_y, cross->height / 2, 2);
  for (const auto* c : {&*arrow, &*cross}) {
    ASSERT_EQ(c->pixels.size(), size_t(c->width) * c->height * 4);
    bool opaque = false;
    for (size_t i = 0; i < c->pixels.size(); i += 4) {
      if (c->pixels[i + 3] == 0) {
        ASSERT_EQ(c->pixels[i] | c->pixels[i + 1] | c->pixels[i + 2], 0);
      }
      opaque |= c->pixels[i + 3] == 255;
    }
    EXPECT_TRUE(opaque);
  }
}

TEST_F(X11Capture, VirtualDisplayIsARandrMonitorThatCanBeReModed) {
  auto want = draw_pattern(dpy_);
  auto vds = open_x11_virtual_displays(xvfb_.name());
  ASSERT_TRUE(vds);
  auto made = virtual_display::create_virtual_display(*vds, 320, 240, "quorix");
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  const DisplayId id = made->id();
  EXPECT_EQ(vds->bounds(id), (DisplayRect{0, 0, 320, 240}));
  EXPECT_EQ(vds->main_display(), id);
  auto check = [&](std::uint32_t w, std::uint32_t h) {
    auto s = capture_->start_stream({id, w, h, 30, false, 4});
    ASSERT_TRUE(s.ok());
    auto f = wait_frame(**s);
    ASSERT_TRUE(f && f->image);
    ASSERT_EQ(f->image->width, w);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        std::uint32_t got;
        std::memcpy(&got, f->image->data.data() + y * f->image->stride + x * 4, 4);
        ASSERT_EQ(got & 0xFFFFFF, want[size_t(y) * W + x] & 0xFFFFFF) << x << "," << y;
      }
  };
  check(320, 240);
  // Re-mode to another size: the monitor follows and the capture takes the new region.
  ASSERT_TRUE(virtual_display::apply_mode(*vds, made->object(), 400, 300).ok());
  EXPECT_EQ(vds->bounds(id), (DisplayRect{0, 0, 400, 300}));
  check(400, 300);
  // A mode larger than the screen is refused.
  EXPECT_FALSE(virtual_display::apply_mode(*vds, made->object(), 2000, 2000).ok());
  made->release();
  std::vector<DisplayId> ids(8);
  std::uint32_t n = 0;
  ASSERT_EQ(vds->online_display_list(ids, n), 0);
  EXPECT_EQ(n, 1u);  // only the screen's own monitor is left
}

}  // namespace
}  // namespace quorix::platform

namespace quorix::platform {
namespace {

// At 2 frames per second a change after a quiet spell still arrives at once (not at the next
// tick of a 500 ms clock), and changes in a burst come no closer together than 500 ms.
TEST_F(X11Capture, ChangeAfterQuietSpellArrivesAtOnceButRateStaysCapped) {
  draw_pattern(dpy_);
  auto s = capture_->start_stream({id_, W, H, 2, false, 4});
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  ASSERT_TRUE(wait_frame(**s));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // quiet
  GC gc = XCreateGC(dpy_, DefaultRootWindow(dpy_), 0, nullptr);
  auto fill = [&](unsigned long colour) {
    XSetForeground(dpy_, gc, colour);
    XFillRectangle(dpy_, DefaultRootWindow(dpy_), gc, 10, 10, 40, 40);
    XSync(dpy_, False);
  };
  double worst_quiet = 0;
  for (unsigned long colour : {0x112233ul, 0x445566ul, 0x778899ul}) {
    fill(colour);
    const auto t0 = std::chrono::steady_clock::now();
    auto f = wait_frame(**s, 2000);
    ASSERT_TRUE(f);
    const double took =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    worst_quiet = std::max(worst_quiet, took);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  }
  EXPECT_LT(worst_quiet, 150.0) << "a change after a quiet spell waited for a clock tick";
  // A burst: the second frame waits out the period.
  fill(0x010203);
  ASSERT_TRUE(wait_frame(**s, 2000));
  const auto t1 = std::chrono::steady_clock::now();
  fill(0x040506);
  ASSERT_TRUE(wait_frame(**s, 2000));
  const double gap =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count();
  EXPECT_GE(gap, 350.0);
  XFreeGC(dpy_, gc);
}

}  // namespace
}  // namespace quorix::platform
