// Peak memory of the server with one live session: a 1920x1080 Xvfb whose whole picture changes
// every 100 ms for 15 s, served to xfreerdp (on an Xvfb of its own) by our kx-rdpd (x11
// platform) and, one after the other in the same run, by freerdp-shadow-cli serving an
// identical Xvfb to the same xfreerdp with the same options. Each codec is one pair of rows:
// RemoteFX ("/rfx") and H.264 through the graphics pipeline ("/gfx:avc420"; kx-rdpd with
// --enable-h264). A third pair is kx-rdpd alone, without and with --enable-h264, serving a
// RemoteFX client that declines the graphics pipeline ("/rfx -gfx"), and likewise a RemoteFX
// client without dynamic channels ("/rfx") and one whose dynamic channels leave the pipeline out
// ("/rfx /dynamic-resolution"): the option must not cost such clients memory.
//
// Counters (MiB, from /proc/<pid>/status): peak_rss (VmHWM at the end of the session),
// end_rss (VmRSS then), idle_peak (VmHWM before the client connected), frames (pictures
// painted). The ratio row gives ours / reference of peak_rss for its codec (for the third pair:
// with / without --enable-h264).
//
// Environment:
//   KX_MEM_SECONDS      length of the changing picture (default 15)
//   KX_MEM_SIZE         desktop size WIDTHxHEIGHT (default 1920x1080)
//   KX_MEM_SERVER_ENV   extra NAME=VALUE pairs (space separated) for kx-rdpd
//   KX_MEM_SERVER_ARGS  extra kx-rdpd arguments (space separated)
//   KX_MEM_SERVER_WRAPPER  a command to run kx-rdpd under, e.g. "heaptrack -o /tmp/rdpd" (the
//                       figures are then the wrapper's, so only for finding where memory goes)
// Counter live: 1 when the client showed the last picture (a check that the session was live).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/peer_session.hpp"

namespace {

namespace pr = kxtest::peer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The desktop's size: 1920x1080, or KX_MEM_SIZE (WIDTHxHEIGHT).
struct Size {
  int width = 1920, height = 1080;
  Size() {
    const char* v = std::getenv("KX_MEM_SIZE");
    int w = 0, h = 0;
    if (v && std::sscanf(v, "%dx%d", &w, &h) == 2 && w >= 64 && h >= 64) width = w, height = h;
  }
};
const Size kSize;
const int kWidth = kSize.width, kHeight = kSize.height;

int seconds_wanted() {
  const char* v = std::getenv("KX_MEM_SECONDS");
  return v ? std::max(2, std::atoi(v)) : 15;
}

// A field of /proc/<pid>/status in MiB ("VmHWM", "VmRSS"), or -1.
double status_mib(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) / 1024.0;
  return -1;
}

// Picture `n`: a diagonal gradient that drifts, with a grid of bright blocks that moves across
// it, so every frame changes most of the screen and in a different way from the last.
struct Picture {
  std::vector<std::uint32_t> pixels =
      std::vector<std::uint32_t>(std::size_t(kWidth) * std::size_t(kHeight));
  XImage* image = nullptr;

  explicit Picture(Display* d) {
    image = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0,
                         reinterpret_cast<char*>(pixels.data()), kWidth, kHeight, 32, kWidth * 4);
  }
  ~Picture() {
    if (image) {
      image->data = nullptr;  // owned by `pixels`
      XDestroyImage(image);
    }
  }
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;

  void render(int n) {
    const int shift = n * 37, bx = (n * 53) % 240, by = (n * 29) % 160;
    for (int y = 0; y < kHeight; ++y) {
      std::uint32_t* row = pixels.data() + std::size_t(y) * kWidth;
      for (int x = 0; x < kWidth; ++x) {
        const std::uint32_t r = (x + shift) & 0xFF, g = (y * 2 + shift / 2) & 0xFF,
                            b = ((x + y) / 3 + n * 11) & 0xFF;
        std::uint32_t px = r << 16 | g << 8 | b;
        if (((x + bx) / 120 + (y + by) / 80) % 5 == 0 && (x + bx) % 120 < 90 && (y + by) % 80 < 50)
          px = 0xF0F0F0 ^ (std::uint32_t(n) * 0x010203u & 0x3F3F3F);
        row[x] = px;
      }
    }
  }

  void show(Display* d) {
    Window root = DefaultRootWindow(d);
    GC gc = DefaultGC(d, DefaultScreen(d));
    XPutImage(d, root, gc, image, 0, 0, 0, 0, kWidth, kHeight);
    XSync(d, False);
  }
};

struct Result {
  double peak = 0;
};
std::map<std::string, Result> results;  // codec/server -> result

bool near(unsigned long px, std::uint32_t want) {
  for (int s = 0; s < 24; s += 8) {
    const int a = static_cast<int>((px >> s) & 0xFF), b = static_cast<int>((want >> s) & 0xFF);
    if (std::abs(a - b) > 40) return false;
  }
  return true;
}

// One session: `options` for the client, `server_args` added to kx-rdpd's; the peak is kept
// under `key`.
void measure(benchmark::State& state, bool ours, std::vector<std::string> options,
             std::vector<std::string> server_args, std::string key) {
  kxbench::Env env;
  std::vector<std::string> args, wrapper;
  if (ours) {
    env = kxbench::split_env(std::getenv("KX_MEM_SERVER_ENV"));
    args = kxbench::split_words(std::getenv("KX_MEM_SERVER_ARGS"));
    args.insert(args.end(), server_args.begin(), server_args.end());
    wrapper = kxbench::split_words(std::getenv("KX_MEM_SERVER_WRAPPER"));
  }
  kxbench::PeerSession s;
  std::unique_ptr<Picture> picture;
  bool ok = s.start_display(kWidth, kHeight);
  if (ok) pr::xdotool(s.server_x->display(), "mousemove 0 0");
  ok = ok && s.start_server(ours, options, env, args, wrapper);
  if (ok) {
    picture = std::make_unique<Picture>(s.server_dpy);
    picture->render(0);
    picture->show(s.server_dpy);
  }
  const double idle_peak = ok ? status_mib(s.server->pid(), "VmHWM") : 0;
  ok = ok && s.start_client(std::max(1600, kWidth + 64), std::max(1000, kHeight + 64), options);
  if (!ok) {
    state.SkipWithError(s.error.c_str());
    for (auto _ : state) {
    }
    return;
  }
  int frames = 0;
  bool live = false;
  unsigned long last_seen = 0;
  std::uint32_t want = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::seconds(seconds_wanted());
    for (auto next = t0; next < end; next += 100ms) {
      std::this_thread::sleep_until(next);
      picture->render(++frames);
      picture->show(s.server_dpy);
    }
    // The session was live: the client shows the last picture within a few seconds.
    const int x = kWidth - 200, y = kHeight - 150;
    want = picture->pixels[std::size_t(y) * kWidth + x];
    for (const auto until = Clock::now() + 5s; Clock::now() < until && !live;) {
      XImage* img = XGetImage(s.client_dpy, s.client_window, x, y, 1, 1, AllPlanes, ZPixmap);
      if (img) {
        last_seen = XGetPixel(img, 0, 0) & 0xFFFFFF;
        live = near(last_seen, want);
        XDestroyImage(img);
      }
      if (!live) std::this_thread::sleep_for(50ms);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  if (!s.server->running()) {
    std::string log = pr::slurp(s.home.path() / "Library" / "Logs" / "quorix.log");
    if (log.size() > 2000) log = log.substr(log.size() - 2000);
    state.SkipWithError(
        ("the server exited during the session: " + pr::slurp(s.home.path() / "server.out") + log)
            .c_str());
    return;
  }
  const double peak = status_mib(s.server->pid(), "VmHWM");
  state.counters["peak_rss"] = peak;
  state.counters["end_rss"] = status_mib(s.server->pid(), "VmRSS");
  state.counters["idle_peak"] = idle_peak;
  state.counters["frames"] = frames;
  state.counters["live"] = live ? 1 : 0;
  // The server's memory is measured either way; a client that did not show the last picture
  // is reported, as the peak then may not hold what a working session holds.
  if (!live)
    std::fprintf(stderr,
                 "%s %s: the client did not show the last picture (%06lx, not %06x); client "
                 "running: %d\n",
                 ours ? "kx-rdpd" : "freerdp-shadow-cli", key.c_str(), last_seen,
                 static_cast<unsigned>(want), s.client->running() ? 1 : 0);
  results[key].peak = peak;
  state.SetLabel(key);
}

// The peak under key `a` against the one under key `b`.
void ratio(benchmark::State& state, std::string a_key, std::string b_key) {
  for (auto _ : state) {
  }
  const double a = results[a_key].peak, b = results[b_key].peak;
  if (a <= 0 || b <= 0) {
    state.SkipWithError("a measurement is missing");
    return;
  }
  state.counters["ours_mib"] = a;
  state.counters["reference_mib"] = b;
  state.counters["ratio"] = a / b;
  state.SetLabel(a_key + " / " + b_key);
}

}  // namespace

int main(int argc, char** argv) {
  // A client window that went away is reported as a session that is not live, not fatal.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  if (!kxbench::tools_installed({"Xvfb", "xfreerdp", "freerdp-shadow-cli", "xdotool"})) return 1;
  using Words = std::vector<std::string>;
  auto session = [](const std::string& name, bool ours, Words options, Words server_args) {
    benchmark::RegisterBenchmark(("SessionPeakRss/" + name).c_str(), measure, ours, options,
                                 server_args, name)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  };
  auto compare = [](const std::string& name, const std::string& a, const std::string& b) {
    benchmark::RegisterBenchmark(("SessionPeakRss/" + name).c_str(), ratio, a, b)->Iterations(1);
  };
  for (const std::string codec : {"/rfx", "/gfx:avc420"}) {
    const std::string name = codec == "/rfx" ? "rfx" : "avc420";
    session(name + "/kx-rdpd", true, {codec}, {});
    session(name + "/freerdp-shadow-cli", false, {codec}, {});
    compare(name + "/ratio", name + "/kx-rdpd", name + "/freerdp-shadow-cli");
  }
  // Clients for which --enable-h264 must cost nothing: one that declines the pipeline in its
  // capabilities, one that joins no dynamic-channel channel at all (RemoteFX alone), and one
  // whose dynamic channels do not include the graphics pipeline.
  const std::pair<std::string, Words> declining[] = {
      {"rfx-declines-gfx", {"/rfx", "-gfx"}},
      {"rfx-no-dynamic-channels", {"/rfx"}},
      {"rfx-dynamic-resolution", {"/rfx", "/dynamic-resolution"}},
  };
  for (const auto& [name, options] : declining) {
    session(name + "/kx-rdpd", true, options, {});
    session(name + "/kx-rdpd-enable-h264", true, options, {"--enable-h264"});
    compare(name + "/ratio", name + "/kx-rdpd-enable-h264", name + "/kx-rdpd");
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
