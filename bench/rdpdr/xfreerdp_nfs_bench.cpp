// A redirected drive end to end: the real kx-rdpd with drive redirection and xfreerdp
// /drive:NAME,PATH over loopback, either directly or through a delaying relay that holds every
// chunk of the RDP connection 10 ms in each direction (20 ms added round trip; this machine's
// kernel has no netem qdisc, so the delay is added in user space, on the RDP leg only).
// libnfs's nfs-cp and nfs-ls are the NFS client of the server's loopback NFS server. Measured:
// write and read MB/s of a 32 MiB file, listing 10, 1,000 and 10,000 entries, and the client
// requests (IRPs, counted from the server's debug log) of each.
#include <benchmark/benchmark.h>
#include <netinet/tcp.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>

#include "tests/support/real_peer.hpp"

namespace {

namespace pr = kxtest::peer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Relays one TCP connection from its own loopback port to `target`, holding each chunk `delay`
// before passing it on, in both directions.
class DelayRelay {
 public:
  DelayRelay(std::uint16_t target, std::chrono::milliseconds delay) : delay_(delay) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this, target] {
      int c = ::accept(listen_, nullptr, nullptr);
      if (c < 0) return;
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in t{};
      t.sin_family = AF_INET;
      t.sin_port = htons(target);
      t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(s, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) return;
      for (int fd : {c, s}) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      fds_[0] = c;
      fds_[1] = s;
      dirs_[0].start(c, s, delay_);
      dirs_[1].start(s, c, delay_);
    });
  }
  ~DelayRelay() {
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    if (accept_.joinable()) accept_.join();
    for (int fd : fds_)
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    for (auto& d : dirs_) d.stop();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  std::uint16_t port() const { return port_; }

 private:
  struct Direction {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::vector<char>>> q;
    bool done = false;
    std::thread reader, writer;
    void start(int from, int to, std::chrono::milliseconds delay) {
      reader = std::thread([this, from, delay] {
        std::vector<char> buf(65536);
        for (;;) {
          ssize_t r = ::recv(from, buf.data(), buf.size(), 0);
          std::lock_guard l(mu);
          if (r <= 0) {
            done = true;
            cv.notify_all();
            return;
          }
          q.emplace_back(std::chrono::steady_clock::now() + delay,
                         std::vector<char>(buf.begin(), buf.begin() + r));
          cv.notify_all();
        }
      });
      writer = std::thread([this, to] {
        std::unique_lock l(mu);
        for (;;) {
          cv.wait(l, [&] { return done || !q.empty(); });
          if (q.empty()) {
            ::shutdown(to, SHUT_WR);
            return;
          }
          auto [when, data] = std::move(q.front());
          q.pop_front();
          l.unlock();
          std::this_thread::sleep_until(when);
          for (size_t sent = 0; sent < data.size();) {
            ssize_t w = ::send(to, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (w <= 0) break;
            sent += static_cast<size_t>(w);
          }
          l.lock();
        }
      });
    }
    void stop() {
      if (reader.joinable()) reader.join();
      if (writer.joinable()) writer.join();
    }
  };
  std::chrono::milliseconds delay_;
  int listen_ = -1;
  int fds_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread accept_;
  Direction dirs_[2];
};

struct Env {
  std::unique_ptr<DelayRelay> relay;
  pr::TempHome home_holder;
  fs::path home, share;
  std::unique_ptr<pr::Xvfb> viewer;
  std::unique_ptr<pr::Process> server, client;
  std::uint16_t nfs_port = 0;
  bool ok = false;

  explicit Env(int rtt_ms) {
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
    const std::uint16_t port = pr::free_loopback_port();
    std::uint16_t client_port = port;
    if (rtt_ms > 0) {
      relay = std::make_unique<DelayRelay>(port, std::chrono::milliseconds(rtt_ms / 2));
      client_port = relay->port();
    }
    viewer = std::make_unique<pr::Xvfb>(1024, 768);
    if (!viewer->ok()) return;
    const char* path = std::getenv("PATH");
    server = std::make_unique<pr::Process>(
        std::vector<std::string>{KX_RDPD_PATH, "--skip-auth", "--password", "kx-Secret-9271",
                                 "--username", "kxuser", "--bind",
                                 "127.0.0.1:" + std::to_string(port), "--enable-drive-redirection"},
        std::vector<std::pair<std::string, std::string>>{
            {"HOME", home.string()},
            {"QUORIX_PLATFORM", "sim"},
            {"QUORIX_LOG", "debug"},
            {"QUORIX_LOG_MAX_BYTES", "4000000000"},  // one file: the IRPs are counted in it
            {"TMPDIR", home.string()},
            {"PATH", (home / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}},
        home / "server.out");
    if (!wait_for([&] { return has(log(), "quorix listening"); }, 15s)) return;
    client = std::make_unique<pr::Process>(
        std::vector<std::string>{"xfreerdp", "/log-level:WARN",
                                 "/v:127.0.0.1:" + std::to_string(client_port), "/u:kxuser",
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
    relay.reset();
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
    pr::Process p(argv, {}, home / "cmd.out");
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
  if (!e.ok)
    return state.SkipWithError("environment did not start (root, Xvfb, xfreerdp, libnfs-utils?)");
  std::string data(kFile, '\0');
  std::mt19937 g(5);
  for (auto& c : data) c = static_cast<char>(g());
  std::ofstream(e.home / "src.bin", std::ios::binary) << data;
  const size_t before = e.irps();
  int n = 0;  // nfs-cp creates exclusively: a new name each time
  for (auto _ : state)
    if (!e.run(
            {"nfs-cp", (e.home / "src.bin").string(), e.url("/w" + std::to_string(n++) + ".bin")}))
      return state.SkipWithError("nfs-cp failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFile));
  report(state, e, before, static_cast<double>(state.iterations() * kFile) / 1e6);
}
void BM_Read(benchmark::State& state) {
  auto& e = env(static_cast<int>(state.range(0)));
  if (!e.ok)
    return state.SkipWithError("environment did not start (root, Xvfb, xfreerdp, libnfs-utils?)");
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
  if (!e.ok)
    return state.SkipWithError("environment did not start (root, Xvfb, xfreerdp, libnfs-utils?)");
  const auto n = static_cast<int>(state.range(1));
  auto dir = e.share / ("list" + std::to_string(n));
  fs::create_directories(dir);
  for (int i = 0; i < n; ++i) std::ofstream(dir / ("f" + std::to_string(i)));
  const size_t before = e.irps();
  for (auto _ : state) {
    if (!e.run({"nfs-ls", e.url("/list" + std::to_string(n))}))
      return state.SkipWithError("nfs-ls failed");
    if (count_of(pr::slurp(e.home / "cmd.out"), "\n") < static_cast<size_t>(n))
      return state.SkipWithError("the listing is short");
  }
  report(state, e, before, 0);
  state.counters["IRPs"] =
      benchmark::Counter(state.counters["IRPs"] / static_cast<double>(state.iterations()));
}

BENCHMARK(BM_Write)->Arg(0)->Arg(20)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Read)->Arg(0)->Arg(20)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_List)
    ->Args({0, 10})
    ->Args({0, 1000})
    ->Args({0, 10000})
    ->Args({20, 10})
    ->Args({20, 1000})
    ->Args({20, 10000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
