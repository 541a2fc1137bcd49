// What a running process holds, read from /proc (its thread count and memory), and loopback
// TCP connections with a chosen source port or a bound on each read, for load tests against the
// real program and for clients that play a peer on a loopback wire.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace kxtest::proc {

// The number of threads of process `pid` (its entries in /proc/PID/task), -1 when unreadable.
inline int thread_count(int pid) {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec))
    ++n;
  return ec ? -1 : n;
}

// The process's address-space size and resident set from /proc/PID/statm, in KiB.
struct Memory {
  long size_kib = -1;
  long rss_kib = -1;
};
inline Memory memory(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  long size = -1, rss = -1;
  in >> size >> rss;
  const long page_kib = ::sysconf(_SC_PAGESIZE) / 1024;
  if (!in) return {};
  return {size * page_kib, rss * page_kib};
}

// A TCP connection to 127.0.0.1:`port` from `source_port` (0: any); -1 when it cannot be made.
// With `reset_on_close`, closing it sends a reset (no TIME_WAIT, so a source port can be
// used again at once).
inline int connect_loopback(std::uint16_t port, std::uint16_t source_port = 0,
                            bool reset_on_close = true) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (reset_on_close) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (source_port) {
    a.sin_port = htons(source_port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
  }
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A blocking connection to 127.0.0.1:`port` (closed normally, without a reset) whose reads give
// up after `recv_timeout`; -1 when it cannot be made.
inline int connect_loopback_timed(std::uint16_t port, std::chrono::seconds recv_timeout) {
  int fd = connect_loopback(port, 0, false);
  if (fd < 0) return -1;
  timeval tv{static_cast<time_t>(recv_timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

}  // namespace kxtest::proc
