// One benchmark session against a real client: an Xvfb for the server, the server on it (our
// kx-rdpd on the x11 platform, or freerdp-shadow-cli as the reference), an Xvfb for the client
// and xfreerdp connected with the given codec options. Shared by the benchmarks that measure
// both servers side by side with the same client and the same picture.
#pragma once

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/real_peer.hpp"

namespace kxbench {

namespace pr = kxtest::peer;

inline std::vector<std::string> split_words(const char* s) {
  std::vector<std::string> out;
  std::istringstream in(s ? s : "");
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

struct PeerSessionOptions {
  int width = 1024, height = 768;
  // xfreerdp codec options, e.g. {"/rfx"} or {"/gfx:avc420"}. "/rfx" restricts kx-rdpd to
  // RemoteFX; a /gfx option adds --enable-h264.
  std::vector<std::string> client_options{"/rfx"};
  std::vector<std::pair<std::string, std::string>> server_env;  // extra, for kx-rdpd
  std::vector<std::string> server_args;                         // extra, for kx-rdpd
  // A command kx-rdpd runs under (e.g. a heap profiler); the measured pid is then the wrapper's.
  std::vector<std::string> server_wrapper;
  // Called once the server's display is open and before the server starts (first picture).
  void (*first_picture)(Display*, void*) = nullptr;
  void* first_picture_arg = nullptr;
};

struct PeerSession {
  pr::TempHome home;
  std::unique_ptr<pr::Xvfb> server_x, client_x;
  std::unique_ptr<pr::Process> server, client;
  Display* server_dpy = nullptr;
  Display* client_dpy = nullptr;
  Window client_window = 0;
  std::uint16_t port = pr::free_loopback_port();
  std::string error;

  PeerSession() = default;
  PeerSession(const PeerSession&) = delete;
  PeerSession& operator=(const PeerSession&) = delete;
  ~PeerSession() {
    client.reset();
    server.reset();
    if (server_dpy) XCloseDisplay(server_dpy);
    if (client_dpy) XCloseDisplay(client_dpy);
  }

  // Starts the server's display and the server (ours or the reference), without a client.
  bool start_server(bool ours, const PeerSessionOptions& o) {
    using namespace std::chrono_literals;
    server_x = std::make_unique<pr::Xvfb>(o.width, o.height);
    if (!server_x->ok()) return fail("server Xvfb did not start");
    server_dpy = XOpenDisplay(server_x->display().c_str());
    if (!server_dpy) return fail("cannot open the server display");
    if (o.first_picture) o.first_picture(server_dpy, o.first_picture_arg);
    pr::xdotool(server_x->display(), "mousemove 0 0");
    if (ours) {
      std::vector<std::pair<std::string, std::string>> env{{"HOME", home.path().string()},
                                                           {"QUORIX_PLATFORM", "x11"},
                                                           {"DISPLAY", server_x->display()},
                                                           {"TMPDIR", home.path().string()}};
      for (const auto& c : o.client_options)
        if (c == "/rfx") env.emplace_back("QUORIX_BITMAP_CODECS", "remotefx");
      env.insert(env.end(), o.server_env.begin(), o.server_env.end());
      std::vector<std::string> argv{
          KX_RDPD_PATH, "--skip-auth", "--password", "kx-Secret-9271",
          "--username", "kxuser",      "--bind",     "127.0.0.1:" + std::to_string(port)};
      for (const auto& c : o.client_options)
        if (c.rfind("/gfx", 0) == 0) argv.push_back("--enable-h264");
      argv.insert(argv.end(), o.server_args.begin(), o.server_args.end());
      argv.insert(argv.begin(), o.server_wrapper.begin(), o.server_wrapper.end());
      server = std::make_unique<pr::Process>(argv, env, home.path() / "server.out");
      const auto end = std::chrono::steady_clock::now() + 15s;
      while (std::chrono::steady_clock::now() < end &&
             pr::slurp(home.path() / "Library" / "Logs" / "quorix.log").find("quorix listening") ==
                 std::string::npos)
        std::this_thread::sleep_for(50ms);
    } else {
      server = std::make_unique<pr::Process>(
          std::vector<std::string>{"freerdp-shadow-cli", "/port:" + std::to_string(port),
                                   "/bind-address:127.0.0.1", "/sec:tls", "-auth"},
          std::vector<std::pair<std::string, std::string>>{{"HOME", home.path().string()},
                                                           {"DISPLAY", server_x->display()}},
          home.path() / "server.out");
      std::this_thread::sleep_for(1500ms);
    }
    if (!server->running()) return fail("server exited: " + pr::slurp(home.path() / "server.out"));
    return true;
  }

  // Starts the client's display and xfreerdp, and waits for its window.
  bool start_client(const PeerSessionOptions& o) {
    using namespace std::chrono_literals;
    client_x =
        std::make_unique<pr::Xvfb>(std::max(1600, o.width + 64), std::max(1000, o.height + 64));
    if (!client_x->ok()) return fail("client Xvfb did not start");
    std::vector<std::string> argv{
        "xfreerdp",
        "/log-level:WARN",
        "/v:127.0.0.1:" + std::to_string(port),
        "/u:kxuser",
        "/p:kx-Secret-9271",
        "/cert:ignore",
        "-auto-reconnect",
        "/size:" + std::to_string(o.width) + "x" + std::to_string(o.height)};
    argv.insert(argv.end(), o.client_options.begin(), o.client_options.end());
    client = std::make_unique<pr::Process>(
        argv,
        std::vector<std::pair<std::string, std::string>>{{"DISPLAY", client_x->display()},
                                                         {"HOME", home.path().string()}},
        home.path() / "xfreerdp.log");
    auto w = pr::find_window(client_x->display(), "FreeRDP", 20s);
    if (!w) return fail("no client window; client log: " + pr::slurp(home.path() / "xfreerdp.log"));
    client_window = std::stoul(*w);
    client_dpy = XOpenDisplay(client_x->display().c_str());
    if (!client_dpy) return fail("cannot open the client display");
    return true;
  }

  bool start(bool ours, const PeerSessionOptions& o) {
    return start_server(ours, o) && start_client(o);
  }

  bool fail(std::string e) {
    error = std::move(e);
    return false;
  }
};

}  // namespace kxbench
