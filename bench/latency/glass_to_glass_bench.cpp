// Glass-to-glass latency: the time from a change on the server's X display until the client's
// window shows it. The root window of an Xvfb flips between two colours; one pixel of
// xfreerdp's window (on an Xvfb of its own) is read through Xlib in a tight loop until it shows
// the new colour. Measured side by side in one run for our kx-rdpd (x11 platform) and for
// freerdp-shadow-cli serving an identical Xvfb, both to the same xfreerdp with the same options.
//
// Environment:
//   KX_G2G_CLIENT   xfreerdp codec options, space separated (default "/rfx"; e.g.
//                   "/gfx:avc420" once the server speaks the graphics pipeline)
//   KX_G2G_SAMPLES  flips measured per server (default 60)
//   KX_G2G_SERVER_ENV  extra NAME=VALUE pairs (space separated) for kx-rdpd
//   KX_G2G_SERVER_ARGS extra kx-rdpd arguments (space separated); a /gfx client option adds
//                   --enable-h264 by itself
//   KX_G2G_TRACE    a file that gets one line per measured flip: the server ("ours" or
//                   "reference"), its port, the flip's wall-clock time in seconds, the
//                   latency in ms and the flip's monotonic time in seconds, to split the
//                   latency against a packet capture or a trace of the processes
// Counters: median_ms, p99_ms, mean_ms, min_ms, max_ms, samples, timeouts. The reported time
// (manual) is the median.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/support/peer_session.hpp"

namespace {

namespace pr = kxtest::peer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWidth = 1024, kHeight = 768;
constexpr unsigned long kColours[2] = {0x204080, 0xE0C020};

std::string client_options() {
  const char* v = std::getenv("KX_G2G_CLIENT");
  return v && *v ? v : "/rfx";
}

int samples_wanted() {
  const char* v = std::getenv("KX_G2G_SAMPLES");
  return v ? std::max(5, std::atoi(v)) : 60;
}

bool near(unsigned long px, unsigned long want) {
  for (int s = 0; s < 24; s += 8) {
    const int a = static_cast<int>((px >> s) & 0xFF), b = static_cast<int>((want >> s) & 0xFF);
    if (std::abs(a - b) > 40) return false;
  }
  return true;
}

// One measurement session, plus the root-colour flips and the client-pixel reads.
struct Session : kxbench::PeerSession {
  void paint(unsigned long colour) {
    Window root = DefaultRootWindow(server_dpy);
    XSetWindowBackground(server_dpy, root, colour);
    XClearWindow(server_dpy, root);
    XSync(server_dpy, False);
  }

  unsigned long client_pixel(int x, int y) {
    XImage* img = XGetImage(client_dpy, client_window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return 0xFFFFFFFF;
    const unsigned long p = XGetPixel(img, 0, 0) & 0xFFFFFF;
    XDestroyImage(img);
    return p;
  }

  bool start(bool ours) {
    if (!start_display(kWidth, kHeight)) return false;
    paint(kColours[0]);
    pr::xdotool(server_x->display(), "mousemove 0 0");
    const auto opts = kxbench::split_words(client_options().c_str());
    start_server(ours, opts, kxbench::split_env(std::getenv("KX_G2G_SERVER_ENV")),
                 kxbench::split_words(std::getenv("KX_G2G_SERVER_ARGS")));
    return start_client(1600, 1000, opts);
  }
};

void measure(benchmark::State& state, bool ours) {
  Session s;
  if (!s.start(ours)) {
    state.SkipWithError(s.error.c_str());
    for (auto _ : state) {
    }
    return;
  }
  // A pixel away from the corner where the pointer sits.
  const int x = kWidth - 64, y = kHeight - 64;
  std::vector<double> ms;
  int timeouts = 0;
  std::mt19937 rng(5);
  // First picture: wait until the client shows the first colour.
  const auto first_end = Clock::now() + 20s;
  while (Clock::now() < first_end && !near(s.client_pixel(x, y), kColours[0]))
    std::this_thread::sleep_for(20ms);
  const int warmup = 5, wanted = samples_wanted();
  int colour = 0;
  FILE* trace = nullptr;
  if (const char* t = std::getenv("KX_G2G_TRACE"); t && *t) trace = std::fopen(t, "a");
  for (auto _ : state) {
    for (int i = 0; i < warmup + wanted; ++i) {
      colour ^= 1;
      s.paint(kColours[colour]);
      const auto t0 = Clock::now();
      const auto wall0 = std::chrono::system_clock::now();
      bool seen = false;
      while (Clock::now() - t0 < 2s) {
        if (near(s.client_pixel(x, y), kColours[colour])) {
          seen = true;
          break;
        }
      }
      const double d = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (i >= warmup) {
        if (trace)
          std::fprintf(trace, "%s %u %.6f %.3f %.6f\n", ours ? "ours" : "reference",
                       static_cast<unsigned>(s.port),
                       std::chrono::duration<double>(wall0.time_since_epoch()).count(),
                       seen ? d : -1.0,
                       std::chrono::duration<double>(t0.time_since_epoch()).count());
        if (seen)
          ms.push_back(d);
        else
          ++timeouts;
      }
      // An irregular gap, so the flips do not lock onto either server's frame clock.
      std::this_thread::sleep_for(std::chrono::milliseconds(60 + rng() % 90));
    }
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    const auto pct = [&](double p) {
      return sorted.empty()
                 ? 0.0
                 : sorted[std::min(sorted.size() - 1,
                                   static_cast<std::size_t>(p * (sorted.size() - 1) + 0.5))];
    };
    double sum = 0;
    for (double v : sorted) sum += v;
    state.SetIterationTime(pct(0.5) / 1000.0);
    state.counters["median_ms"] = pct(0.5);
    state.counters["p99_ms"] = pct(0.99);
    state.counters["mean_ms"] = sorted.empty() ? 0 : sum / static_cast<double>(sorted.size());
    state.counters["min_ms"] = sorted.empty() ? 0 : sorted.front();
    state.counters["max_ms"] = sorted.empty() ? 0 : sorted.back();
    state.counters["samples"] = static_cast<double>(sorted.size());
    state.counters["timeouts"] = timeouts;
  }
  if (trace) std::fclose(trace);
  state.SetLabel(client_options());
}

}  // namespace

int main(int argc, char** argv) {
  if (!kxbench::tools_installed({"Xvfb", "xfreerdp", "freerdp-shadow-cli", "xdotool"})) return 1;
  benchmark::RegisterBenchmark("GlassToGlass/kx-rdpd", measure, true)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("GlassToGlass/freerdp-shadow-cli", measure, false)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
