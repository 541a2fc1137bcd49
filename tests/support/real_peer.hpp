// Helpers for tests against real peers that run side by side: a temporary HOME, a free
// loopback port, an Xvfb that picks its own display number (-displayfd), child processes with
// their own environment and output file, waits on a condition or a file's text (the server's
// log), xfreerdp's command line, xdotool, and a pixel read from an X window.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/host.hpp"

namespace kxtest::peer {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using host::free_loopback_port;
using host::have;
using host::largest_send_queue;
using host::slurp;

class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/kx-peer-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Environment variables a child process gets on top of this one's, in order (a later entry for
// the same name wins).
using Env = std::vector<std::pair<std::string, std::string>>;

// A child process with extra environment variables; stdout and stderr go to `output`.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const Env& env, const fs::path& output) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::setpgid(0, 0);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Process() {
    if (running()) {
      signal(SIGKILL);
      wait(5s);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  int pid() const { return pid_; }
  bool running() {
    if (status_ || pid_ <= 0) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return false;
    }
    return true;
  }
  void signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
  }
  // The exit status (128 + signal for a signal), or nullopt while it still runs after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Calls `done` every `step` until it returns true or `limit` has passed; whether it did.
template <class F>
bool wait_until(F&& done, std::chrono::milliseconds limit, std::chrono::milliseconds step = 50ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return false;
}

// The log file of a server that ran with `home` as its HOME.
inline fs::path server_log(const fs::path& home) {
  return home / "Library" / "Logs" / "quorix.log";
}

// Whether the file holds `text`.
inline bool file_has(const fs::path& file, const std::string& text) {
  return slurp(file).find(text) != std::string::npos;
}

// The first line of the file that holds `text`, or empty.
inline std::string first_line_with(const fs::path& file, const std::string& text) {
  std::istringstream in(slurp(file));
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) return line;
  return {};
}

// Waits until the file holds `text`; whether it did within `limit`.
inline bool wait_file_has(const fs::path& file, const std::string& text,
                          std::chrono::milliseconds limit) {
  return wait_until([&] { return file_has(file, text); }, limit);
}

// The last `size` characters of the file (all of it when shorter), for failure messages.
inline std::string tail(const fs::path& file, size_t size = 3000) {
  auto s = slurp(file);
  return s.size() > size ? s.substr(s.size() - size) : s;
}

// xfreerdp's command line for a session on 127.0.0.1:`port` with the tests' account: the
// certificate taken as it is, no reconnection, logging at `log_level`; then `options`.
inline std::vector<std::string> xfreerdp_argv(std::uint16_t port,
                                              const std::vector<std::string>& options = {},
                                              const std::string& log_level = "WARN") {
  std::vector<std::string> argv{
      "xfreerdp",       "/log-level:" + log_level, "/v:127.0.0.1:" + std::to_string(port),
      "/u:kxuser",      "/p:kx-Secret-9271",       "/cert:ignore",
      "-auto-reconnect"};
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

// xfreerdp with xfreerdp_argv(port, options) on X display `display`, with HOME `home`; what it
// prints goes to `output`.
inline std::unique_ptr<Process> start_xfreerdp(const std::string& display, const fs::path& home,
                                               std::uint16_t port,
                                               const std::vector<std::string>& options,
                                               const fs::path& output) {
  return std::make_unique<Process>(xfreerdp_argv(port, options),
                                   Env{{"DISPLAY", display}, {"HOME", home.string()}}, output);
}

// An Xvfb on a display number of its own choosing.
class Xvfb {
 public:
  explicit Xvfb(int width = 1280, int height = 1024) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::string fd = std::to_string(fds[1]);
      std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
               "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string num;
    pollfd p{fds[0], POLLIN, 0};
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      num += c;
    }
    ::close(fds[0]);
    if (!num.empty()) display_ = ":" + num;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Runs xdotool on `display`; its standard output, or nullopt when it failed.
inline std::optional<std::string> xdotool(const std::string& display, const std::string& args) {
  std::string cmd = "DISPLAY=" + display + " xdotool " + args + " 2>/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return std::nullopt;
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  int st = ::pclose(f);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return std::nullopt;
  return out;
}

// The first window whose name contains `name`, waiting up to `limit`.
inline std::optional<std::string> find_window(const std::string& display, const std::string& name,
                                              std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto out = xdotool(display, "search --onlyvisible --name '" + name + "'");
    if (out && !out->empty()) return out->substr(0, out->find('\n'));
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// The window's size in pixels.
inline std::optional<std::pair<int, int>> window_size(const std::string& display,
                                                      const std::string& window) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return std::nullopt;
  XWindowAttributes a{};
  bool ok = XGetWindowAttributes(d, std::stoul(window), &a);
  XCloseDisplay(d);
  if (!ok) return std::nullopt;
  return std::make_pair(a.width, a.height);
}

// Red, green and blue of one pixel of a window as the X server shows it.
inline std::optional<std::array<std::uint8_t, 3>> window_pixel(const std::string& display,
                                                               const std::string& window, int x,
                                                               int y) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return std::nullopt;
  std::optional<std::array<std::uint8_t, 3>> out;
  XImage* img = XGetImage(d, std::stoul(window), x, y, 1, 1, AllPlanes, ZPixmap);
  if (img) {
    unsigned long p = XGetPixel(img, 0, 0);
    out = std::array<std::uint8_t, 3>{static_cast<std::uint8_t>((p >> 16) & 0xFF),
                                      static_cast<std::uint8_t>((p >> 8) & 0xFF),
                                      static_cast<std::uint8_t>(p & 0xFF)};
    XDestroyImage(img);
  }
  XCloseDisplay(d);
  return out;
}

// A window's (or the root window's) pixels as the X server shows them: 0xRRGGBB per pixel, rows
// top first.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> px;
  std::uint32_t at(int x, int y) const { return px[size_t(y) * size_t(width) + size_t(x)]; }
};

// The w × h pixels at (x, y) of an open display's window, or nullopt when they cannot be read.
inline std::optional<RgbImage> read_pixels(Display* d, Window w, int x0, int y0, int width,
                                           int height) {
  XImage* img = XGetImage(d, w, x0, y0, width, height, AllPlanes, ZPixmap);
  if (!img) return std::nullopt;
  RgbImage r;
  r.width = width;
  r.height = height;
  r.px.resize(size_t(width) * size_t(height));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      r.px[size_t(y) * size_t(width) + size_t(x)] =
          static_cast<std::uint32_t>(XGetPixel(img, x, y) & 0xFFFFFF);
  XDestroyImage(img);
  return r;
}

// The whole window (`window` empty: the root window), or nullopt when it cannot be read.
inline std::optional<RgbImage> window_image(const std::string& display, const std::string& window) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return std::nullopt;
  Window w = window.empty() ? DefaultRootWindow(d) : std::stoul(window);
  XWindowAttributes a{};
  std::optional<RgbImage> out;
  if (XGetWindowAttributes(d, w, &a) && a.width > 0 && a.height > 0)
    out = read_pixels(d, w, 0, 0, a.width, a.height);
  XCloseDisplay(d);
  return out;
}

// A part of a window (`window` empty: the root window), or nullopt when it cannot be read.
inline std::optional<RgbImage> window_region(const std::string& display, const std::string& window,
                                             int x, int y, int width, int height) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return std::nullopt;
  Window w = window.empty() ? DefaultRootWindow(d) : std::stoul(window);
  auto out = read_pixels(d, w, x, y, width, height);
  XCloseDisplay(d);
  return out;
}

// How many pixels of `got` differ from `want` over want's size (got may be larger), and the
// first one that does as text; a size mismatch counts every pixel.
struct ImageDiff {
  size_t differing = 0;
  std::string first;
};
inline ImageDiff compare_images(const RgbImage& want, const RgbImage& got, int got_x = 0,
                                int got_y = 0) {
  ImageDiff d;
  if (got.width < want.width + got_x || got.height < want.height + got_y) {
    d.differing = want.px.size();
    d.first = "size " + std::to_string(got.width) + "x" + std::to_string(got.height) +
              " cannot hold " + std::to_string(want.width) + "x" + std::to_string(want.height);
    return d;
  }
  for (int y = 0; y < want.height; ++y)
    for (int x = 0; x < want.width; ++x) {
      auto a = want.at(x, y), b = got.at(x + got_x, y + got_y);
      if (a == b) continue;
      if (d.differing++ == 0) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "(%d,%d) want %06x got %06x", x, y, a, b);
        d.first = buf;
      }
    }
  return d;
}

}  // namespace kxtest::peer
