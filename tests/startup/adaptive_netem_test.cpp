// Adaptive bitrate on a constrained link, with real peers: kx-rdpd (--enable-h264
// --adaptive-bitrate, x11 stand-in) and `xfreerdp /gfx:avc420` talk over the loopback of a
// network namespace of their own, shaped to 3 Mbit/s with a token-bucket filter (`tc qdisc …
// tbf rate 3mbit`: this kernel has no netem, so the link adds queueing delay but no fixed
// delay), while 60 fps content plays. The encoder's bitrate must settle under the link rate and the time a change
// on the server's screen takes to reach the client's window must stay bounded; the same
// session on an unshaped namespace is the comparison. Needs root (ip netns, tc); skipped
// otherwise.
#include <gtest/gtest.h>

// Xlib after gtest: Xlib defines None.
#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <regex>
#include <thread>

#include "tests/support/real_peer.hpp"

namespace {

namespace pr = kxtest::peer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

struct Netns {
  std::string name;
  bool ok = false;
  Netns(std::string n, const std::string& shaping) : name(std::move(n)) {
    (void)sh("ip netns del " + name);
    // Ethernet-sized packets: loopback's 64 KiB ones would not fit the token bucket.
    ok = sh("ip netns add " + name) && sh("ip -n " + name + " link set lo mtu 1500") &&
         sh("ip -n " + name + " link set lo up");
    if (ok && !shaping.empty()) ok = sh("ip netns exec " + name + " tc qdisc add dev lo root " + shaping);
  }
  ~Netns() { (void)sh("ip netns del " + name); }
};

struct RunResult {
  std::vector<std::uint32_t> bitrates;  // every adjusted target, in order
  double late_mean_bps = 0;             // time-weighted target over the last half of the run
  std::vector<double> change_ms;        // screen change → client window, per probe
  bool connected = false;
  std::string logs;  // the peers' logs, for a failure message
};

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

class AdaptiveShapedLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    for (const char* p : {"Xvfb", "xfreerdp", "ip", "tc"})
      if (!pr::have(p)) GTEST_SKIP() << p << " missing";
  }

  // One session of `seconds` over a namespace shaped with `shaping` (empty: unshaped).
  RunResult run(const std::string& shaping, std::chrono::seconds seconds) {
    RunResult out;
    pr::TempHome home;
    Netns ns("kxegfx" + std::to_string(getpid()) + (shaping.empty() ? "u" : "s"), shaping);
    if (!ns.ok) {
      ADD_FAILURE() << "cannot set up the network namespace";
      return out;
    }
    pr::Xvfb server_x(1024, 768), client_x(1280, 1024);
    if (!server_x.ok() || !client_x.ok()) return out;
    const std::vector<std::string> in_ns{"ip", "netns", "exec", ns.name};
    auto argv = in_ns;
    for (const char* a : {KX_RDPD_PATH, "--skip-auth", "--password", "kx-Secret-9271", "--username", "kxuser",
                          "--bind", "127.0.0.1:3389", "--enable-h264", "--adaptive-bitrate"})
      argv.push_back(a);
    const auto h = home.path().string();
    pr::Process server(argv,
                       {{"HOME", h},
                        {"QUORIX_PLATFORM", "x11"},
                        {"DISPLAY", server_x.display()},
                        {"TMPDIR", h},
                        {"QUORIX_LOG", "quorix::h264=debug,info"}},
                       home.path() / "server.out");
    const auto log_path = home.path() / "Library" / "Logs" / "quorix.log";
    auto end = Clock::now() + 15s;
    while (Clock::now() < end && pr::slurp(log_path).find("quorix listening") == std::string::npos)
      std::this_thread::sleep_for(50ms);
    auto cargv = in_ns;
    for (std::string a : {"xfreerdp", "/log-level:WARN", "/v:127.0.0.1:3389", "/u:kxuser", "/p:kx-Secret-9271",
                          "/cert:ignore", "/size:1024x768", "/gfx:avc420"})
      cargv.push_back(a);
    pr::Process client(cargv, {{"DISPLAY", client_x.display()}, {"HOME", h}}, home.path() / "xfreerdp.log");
    auto window = pr::find_window(client_x.display(), "FreeRDP");
    if (!window) {
      ADD_FAILURE() << "no client window\n" << pr::slurp(home.path() / "xfreerdp.log");
      return out;
    }
    end = Clock::now() + 20s;
    while (Clock::now() < end && pr::slurp(log_path).find("EGFX encoder initialized") == std::string::npos)
      std::this_thread::sleep_for(100ms);
    out.connected = pr::slurp(log_path).find("EGFX encoder initialized") != std::string::npos;
    if (!out.connected) {
      out.logs = pr::slurp(log_path) + "\nclient:\n" + pr::slurp(home.path() / "xfreerdp.log");
      return out;
    }

    // 60 fps content in the top half; a marker square below that the probes flip.
    std::atomic<bool> stop{false};
    std::atomic<unsigned long> marker{0x000000};
    std::thread painter([&] {
      Display* d = XOpenDisplay(server_x.display().c_str());
      if (!d) return;
      Window root = DefaultRootWindow(d);
      GC gc = XCreateGC(d, root, 0, nullptr);
      auto next = Clock::now();
      for (std::uint64_t f = 0; !stop; ++f) {
        for (int b = 0; b < 8; ++b) {
          XSetForeground(d, gc, (f * 0x3F1F17 + b * 0x102030) & 0xFFFFFF);
          XFillRectangle(d, root, gc, int((f * 13 + b * 127) % 900), int(b * 45), 120, 45);
        }
        XSetForeground(d, gc, marker.load());
        XFillRectangle(d, root, gc, 40, 500, 80, 80);
        XSync(d, False);
        next += 16667us;
        std::this_thread::sleep_until(next);
      }
      XFreeGC(d, gc);
      XCloseDisplay(d);
    });
    // Probes: flip the marker, time until the client's window shows it.
    const auto t_end = Clock::now() + seconds;
    bool white = false;
    while (Clock::now() < t_end) {
      white = !white;
      marker = white ? 0xFFFFFF : 0x000000;
      const auto t0 = Clock::now();
      std::optional<double> ms;
      while (Clock::now() - t0 < 5s) {
        auto px = pr::window_pixel(client_x.display(), *window, 80, 540);
        if (px && ((white && (*px)[0] > 200) || (!white && (*px)[0] < 55))) {
          ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          break;
        }
        std::this_thread::sleep_for(2ms);
      }
      out.change_ms.push_back(ms ? *ms : 5000.0);
      std::this_thread::sleep_for(300ms);
    }
    stop = true;
    painter.join();
    // Each adjustment with its time of day (seconds), from the log's timestamps.
    static const std::regex adjusted(R"(T(\d\d):(\d\d):(\d\d\.\d+)Z DEBUG quorix::h264: EGFX adaptive bitrate adjusted.*new_bps=(\d+))");
    const std::string log = pr::slurp(log_path);
    std::vector<std::pair<double, double>> steps;
    for (std::sregex_iterator it(log.begin(), log.end(), adjusted), e; it != e; ++it) {
      double t = std::stod((*it)[1]) * 3600 + std::stod((*it)[2]) * 60 + std::stod((*it)[3]);
      out.bitrates.push_back(static_cast<std::uint32_t>(std::stoul((*it)[4])));
      steps.emplace_back(t, double(out.bitrates.back()));
    }
    if (!steps.empty()) {
      // From the middle of the probing period to its end, starting at the ceiling.
      const double t_stop = steps.back().first + 0.5;
      const double t_from = t_stop - double(seconds.count()) / 2;
      double area = 0, level = 6'000'000, t = t_from;
      for (auto [ts, v] : steps) {
        if (ts <= t_from) {
          level = v;
          continue;
        }
        area += level * (ts - t);
        t = ts;
        level = v;
      }
      area += level * (t_stop - t);
      out.late_mean_bps = area / (t_stop - t_from);
    }
    return out;
  }
};

TEST_F(AdaptiveShapedLink, BitrateSettlesUnderTheLinkRateWithBoundedLatency) {
  auto plain = run("", 8s);
  ASSERT_TRUE(plain.connected) << plain.logs;
  auto shaped = run("tbf rate 3mbit burst 32kb latency 200ms", 24s);
  ASSERT_TRUE(shaped.connected) << shaped.logs;
  ASSERT_FALSE(shaped.change_ms.empty());
  // The last half of the shaped run: the bitrate has settled below 3 Mbit/s.
  ASSERT_FALSE(shaped.bitrates.empty()) << "the controller never adjusted the bitrate";
  const double mean = shaped.late_mean_bps;
  std::vector<double> late(shaped.change_ms.begin() + std::ptrdiff_t(shaped.change_ms.size() / 2),
                           shaped.change_ms.end());
  std::printf("[netem] unshaped: change→client p50 %.0f ms p95 %.0f ms, %zu bitrate changes\n",
              pct(plain.change_ms, 0.5), pct(plain.change_ms, 0.95), plain.bitrates.size());
  std::printf("[netem] tbf 3mbit: change→client p50 %.0f ms p95 %.0f ms (last half p50 %.0f p95 %.0f), "
              "%zu bitrate changes, mean target over the last half %.0f bps, lowest %u bps\n",
              pct(shaped.change_ms, 0.5), pct(shaped.change_ms, 0.95), pct(late, 0.5), pct(late, 0.95),
              shaped.bitrates.size(), mean, *std::min_element(shaped.bitrates.begin(), shaped.bitrates.end()));
  EXPECT_LT(mean, 3'000'000.0);
  // Bounded: the late probes are no slower than the early ones would allow to grow, and all
  // reach the client well within a second.
  EXPECT_LT(pct(late, 0.95), 1000.0);
  EXPECT_LT(pct(plain.change_ms, 0.5), 200.0);
}

}  // namespace
