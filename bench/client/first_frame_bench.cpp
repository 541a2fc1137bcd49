// Time to the first picture: from the start of a kx-rdp process until its first "frame" event
// on standard output, over fresh connections at 1024×768 to our kx-rdpd (x11 stand-in on an
// Xvfb) and to freerdp-shadow-cli (network-level authentication, on an Xvfb of the same size),
// the two interleaved connection by connection so that load on the machine cancels out in the
// ratio. The time is split into stages from the client's own log (KX_RDP_LOG at debug level for
// the connector and the session, wall-clock stamps) and the arrival of the events:
//   tcp      process start → TCP connected
//   tls      → TLS established
//   nla      → CredSSP done
//   connect  → "connected" event (MCS, licensing, capabilities, finalization)
//   pdu      → the first desktop update started decoding
//   frame    → "frame" event read (decode, PNG encode, the wait for the loop's tick)
// Two marks beside the stages, each from process start:
//   lib      the decoding library loaded and its RemoteFX context made (on a thread of its own
//            from the start, so it overlaps the stages above)
//   floor    the "connected" event plus one tick of the session loop (33 ms): the loop's first
//            tick comes when the session starts, so a picture that arrives after it waits for
//            the second one, and no first frame comes before this mark
// Counters are the medians of each stage (ms, each from the previous mark) and of the total.
//
// Environment:
//   KX_FIRST_FRAME_RUNS        connections per server (default 7)
//   KX_FIRST_FRAME_SERVER_ENV  extra NAME=VALUE pairs (space separated) for kx-rdpd
//   KX_FIRST_FRAME_LOG_DIR     a folder that keeps each connection's client log
//   KX_FIRST_FRAME_CLIENT, KX_FIRST_FRAME_SERVER  other kx-rdp / kx-rdpd binaries to measure
//                              (an earlier build, for a before/after comparison)
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/client/peer_harness.hpp"

namespace {

using namespace kx_rdp_test;
using namespace std::chrono_literals;
using Wall = std::chrono::system_clock;

constexpr int kWidth = 1024, kHeight = 768;
constexpr const char* kUser = "kxuser";
constexpr const char* kShadowPassword = "Sh4dow-pw!";

// Marks in the order they happen; the stage of a mark is the time since the previous one.
constexpr const char* kStages[] = {"tcp", "tls", "nla", "connect", "pdu", "frame"};
constexpr size_t kStageCount = std::size(kStages);

std::string binary(const char* env, const char* built) {
  const char* v = std::getenv(env);
  return v && *v ? v : built;
}

int runs_wanted() {
  const char* v = std::getenv("KX_FIRST_FRAME_RUNS");
  return v ? std::max(1, std::atoi(v)) : 7;
}

std::vector<std::string> split(const char* s) {
  std::vector<std::string> out;
  std::istringstream in(s ? s : "");
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// "2026-01-02T03:04:05.123456Z ..." of a client log line → wall-clock instant.
std::optional<Wall::time_point> stamp_of(const std::string& line) {
  std::tm tm{};
  int micros = 0;
  if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micros) != 7)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return Wall::from_time_t(timegm(&tm)) + std::chrono::microseconds(micros);
}

// The first log line holding `needle`, as an instant; with `minus_field`, the integer field of
// that name (microseconds) is taken off.
std::optional<Wall::time_point> log_mark(const std::string& log, const std::string& needle,
                                         const char* minus_field = nullptr) {
  auto at = log.find(needle);
  if (at == std::string::npos) return std::nullopt;
  const auto begin = log.rfind('\n', at);
  const auto end = log.find('\n', at);
  const std::string line =
      log.substr(begin == std::string::npos ? 0 : begin + 1,
                 end == std::string::npos ? std::string::npos : end - (begin + 1));
  auto t = stamp_of(line);
  if (!t || !minus_field) return t;
  const auto f = line.find(std::string(" ") + minus_field + "=");
  if (f == std::string::npos) return t;
  return *t -
         std::chrono::microseconds(std::atoll(line.c_str() + f + std::strlen(minus_field) + 2));
}

struct Run {
  bool ok = false;
  std::string error;
  double stage_ms[kStageCount] = {};
  double total_ms = 0;
  double lib_ms = 0, floor_ms = 0;
};

constexpr auto kTick = std::chrono::milliseconds(33);

// A server on an Xvfb of its own; `port` is 0 until it listens.
struct Server {
  TempDir home;
  std::unique_ptr<Xvfb> x;
  std::unique_ptr<Process> process;
  int port = 0;
  std::string name, user, password, error;

  bool start_ours() {
    x = std::make_unique<Xvfb>("1024x768x24");
    if (x->name().empty()) return fail("Xvfb did not start");
    name = "kx-rdpd";
    user = kUser;
    password = "kx-bench-token-0123456789abcdefghijklmnopqrstuvwxyz";
    std::filesystem::create_directories(home.path + "/certs");
    std::ofstream(home.path + "/certs/velmora-token") << password;
    chmod((home.path + "/certs/velmora-token").c_str(), 0600);
    const int p = free_port();
    std::map<std::string, std::string> env{{"HOME", home.path},
                                           {"QUORIX_PLATFORM", "x11"},
                                           {"DISPLAY", x->name()},
                                           {"TMPDIR", home.path}};
    for (const auto& kv : split(std::getenv("KX_FIRST_FRAME_SERVER_ENV"))) {
      const auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    process = std::make_unique<Process>(
        std::vector<std::string>{binary("KX_FIRST_FRAME_SERVER", KX_RDPD_BINARY), "--token-only",
                                 "--cert-dir", home.path + "/certs", "--username", kUser, "--bind",
                                 "127.0.0.1:" + std::to_string(p)},
        env, home.path + "/server.out");
    for (int i = 0; i < 600; ++i) {
      if (read_file(home.path + "/Library/Logs/quorix.log").find("quorix listening") !=
          std::string::npos) {
        port = p;
        return true;
      }
      std::this_thread::sleep_for(25ms);
    }
    return fail("kx-rdpd did not listen");
  }

  bool start_shadow() {
    x = std::make_unique<Xvfb>("1024x768x24");
    if (x->name().empty()) return fail("Xvfb did not start");
    name = "freerdp-shadow-cli";
    user = "alice";
    password = kShadowPassword;
    const std::string sam = home.path + "/sam";
    if (std::system(("winpr-hash -u " + user + " -p '" + password + "' -f sam > " + sam).c_str()) !=
        0)
      return fail("winpr-hash failed");
    // It now and then fails to come up on a port right after another instance: retry.
    for (int attempt = 0; attempt < 3; ++attempt) {
      const int p = free_port();
      process = std::make_unique<Process>(
          std::vector<std::string>{"freerdp-shadow-cli", "/port:" + std::to_string(p),
                                   "/bind-address:127.0.0.1", "/sec:nla", "+auth",
                                   "/sam-file:" + sam},
          std::map<std::string, std::string>{{"DISPLAY", x->name()}, {"HOME", home.path}},
          home.path + "/shadow.log");
      for (int i = 0; i < 100; ++i) {
        if (std::system(
                ("bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(p) + "' 2>/dev/null")
                    .c_str()) == 0) {
          port = p;
          // The probe above was a connection of its own; let the server forget it.
          std::this_thread::sleep_for(300ms);
          return true;
        }
        std::this_thread::sleep_for(50ms);
      }
    }
    return fail("freerdp-shadow-cli did not listen");
  }

  bool fail(std::string e) {
    error = std::move(e);
    return false;
  }
};

// One fresh kx-rdp process, connected until its first "frame" event, then told to quit.
Run measure(const Server& srv, int n) {
  Run r;
  TempDir client_home;
  const std::string log = client_home.path + "/client.log";
  const auto t0 = Wall::now();
  Client c(binary("KX_FIRST_FRAME_CLIENT", KX_RDP_BINARY),
           {{"HOME", client_home.path},
            {"KX_RDP_LOG",
             "kx_rdp::driver=info,kx_rdp::connector=debug,"
             "kx_rdp::session=debug,kx_rdp::library=debug"},
            {"KX_RDP_LOG_FILE", log}});
  c.send(connect_line(srv.port, srv.user, srv.password, kWidth, kHeight));
  std::optional<Wall::time_point> connected, frame;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!frame && std::chrono::steady_clock::now() < deadline) {
    auto e = c.next_event(1s);
    if (!e) {
      if (c.wait_exit(0ms)) break;
      continue;
    }
    const auto now = Wall::now();
    if (e->find(R"("event":"connected")") != std::string::npos) connected = now;
    if (e->find(R"("event":"frame")") != std::string::npos) frame = now;
    if (e->find(R"("event":"error")") != std::string::npos ||
        e->find(R"("event":"disconnected")") != std::string::npos) {
      r.error = *e;
      break;
    }
  }
  c.send(R"({"cmd":"quit"})");
  c.wait_exit(5s);
  if (!connected || !frame) {
    if (r.error.empty()) r.error = "no frame within 20 s (connection " + std::to_string(n) + ")";
    return r;
  }
  const std::string text = read_file(log);
  if (const char* keep = std::getenv("KX_FIRST_FRAME_LOG_DIR"))
    std::ofstream(std::string(keep) + "/" + srv.name + "-" + std::to_string(n) + ".log") << text;
  const std::optional<Wall::time_point> marks[kStageCount] = {
      log_mark(text, "TCP connected"),
      log_mark(text, "TLS established"),
      log_mark(text, "CredSSP done"),
      connected,
      log_mark(text, "first desktop update", "decode_us"),
      frame};
  auto prev = t0;
  for (size_t i = 0; i < kStageCount; ++i) {
    // A mark that is missing counts into the next stage.
    if (!marks[i]) continue;
    r.stage_ms[i] = std::chrono::duration<double, std::milli>(*marks[i] - prev).count();
    prev = *marks[i];
  }
  r.total_ms = std::chrono::duration<double, std::milli>(*frame - t0).count();
  if (auto lib = log_mark(text, "decoding library ready"))
    r.lib_ms = std::chrono::duration<double, std::milli>(*lib - t0).count();
  r.floor_ms = std::chrono::duration<double, std::milli>(*connected + kTick - t0).count();
  r.ok = true;
  return r;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Results {
  std::vector<Run> ours, shadow;
  std::string ours_error, shadow_error;
};

// Both servers up, then the connections alternately, so both sides see the same load.
const Results& results() {
  static const Results res = [] {
    Results r;
    Server ours, shadow;
    if (!ours.start_ours()) r.ours_error = ours.error;
    if (!shadow.start_shadow()) r.shadow_error = shadow.error;
    const int runs = runs_wanted();
    for (int i = 0; i < runs; ++i) {
      if (r.ours_error.empty()) {
        Run x = measure(ours, i);
        if (!x.ok) r.ours_error = x.error;
        r.ours.push_back(x);
      }
      std::this_thread::sleep_for(200ms);  // each server winds the session down
      if (r.shadow_error.empty()) {
        Run x = measure(shadow, i);
        if (!x.ok) r.shadow_error = x.error;
        r.shadow.push_back(x);
      }
      std::this_thread::sleep_for(200ms);
    }
    for (const auto* side : {&r.ours, &r.shadow}) {
      for (const auto& x : *side) {
        std::fprintf(stderr,
                     "%-18s total %7.1f ms:", side == &r.ours ? "kx-rdpd" : "freerdp-shadow-cli",
                     x.total_ms);
        for (size_t k = 0; k < kStageCount; ++k)
          std::fprintf(stderr, " %s %.1f", kStages[k], x.stage_ms[k]);
        std::fprintf(stderr, " | lib %.1f floor %.1f\n", x.lib_ms, x.floor_ms);
      }
    }
    return r;
  }();
  return res;
}

double median_total(const std::vector<Run>& runs) {
  std::vector<double> v;
  for (const auto& x : runs)
    if (x.ok) v.push_back(x.total_ms);
  return median(v);
}

void report(benchmark::State& state, bool ours) {
  const Results& res = results();
  const auto& runs = ours ? res.ours : res.shadow;
  const auto& error = ours ? res.ours_error : res.shadow_error;
  for (auto _ : state) {
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(median_total(runs) / 1000.0);
  }
  if (!error.empty()) return;
  for (size_t i = 0; i < kStageCount; ++i) {
    std::vector<double> v;
    for (const auto& x : runs) v.push_back(x.stage_ms[i]);
    state.counters[std::string(kStages[i]) + "_ms"] = median(v);
  }
  std::vector<double> lib, floors;
  for (const auto& x : runs) {
    lib.push_back(x.lib_ms);
    floors.push_back(x.floor_ms);
  }
  state.counters["lib_ms"] = median(lib);
  state.counters["floor_ms"] = median(floors);
  state.counters["total_ms"] = median_total(runs);
  state.counters["runs"] = static_cast<double>(runs.size());
  if (ours && res.shadow_error.empty() && median_total(res.shadow) > 0)
    state.counters["ratio"] = median_total(res.ours) / median_total(res.shadow);
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* p : {"Xvfb", "freerdp-shadow-cli", "winpr-hash"})
    if (!on_path(p)) {
      std::fprintf(stderr, "%s is missing\n", p);
      return 1;
    }
  benchmark::RegisterBenchmark("FirstFrame/kx-rdpd", report, true)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("FirstFrame/freerdp-shadow-cli", report, false)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
