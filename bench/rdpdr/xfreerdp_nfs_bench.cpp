// A redirected drive end to end: the real kx-rdpd with drive redirection and xfreerdp
// /drive:NAME,PATH in a network namespace of their own, whose loopback delays the RDP
// connection's packets with tc netem (10 ms each way: 20 ms added round trip) or not at all.
// libnfs's nfs-cp and nfs-ls, in the same namespace, are the NFS client of the server's
// loopback NFS server. Measured: write and read MB/s of a 32 MiB file, listing 10, 1,000 and
// 10,000 entries, and the client requests (IRPs, counted from the server's debug log) of each.
// Needs root (ip netns, tc); the netem delay applies only to the RDP port, never to NFS.
#include <benchmark/benchmark.h>

#include <map>
#include <random>

#include "tests/support/real_peer.hpp"

namespace {

namespace pr = kxtest::peer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Env {
  std::string ns;
  pr::TempHome home_holder;
  fs::path home, share;
  std::unique_ptr<pr::Xvfb> viewer;
  std::unique_ptr<pr::Process> server, client;
  std::uint16_t nfs_port = 0;
  bool ok = false;

  explicit Env(int rtt_ms) {
    ns = "kxnfsb-" + std::to_string(::getpid()) + "-" + std::to_string(rtt_ms);
    home = home_holder.path();
    share = home / "share";
    fs::create_directories(share);
    fs::create_directories(home / "bin");
    for (const char* tool : {"mount_nfs", "umount", "open"}) {
      auto p = home / "bin" / tool;
      std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " << (home / tool).string()
                       << ".rec\nexit 0\n";
      fs::permissions(p, fs::perms::owner_all);
    }
    sh("ip netns del " + ns);
    if (!sh("ip netns add " + ns) || !sh("ip -n " + ns + " link set lo up")) return;
    const std::uint16_t port = 33890;  // the namespace is ours alone
    if (rtt_ms > 0) {
      const std::string tc = "ip netns exec " + ns + " tc ";
      const std::string delay = std::to_string(rtt_ms / 2) + "ms";
      if (!sh(tc + "qdisc add dev lo root handle 1: prio") ||
          !sh(tc + "qdisc add dev lo parent 1:3 handle 30: netem delay " + delay) ||
          !sh(tc + "filter add dev lo protocol ip parent 1:0 prio 1 u32 match ip dport " +
              std::to_string(port) + " 0xffff flowid 1:3") ||
          !sh(tc + "filter add dev lo protocol ip parent 1:0 prio 1 u32 match ip sport " +
              std::to_string(port) + " 0xffff flowid 1:3"))
        return;
    }
    viewer = std::make_unique<pr::Xvfb>(1024, 768);
    if (!viewer->ok()) return;
    const char* path = std::getenv("PATH");
    server = std::make_unique<pr::Process>(
        std::vector<std::string>{"ip", "netns", "exec", ns, KX_RDPD_PATH, "--skip-auth",
                                 "--password", "kx-Secret-9271", "--username", "kxuser", "--bind",
                                 "127.0.0.1:" + std::to_string(port),
                                 "--enable-drive-redirection"},
        std::vector<std::pair<std::string, std::string>>{
            {"HOME", home.string()},
            {"QUORIX_PLATFORM", "sim"},
            {"QUORIX_LOG", "debug"},
            {"TMPDIR", home.string()},
            {"PATH", (home / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}},
        home / "server.out");
    if (!wait_for([&] { return has(log(), "quorix listening"); }, 15s)) return;
    client = std::make_unique<pr::Process>(
        std::vector<std::string>{"ip", "netns", "exec", ns, "xfreerdp", "/log-level:WARN",
                                 "/v:127.0.0.1:" + std::to_string(port), "/u:kxuser",
                                 "/p:kx-Secret-9271", "/cert:ignore", "-auto-reconnect",
                                 "/size:800x600", "/drive:bench," + share.string()},
        std::vector<std::pair<std::string, std::string>>{{"DISPLAY", viewer->display()},
                                                         {"HOME", home.string()}},
        home / "xfreerdp.log");
    if (!wait_for([&] { return has(home / "mount_nfs.rec", "127.0.0.1:/"); }, 60s)) return;
    auto rec = pr::slurp(home / "mount_nfs.rec");
    auto at = rec.find(",port=");
    if (at == std::string::npos) return;
    nfs_port = static_cast<std::uint16_t>(std::stoi(rec.substr(at + 6)));
    ok = true;
  }
  ~Env() {
    if (client) client->signal(SIGTERM), client->wait(10s);
    if (server) server->signal(SIGTERM), server->wait(20s);
    client.reset();
    server.reset();
    sh("ip netns del " + ns);
  }
  fs::path log() const { return home / "Library" / "Logs" / "quorix.log"; }
  static bool has(const fs::path& p, const std::string& text) {
    return pr::slurp(p).find(text) != std::string::npos;
  }
  template <class F>
  static bool wait_for(F f, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::string url(const std::string& path) const {
    return "nfs://127.0.0.1/" + path + "?nfsport=" + std::to_string(nfs_port) +
           "&mountport=" + std::to_string(nfs_port) + "&version=3";
  }
  bool run(std::vector<std::string> argv) {
    std::vector<std::string> full{"ip", "netns", "exec", ns};
    full.insert(full.end(), argv.begin(), argv.end());
    pr::Process p(full, {}, home / "cmd.out");
    if (p.wait(600s) == std::optional<int>(0)) return true;
    std::fprintf(stderr, "%s\n", pr::slurp(home / "cmd.out").c_str());
    return false;
  }
  size_t irps() const { return count_of(pr::slurp(log()), "RDPDR: device I/O completion"); }
};

Env& env(int rtt_ms) {
  static std::map<int, std::unique_ptr<Env>> envs;
  auto& e = envs[rtt_ms];
  if (!e) e = std::make_unique<Env>(rtt_ms);
  return *e;
}

constexpr size_t kFile = 32u << 20;

void report(benchmark::State& state, Env& e, size_t irps_before, double mb) {
  state.counters["IRPs"] = static_cast<double>(e.irps() - irps_before);
  if (mb > 0) state.counters["IRPs_per_MB"] = static_cast<double>(e.irps() - irps_before) / mb;
}

void BM_Write(benchmark::State& state) {
  auto& e = env(static_cast<int>(state.range(0)));
  if (!e.ok) return state.SkipWithError("environment did not start (root, ip, tc, xfreerdp?)");
  std::string data(kFile, '\0');
  std::mt19937 g(5);
  for (auto& c : data) c = static_cast<char>(g());
  std::ofstream(e.home / "src.bin", std::ios::binary) << data;
  const size_t before = e.irps();
  int n = 0;  // nfs-cp creates exclusively: a new name each time
  for (auto _ : state)
    if (!e.run({"nfs-cp", (e.home / "src.bin").string(), e.url("/w" + std::to_string(n++) + ".bin")}))
      return state.SkipWithError("nfs-cp failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFile));
  report(state, e, before, static_cast<double>(state.iterations() * kFile) / 1e6);
}
void BM_Read(benchmark::State& state) {
  auto& e = env(static_cast<int>(state.range(0)));
  if (!e.ok) return state.SkipWithError("environment did not start (root, ip, tc, xfreerdp?)");
  std::string data(kFile, 'r');
  std::ofstream(e.share / "r.bin", std::ios::binary) << data;
  const size_t before = e.irps();
  for (auto _ : state) {
    fs::remove(e.home / "dst.bin");
    if (!e.run({"nfs-cp", e.url("/r.bin"), (e.home / "dst.bin").string()}))
      return state.SkipWithError("nfs-cp failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFile));
  report(state, e, before, static_cast<double>(state.iterations() * kFile) / 1e6);
}
void BM_List(benchmark::State& state) {
  auto& e = env(static_cast<int>(state.range(0)));
  if (!e.ok) return state.SkipWithError("environment did not start (root, ip, tc, xfreerdp?)");
  const auto n = static_cast<int>(state.range(1));
  auto dir = e.share / ("list" + std::to_string(n));
  fs::create_directories(dir);
  for (int i = 0; i < n; ++i) std::ofstream(dir / ("f" + std::to_string(i)));
  const size_t before = e.irps();
  for (auto _ : state)
    if (!e.run({"nfs-ls", e.url("/list" + std::to_string(n))}))
      return state.SkipWithError("nfs-ls failed");
  report(state, e, before, 0);
  state.counters["IRPs"] = benchmark::Counter(state.counters["IRPs"] / static_cast<double>(state.iterations()));
}

BENCHMARK(BM_Write)->Arg(0)->Arg(20)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Read)->Arg(0)->Arg(20)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_List)
    ->Args({0, 10})->Args({0, 1000})->Args({0, 10000})->Args({20, 10})->Args({20, 1000})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
