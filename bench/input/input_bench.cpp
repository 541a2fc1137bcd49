// Input event arrival → native event posted, per handler call: a key press and release, a
// German-layout key (translated), a pointer move and a wheel step, with the recording poster
// (sim) and with the XTest poster on an Xvfb display the program starts (x11). Each benchmark
// reports the p50 and p99 latency of one handler call in microseconds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/platform/displays.hpp"
#include "server/platform/event_poster.hpp"
#include "server/src/input/input_handler.hpp"

namespace quorix::input {
namespace {

// An Xvfb display for the x11 poster, started once; nothing when Xvfb is missing.
struct XDisplay {
  XDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24",
               "-nolisten", "tcp", "-noreset", nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 10000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) name = ":" + number;
  }
  ~XDisplay() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  pid_t pid = -1;
  std::string name;
};

XDisplay& x_display() {
  static XDisplay d;
  return d;
}

struct Rig {
  explicit Rig(bool x11) {
    if (x11) {
      if (x_display().name.empty()) return;
      poster = platform::open_x11_event_poster(x_display().name);
      displays = platform::open_x11_displays(x_display().name);
    } else {
      poster = std::make_unique<platform::SimEventPoster>();
      displays = std::make_unique<platform::SimDisplays>();
    }
    if (!poster || !displays) return;
    InputPlatform p;
    p.poster = poster.get();
    p.ax = &ax;
    p.sources = &platform::input_sources();
    p.displays = displays.get();
    p.runner = &platform::system_command_runner();
    p.clock = &base::system_clock();
    p.run_on_loop = [](std::function<void()>) {};
    p.hud = [](switcher_hud::HudMessage) {};
    ctx = std::make_shared<InputContext>(std::move(p));
    InputHandlerConfig c;
    c.client_size = std::make_shared<std::atomic<std::uint32_t>>((1920u << 16) | 1080u);
    c.client_layout = klid;
    handler = std::make_unique<MacInputHandler>(ctx, std::move(c));
  }
  // Keeps the recording poster from growing without bound.
  void trim() {
    if (auto* sim = dynamic_cast<platform::SimEventPoster*>(poster.get());
        sim && sim->size() > 4096)
      sim->take();
  }
  std::unique_ptr<platform::EventPoster> poster;
  std::unique_ptr<platform::Displays> displays;
  platform::SimAccessibility ax;
  std::shared_ptr<std::atomic<std::uint32_t>> klid =
      std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<InputContext> ctx;
  std::unique_ptr<MacInputHandler> handler;
};

void run(benchmark::State& state, bool x11,
         const std::function<void(MacInputHandler&, std::size_t)>& step, std::uint32_t klid = 0) {
  Rig rig(x11);
  if (!rig.handler) {
    state.SkipWithError("no X display (Xvfb missing)");
    return;
  }
  rig.klid->store(klid);
  std::vector<double> us;
  us.reserve(1 << 16);
  std::size_t i = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    step(*rig.handler, i++);
    auto t1 = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    state.PauseTiming();
    rig.trim();
    state.ResumeTiming();
  }
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void key_step(MacInputHandler& h, std::size_t i) {
  if (i % 2 == 0)
    h.keyboard(tessel::KeyPressed{0x1E, false});
  else
    h.keyboard(tessel::KeyReleased{0x1E, false});
}
void move_step(MacInputHandler& h, std::size_t i) {
  h.mouse(tessel::mouse::Move{std::uint16_t(100 + i % 800), std::uint16_t(100 + (i * 7) % 600)});
}
void wheel_step(MacInputHandler& h, std::size_t i) {
  h.mouse(tessel::mouse::VerticalScroll{std::int16_t(i % 2 ? 120 : -120)});
}

void BM_Key_Sim(benchmark::State& s) { run(s, false, key_step); }
void BM_Key_X11(benchmark::State& s) { run(s, true, key_step); }
void BM_GermanKey_Sim(benchmark::State& s) { run(s, false, key_step, 0x0407); }
void BM_GermanKey_X11(benchmark::State& s) { run(s, true, key_step, 0x0407); }
void BM_Move_Sim(benchmark::State& s) { run(s, false, move_step); }
void BM_Move_X11(benchmark::State& s) { run(s, true, move_step); }
void BM_Wheel_Sim(benchmark::State& s) { run(s, false, wheel_step); }
void BM_Wheel_X11(benchmark::State& s) { run(s, true, wheel_step); }

BENCHMARK(BM_Key_Sim)->Iterations(20000);
BENCHMARK(BM_Key_X11)->Iterations(20000);
BENCHMARK(BM_GermanKey_Sim)->Iterations(20000);
BENCHMARK(BM_GermanKey_X11)->Iterations(4000);
BENCHMARK(BM_Move_Sim)->Iterations(20000);
BENCHMARK(BM_Move_X11)->Iterations(20000);
BENCHMARK(BM_Wheel_Sim)->Iterations(20000);
BENCHMARK(BM_Wheel_X11)->Iterations(4000);

}  // namespace
}  // namespace quorix::input
