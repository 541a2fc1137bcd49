// Helpers of the real-peer tests: child processes, an Xvfb display and a framed connection.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/rdp/core/framing.hpp"
#include "common/rdp/core/mcs.hpp"

namespace rdp::core::peer {

using base::Bytes;
using Clock = std::chrono::steady_clock;

inline bool on_path(const char* prog) {
  std::string cmd = std::string("command -v ") + prog + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// A child process that is terminated and reaped when this goes out of scope.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, const std::string& display = {}) {
    pid_ = fork();
    if (pid_ == 0) {
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

 private:
  pid_t pid_ = -1;
};

// Starts Xvfb on a display numbered from the process id; returns the display name, or an empty
// string when the server did not come up.
inline std::string wait_for_display(const std::string& display) {
  std::string socket_path = "/tmp/.X11-unix/X" + display.substr(1);
  struct stat st {};
  for (int i = 0; i < 150 && stat(socket_path.c_str(), &st) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return stat(socket_path.c_str(), &st) == 0 ? display : std::string();
}

class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() { close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The next whole frame, or nullopt on timeout, close or a framing error.
  std::optional<Bytes> read_frame(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      auto f = reader_.next();
      if (!f.ok()) return std::nullopt;
      if (f->has_value()) return Bytes((*f)->bytes.begin(), (*f)->bytes.end());
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      std::uint8_t buf[8192];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      reader_.feed(base::ByteView(buf, static_cast<std::size_t>(n)));
    }
  }
  void send_bytes(const Bytes& b) {
    ASSERT_EQ(send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
  }

 private:
  int fd_;
  FrameReader reader_;
};

template <class T>
Bytes encode(const T& v) {
  base::ByteWriter w;
  auto st = v.encode(w);
  EXPECT_TRUE(st.ok()) << st.error().to_string();
  return w.take();
}

// A freerdp-shadow-cli server on a loopback port.
struct ShadowServer {
  std::unique_ptr<Child> child;
  int port = 0;
};

// Starts freerdp-shadow-cli with `args` (after its port and bind address) on `display`. The
// program now and then fails to come up right after another instance ended, so a server that
// does not listen within five seconds is restarted on another port, three times at most.
// `port` is 0 when it never listened.
inline ShadowServer start_shadow_server(const std::vector<std::string>& args, const std::string& display) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      close(probe);
      continue;
    }
    close(probe);
    const int port = ntohs(addr.sin_port);
    std::vector<std::string> argv = {"freerdp-shadow-cli", "/port:" + std::to_string(port), "/bind-address:127.0.0.1"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = std::make_unique<Child>(argv, display);
    for (int i = 0; i < 100; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      addr.sin_port = htons(static_cast<std::uint16_t>(port));
      bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      close(fd);
      if (up) return {std::move(child), port};
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return {};
}

inline Bytes mcs(const McsDomainPdu& pdu) {
  base::ByteWriter w;
  EXPECT_TRUE(encode_mcs_frame(w, pdu).ok());
  return w.take();
}

}  // namespace rdp::core::peer
