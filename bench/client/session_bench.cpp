// The client's connection and input paths, side by side with a reference in one run:
//  - BM_ConnectToConnected: TCP connect to "connected" (the whole connection sequence: X.224,
//    TLS, CredSSP, MCS, licensing, capabilities, finalization) against our kx-rdpd on loopback,
//    beside BM_XfreerdpAuthOnly, the whole run of `xfreerdp +auth-only` against the same server
//    (TCP, TLS and CredSSP, then exit), for scale;
//  - BM_CommandLineToPdu: one "key" or "mouse" command line read, queued, turned into fast-path
//    input by the session loop and written to the socket, measured until a scripted server on
//    loopback has the PDU; p50 and p99 as counters.
// GCC 12 reports a false mismatched new/delete inside the coroutine frames of asio awaitables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/src/channels.hpp"
#include "client/src/config.hpp"
#include "client/src/connector.hpp"
#include "client/src/protocol.hpp"
#include "client/src/session.hpp"
#include "common/rdp/core/fastpath_input.hpp"
#include "common/rdp/core/framing.hpp"
#include "common/rdp/core/mcs.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::uint16_t free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

void set_percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// ---- our server, shared by the two connection benchmarks -------------------------------------

struct OwnServer {
  std::string home;
  std::string token = "kx-bench-token-0123456789abcdefghijklmnopqrstuvwxyz";
  int port = 0;
  pid_t pid = -1;
  pid_t xvfb = -1;
  std::string display;

  bool start() {
#ifdef KX_RDPD_BINARY
    char tmpl[] = "/tmp/kx-bench-connect-XXXXXX";
    home = mkdtemp(tmpl);
    std::filesystem::create_directories(home + "/certs");
    std::ofstream(home + "/certs/velmora-token") << token;
    chmod((home + "/certs/velmora-token").c_str(), 0600);
    port = free_port();
    pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      setenv("HOME", home.c_str(), 1);
      setenv("QUORIX_PLATFORM", "sim", 1);
      setenv("TMPDIR", home.c_str(), 1);
      std::string bind = "127.0.0.1:" + std::to_string(port);
      std::string certs = home + "/certs";
      execl(KX_RDPD_BINARY, KX_RDPD_BINARY, "--token-only", "--cert-dir", certs.c_str(),
            "--username", "kxuser", "--bind", bind.c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 400; ++i) {
      std::ifstream log(home + "/Library/Logs/quorix.log");
      std::string text((std::istreambuf_iterator<char>(log)), {});
      if (text.find("quorix listening") != std::string::npos) return true;
      std::this_thread::sleep_for(25ms);
    }
#endif
    return false;
  }
  bool start_xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    xvfb = fork();
    if (xvfb == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset", nullptr);
      _exit(127);
    }
    close(fds[1]);
    // Xvfb writes the number and the newline separately: read up to the newline, since closing
    // the pipe before the second write would end Xvfb with SIGPIPE.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    for (char c; poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n';) number += c;
    close(fds[0]);
    if (!number.empty()) display = ":" + number;
    return !display.empty();
  }
  ~OwnServer() {
    for (pid_t p : {pid, xvfb}) {
      if (p <= 0) continue;
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
    if (!home.empty()) std::filesystem::remove_all(home);
  }
};

OwnServer& own_server() {
  static OwnServer s;
  static bool started = s.start();
  (void)started;
  return s;
}

void BM_ConnectToConnected(benchmark::State& state) {
  auto& srv = own_server();
  if (srv.pid <= 0) {
    state.SkipWithError("kx-rdpd did not start");
    return;
  }
  kx_rdp::protocol::Connect c;
  c.host = "127.0.0.1";
  c.port = static_cast<std::uint16_t>(srv.port);
  c.username = "kxuser";
  c.password = kx_rdp::SecretString(srv.token);
  c.width = 1024;
  c.height = 768;
  std::vector<double> us;
  for (auto _ : state) {
    asio::io_context io(1);
    bool ok = false;
    auto t0 = Clock::now();
    auto body = [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto transport = std::make_shared<kx_rdp::Transport>(asio::ip::tcp::socket(ex));
      asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), c.port);
      std::error_code ec;
      co_await transport->socket().async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      rdp::core::StaticChannelSet channels;
      channels.insert(std::make_unique<kx_rdp::channels::DrdynvcClient>());
      auto r = co_await kx_rdp::connect_sequence(*transport, kx_rdp::config(c), c.host, "127.0.0.1",
                                                 std::move(channels));
      ok = r.ok();
      if (!ok) fprintf(stderr, "connect failed: %s\n", r.error().to_string().c_str());
      // Leave politely, so the server does not count the next connection as an eviction.
      if (ok) {
        auto leave = rdp::core::DisconnectProviderUltimatum{3};
        base::ByteWriter w;
        (void)rdp::core::encode_mcs_frame(w, leave);
        (void)co_await transport->write_all(w.buffer());
      }
      transport->close();
    };
    asio::co_spawn(io, body(), asio::detached);
    io.run();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!ok) {
      state.SkipWithError("the connection failed");
      return;
    }
    state.PauseTiming();
    std::this_thread::sleep_for(50ms);  // the server winds the session down
    state.ResumeTiming();
  }
  set_percentiles(state, us);
}
BENCHMARK(BM_ConnectToConnected)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_XfreerdpAuthOnly(benchmark::State& state) {
  auto& srv = own_server();
  if (srv.pid <= 0 || std::system("command -v xfreerdp >/dev/null 2>&1") != 0) {
    state.SkipWithError("kx-rdpd or xfreerdp is not available");
    return;
  }
  if (srv.display.empty() && !srv.start_xvfb()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  const std::string cmd = "DISPLAY=" + srv.display +
                          " xfreerdp /log-level:OFF /v:127.0.0.1:" + std::to_string(srv.port) +
                          " /u:kxuser /p:" + srv.token + " /cert:ignore +auth-only >/dev/null 2>&1";
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    int st = std::system(cmd.c_str());
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      state.SkipWithError("xfreerdp +auth-only failed");
      return;
    }
    state.PauseTiming();
    std::this_thread::sleep_for(50ms);
    state.ResumeTiming();
  }
  set_percentiles(state, us);
}
BENCHMARK(BM_XfreerdpAuthOnly)->Unit(benchmark::kMillisecond)->Iterations(30);

// ---- command line to fast-path PDU -------------------------------------------------------------

// A scripted server that counts the fast-path PDUs it receives.
struct CountingServer {
  int listen_fd = -1, conn = -1, port = 0;
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread reader;
  CountingServer() {
    listen_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_fd, 1);
    socklen_t len = sizeof a;
    getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  void serve() {
    conn = accept(listen_fd, nullptr, nullptr);
    reader = std::thread([this] {
      rdp::core::FrameReader frames;
      std::uint8_t buf[65536];
      while (!stop) {
        ssize_t n = recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        frames.feed(base::ByteView(buf, static_cast<size_t>(n)));
        for (;;) {
          auto f = frames.next();
          if (!f.ok() || !f->has_value()) break;
          if ((*f)->kind != rdp::core::FrameKind::Tpkt)
            received.fetch_add(1, std::memory_order_release);
        }
      }
    });
  }
  ~CountingServer() {
    stop = true;
    if (conn >= 0) shutdown(conn, SHUT_RDWR);
    if (reader.joinable()) reader.join();
    if (conn >= 0) close(conn);
    close(listen_fd);
  }
};

void BM_CommandLineToPdu(benchmark::State& state) {
  const bool mouse = state.range(0) == 1;
  int null = open("/dev/null", O_WRONLY);
  int old_fd = kx_rdp::protocol::set_output_fd(null);
  CountingServer server;
  asio::io_context io(1);
  auto transport = std::make_shared<kx_rdp::Transport>(asio::ip::tcp::socket(io));
  std::error_code ec;
  transport->socket().connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                      static_cast<std::uint16_t>(server.port)),
                              ec);
  server.serve();
  kx_rdp::ConnectionResult r;
  r.user_channel_id = 1007;
  r.io_channel_id = 1003;
  r.desktop_width = 1024;
  r.desktop_height = 768;
  auto [sender, receiver] = kx_rdp::make_command_queue();
  auto body = [&, t = transport]() mutable -> asio::awaitable<void> {
    (void)co_await kx_rdp::session::run(t, std::move(r), receiver,
                                        kx_rdp::make_shared_local_item());
  };
  asio::co_spawn(io, body(), asio::detached);
  std::thread loop([&] { io.run(); });

  const std::string key_line = R"({"cmd":"key","scancode":30,"down":true})";
  std::vector<std::string> mouse_lines;
  for (int i = 0; i < 64; ++i)
    mouse_lines.push_back(R"({"cmd":"mouse","x":)" + std::to_string(i * 17) + R"(,"y":)" +
                          std::to_string(i * 11) + R"(,"buttons":)" + std::to_string(i % 2) + "}");
  std::vector<double> us;
  std::uint64_t expected = 0;
  size_t i = 0;
  for (auto _ : state) {
    const std::string& line = mouse ? mouse_lines[i++ % mouse_lines.size()] : key_line;
    auto t0 = Clock::now();
    auto cmd = kx_rdp::protocol::read_command_line(line);
    if (!cmd || !*cmd) {
      state.SkipWithError("the line did not parse");
      break;
    }
    sender.send(std::move(**cmd));
    ++expected;
    while (server.received.load(std::memory_order_acquire) < expected) {
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  sender.send(kx_rdp::protocol::Command{kx_rdp::protocol::Command::Quit{}});
  loop.join();
  kx_rdp::protocol::set_output_fd(old_fd);
  close(null);
  set_percentiles(state, us);
}
BENCHMARK(BM_CommandLineToPdu)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("mouse")
    ->Iterations(20000)
    ->Unit(benchmark::kMicrosecond);

// The floor for scale: the benchmark thread writes an already encoded fast-path PDU straight to
// the socket and waits until the same scripted server has it (no parsing, no queue, no loop).
void BM_RawPduWriteFloor(benchmark::State& state) {
  CountingServer server;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(server.port));
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  server.serve();
  auto pdu = rdp::core::encode_fastpath_input(
      std::vector<rdp::core::FastPathInputEvent>{rdp::core::FastPathScancodeEvent{0, 30}});
  std::vector<double> us;
  std::uint64_t expected = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    (void)!write(fd, pdu->data(), pdu->size());
    ++expected;
    while (server.received.load(std::memory_order_acquire) < expected) {
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  close(fd);
  set_percentiles(state, us);
}
BENCHMARK(BM_RawPduWriteFloor)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
