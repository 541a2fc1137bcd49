// The set-up the benchmarks against real peers share: a server Xvfb, a server capturing it
// (our kx-rdpd on the x11 platform, or freerdp-shadow-cli as the reference), xfreerdp on an
// Xvfb of its own, and what the server's sockets have sent. Each session has its own HOME,
// port and X displays.
#pragma once

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/real_peer.hpp"

namespace kxbench {

namespace pr = kxtest::peer;
using namespace std::chrono_literals;

using Env = std::vector<std::pair<std::string, std::string>>;

inline std::vector<std::string> split_words(const char* s) {
  std::vector<std::string> out;
  std::istringstream in(s ? s : "");
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Whether every program a benchmark drives is installed; names the first one missing.
inline bool tools_installed(std::initializer_list<const char*> programs) {
  for (const char* p : programs)
    if (!pr::have(p)) {
      std::fprintf(stderr, "%s is missing\n", p);
      return false;
    }
  return true;
}

// NAME=VALUE words (e.g. from an environment variable) as pairs; words without '=' are skipped.
inline Env split_env(const char* s) {
  Env out;
  for (const auto& kv : split_words(s)) {
    const auto eq = kv.find('=');
    if (eq != std::string::npos) out.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return out;
}

// Payload bytes the listening side of `port` has sent on its established TCP connections, from
// the kernel's socket counters (bytes_acked: on loopback every byte sent is acknowledged within
// microseconds). Connections are keyed by the client's port, so one that has closed keeps the
// last value seen; call it often enough to see short-lived connections.
class SentBytes {
 public:
  explicit SentBytes(std::uint16_t port) : port_(port) {}

  std::uint64_t sample() {
    const std::string cmd =
        "ss -tinH state established '( sport = :" + std::to_string(port_) + " )' 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return total();
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    // Each socket: a line with the addresses, then an indented line of counters.
    std::istringstream in(out);
    std::string peer;
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string x; words >> x;) w.push_back(x);
      if (w.size() >= 4 && line[0] != ' ' && line[0] != '\t') {
        peer = w[3];  // Recv-Q Send-Q Local Peer
        continue;
      }
      for (const auto& x : w)
        if (x.rfind("bytes_acked:", 0) == 0 && !peer.empty()) {
          const std::uint64_t v = std::stoull(x.substr(12));
          auto& seen = by_peer_[peer];
          seen = std::max(seen, v);
        }
    }
    return total();
  }

  std::uint64_t total() const {
    std::uint64_t sum = 0;
    for (const auto& [peer, v] : by_peer_) sum += v;
    return sum;
  }

 private:
  std::uint16_t port_;
  std::map<std::string, std::uint64_t> by_peer_;
};

// One measurement session: the server's Xvfb, the server, the client's Xvfb and xfreerdp.
class PeerSession {
 public:
  ~PeerSession() {
    client.reset();
    server.reset();
    for (auto& p : helpers) p.reset();
    if (server_dpy) XCloseDisplay(server_dpy);
    if (client_dpy) XCloseDisplay(client_dpy);
  }

  // The server's desktop: an Xvfb of the given size, opened as `server_dpy`.
  bool start_display(int width, int height) {
    width_ = width;
    height_ = height;
    server_x = std::make_unique<pr::Xvfb>(width, height);
    if (!server_x->ok()) return fail("server Xvfb did not start");
    server_dpy = XOpenDisplay(server_x->display().c_str());
    if (!server_dpy) return fail("cannot open the server display");
    return true;
  }

  // A program on the server's display, ended with the session.
  void run_on_server_display(const std::vector<std::string>& argv, const std::string& name) {
    helpers.push_back(std::make_unique<pr::Process>(
        argv, Env{{"DISPLAY", server_x->display()}, {"HOME", home.path().string()}},
        home.path() / (name + ".out")));
  }

  // kx-rdpd (`ours`) or freerdp-shadow-cli serving the server's display, set up for a client
  // that will run with `client_options`: "/rfx" selects RemoteFX on our side, a /gfx option
  // turns H.264 on. `extra_env` and `extra_args` go to kx-rdpd only; kx-rdpd runs under
  // `wrapper` when one is given (e.g. a heap profiler; the server's pid is then the wrapper's).
  bool start_server(bool ours, const std::vector<std::string>& client_options,
                    const Env& extra_env = {}, const std::vector<std::string>& extra_args = {},
                    const std::vector<std::string>& wrapper = {}) {
    ours_ = ours;
    if (ours) {
      Env env{{"HOME", home.path().string()},
              {"QUORIX_PLATFORM", "x11"},
              {"DISPLAY", server_x->display()},
              {"TMPDIR", home.path().string()}};
      for (const auto& o : client_options)
        if (o == "/rfx") env.emplace_back("QUORIX_BITMAP_CODECS", "remotefx");
      env.insert(env.end(), extra_env.begin(), extra_env.end());
      std::vector<std::string> argv{
          KX_RDPD_PATH, "--skip-auth", "--password", "kx-Secret-9271",
          "--username", "kxuser",      "--bind",     "127.0.0.1:" + std::to_string(port)};
      for (const auto& o : client_options)
        if (o.rfind("/gfx", 0) == 0) argv.push_back("--enable-h264");
      argv.insert(argv.end(), extra_args.begin(), extra_args.end());
      argv.insert(argv.begin(), wrapper.begin(), wrapper.end());
      server = std::make_unique<pr::Process>(argv, env, home.path() / "server.out");
      const auto end = std::chrono::steady_clock::now() + 15s;
      while (std::chrono::steady_clock::now() < end &&
             server_log().find("quorix listening") == std::string::npos)
        std::this_thread::sleep_for(50ms);
    } else {
      server = std::make_unique<pr::Process>(
          std::vector<std::string>{"freerdp-shadow-cli", "/port:" + std::to_string(port),
                                   "/bind-address:127.0.0.1", "/sec:tls", "-auth"},
          Env{{"HOME", home.path().string()}, {"DISPLAY", server_x->display()}},
          home.path() / "server.out");
      std::this_thread::sleep_for(1500ms);
    }
    if (!server->running()) return fail("server exited: " + pr::slurp(home.path() / "server.out"));
    return true;
  }

  // xfreerdp with `options` at the server display's size, on an Xvfb of its own of the given
  // size; waits for its window.
  bool start_client(int screen_width, int screen_height, const std::vector<std::string>& options) {
    client_x = std::make_unique<pr::Xvfb>(screen_width, screen_height);
    if (!client_x->ok()) return fail("client Xvfb did not start");
    std::vector<std::string> argv{
        "xfreerdp",
        "/log-level:WARN",
        "/v:127.0.0.1:" + std::to_string(port),
        "/u:kxuser",
        "/p:kx-Secret-9271",
        "/cert:ignore",
        "-auto-reconnect",
        "/size:" + std::to_string(width_) + "x" + std::to_string(height_)};
    argv.insert(argv.end(), options.begin(), options.end());
    client_started = std::chrono::steady_clock::now();
    client = std::make_unique<pr::Process>(
        argv, Env{{"DISPLAY", client_x->display()}, {"HOME", home.path().string()}},
        home.path() / "xfreerdp.log");
    auto w = pr::find_window(client_x->display(), "FreeRDP", 20s);
    if (!w) return fail("no client window; client log: " + pr::slurp(home.path() / "xfreerdp.log"));
    client_window = std::stoul(*w);
    client_dpy = XOpenDisplay(client_x->display().c_str());
    if (!client_dpy) return fail("cannot open the client display");
    return true;
  }

  // The server display's picture and the client window's, at the server display's size.
  std::optional<pr::RgbImage> server_picture() {
    return pr::read_pixels(server_dpy, DefaultRootWindow(server_dpy), 0, 0, width_, height_);
  }
  std::optional<pr::RgbImage> client_picture() {
    return pr::read_pixels(client_dpy, client_window, 0, 0, width_, height_);
  }

  std::string server_log() {
    return ours_ ? pr::slurp(home.path() / "Library" / "Logs" / "quorix.log")
                 : pr::slurp(home.path() / "server.out");
  }

  bool fail(std::string e) {
    error = std::move(e);
    return false;
  }

  pr::TempHome home;
  std::unique_ptr<pr::Xvfb> server_x, client_x;
  std::unique_ptr<pr::Process> server, client;
  std::vector<std::unique_ptr<pr::Process>> helpers;
  Display* server_dpy = nullptr;
  Display* client_dpy = nullptr;
  Window client_window = 0;
  std::uint16_t port = pr::free_loopback_port();
  std::chrono::steady_clock::time_point client_started{};
  std::string error;

 private:
  int width_ = 0, height_ = 0;
  bool ours_ = false;
};

}  // namespace kxbench
