// Small helpers for tests that drive programs on this machine: whether a program is on the
// PATH, a whole file as text, a loopback port that was free a moment ago, and how much a
// program's connections have waiting to be sent.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kxtest::host {

inline bool have(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The largest send queue of the established TCP connections whose local port is `port`, in
// bytes (from ss); 0 when there are none.
inline size_t largest_send_queue(std::uint16_t port) {
  std::string cmd =
      "ss -tnH state established '( sport = :" + std::to_string(port) + " )' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  size_t most = 0;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    unsigned long recv_q = 0, send_q = 0;
    if (std::sscanf(line, "%lu %lu", &recv_q, &send_q) == 2) most = std::max<size_t>(most, send_q);
  }
  ::pclose(p);
  return most;
}

}  // namespace kxtest::host
