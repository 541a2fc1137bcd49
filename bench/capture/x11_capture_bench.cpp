// Capture → update ready on the x11 stand-in: a full 1920 × 1080 change of an Xvfb screen is
// captured (XShm + XDamage) and cut into the capture session's bitmap bands. Reports the
// latency from the start of the pixel read to the last band queued (p50, p99), and from the
// drawing request to the last band queued. Skips without Xvfb.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <vector>

#include "server/platform/displays.hpp"
#include "server/platform/screen_capture.hpp"
#include "server/src/capture/capture_session.hpp"
#include "tests/support/xvfb.hpp"

// Xlib's macros clash with our names: its header comes last.
#include <X11/Xlib.h>
#undef Status
#undef None
#undef Bool

namespace {

using Clock = std::chrono::steady_clock;
namespace platform = quorix::platform;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
  return v[i];
}

void capture_full_frame(benchmark::State& state) {
  test_support::Xvfb xvfb("1920x1080x24");
  if (xvfb.name().empty()) {
    state.SkipWithError("Xvfb not available");
    return;
  }
  Display* dpy = XOpenDisplay(xvfb.name().c_str());
  auto capture = platform::open_x11_capture(xvfb.name());
  auto displays = platform::open_x11_displays(xvfb.name());
  if (!dpy || !capture || !displays) {
    state.SkipWithError("cannot open the Xvfb display");
    return;
  }
  auto started = capture->start_stream({displays->main_display(), 1920, 1080, 120, false, 4});
  if (!started.ok()) {
    state.SkipWithError("capture stream did not start");
    return;
  }
  auto& stream = **started;
  GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
  auto next_frame = [&]() -> std::optional<platform::CaptureFrame> {
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
      if (auto f = stream.slot().take()) return f;
      stream.slot().wake().wait_blocking_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  };
  (void)next_frame();  // the first, whole frame
  std::vector<double> capture_ms, draw_ms, read_ms;
  std::deque<tessel::DisplayUpdate> queue;
  quorix::capture::BandPool pool;
  std::uint32_t colour = 0x102030;
  for (auto _ : state) {
    colour ^= 0x5A5A5A;
    XSetForeground(dpy, gc, colour);
    XFillRectangle(dpy, DefaultRootWindow(dpy), gc, 0, 0, 1920, 1080);
    XSync(dpy, False);
    auto drawn = Clock::now();
    auto f = next_frame();
    if (!f || !f->image) {
      state.SkipWithError("no frame after a change");
      break;
    }
    auto taken = Clock::now();
    read_ms.push_back(std::chrono::duration<double, std::milli>(taken - f->captured_at).count());
    std::vector<quorix::capture::DirtyRect> rects;
    for (const auto& r : f->dirty)
      if (auto d = quorix::capture::to_pixels(r, f->image->width, f->image->height))
        rects.push_back(*d);
    if (!f->has_dirty) rects.push_back({0, 0, 1920, 1080});
    queue.clear();  // the encoder is done with the last frame's bands
    quorix::capture::push_dirty_bitmaps(queue, f->image->data, f->image->stride, rects, &pool);
    auto ready = Clock::now();
    capture_ms.push_back(std::chrono::duration<double, std::milli>(ready - f->captured_at).count());
    draw_ms.push_back(std::chrono::duration<double, std::milli>(ready - drawn).count());
    benchmark::DoNotOptimize(queue.size());
  }
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
  state.counters["capture_to_ready_p50_ms"] = percentile(capture_ms, 0.50);
  state.counters["capture_to_ready_p99_ms"] = percentile(capture_ms, 0.99);
  state.counters["read_and_copy_p50_ms"] = percentile(read_ms, 0.50);
  state.counters["draw_to_ready_p50_ms"] = percentile(draw_ms, 0.50);
  state.counters["draw_to_ready_p99_ms"] = percentile(draw_ms, 0.99);
  state.counters["bands"] = double(queue.size());
}

BENCHMARK(capture_full_frame)->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
