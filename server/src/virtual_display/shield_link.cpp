#include "server/src/virtual_display/shield_link.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "server/src/knobs.hpp"

namespace quorix::virtual_display {
namespace {

std::string errno_text(int e) { return std::strerror(e); }

// A socket closed on every path.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Non-blocking connect bounded by `timeout_ms`; the socket is left blocking afterwards.
base::Status connect_within(int fd, const sockaddr_in& addr, int timeout_ms) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (r != 0 && errno != EINPROGRESS) return base::Error(errno_text(errno));
  if (r != 0) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    do n = ::poll(&p, 1, timeout_ms);
    while (n < 0 && errno == EINTR);
    if (n == 0) return base::Error("connection timed out");
    if (n < 0) return base::Error(errno_text(errno));
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return base::Error(errno_text(err));
  }
  ::fcntl(fd, F_SETFL, flags);
  return {};
}

void set_timeout(int fd, int opt, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  (void)::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

}  // namespace

std::uint16_t shield_port_from(const std::optional<std::string>& value) {
  if (!value) return kDefaultShieldPort;
  std::string_view v = *value;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.size() > 5) return kDefaultShieldPort;
  std::uint32_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return kDefaultShieldPort;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return n > 65535 ? kDefaultShieldPort : static_cast<std::uint16_t>(n);
}

std::vector<std::uint8_t> shield_show_request(std::uint32_t id) {
  return {0x01,
          0x00,
          0x01,
          static_cast<std::uint8_t>(id >> 24),
          static_cast<std::uint8_t>(id >> 16),
          static_cast<std::uint8_t>(id >> 8),
          static_cast<std::uint8_t>(id)};
}

std::vector<std::uint8_t> shield_lower_request() { return {0x03}; }

base::Result<std::uint16_t> shield_helper_request(std::span<const std::uint8_t> request) {
  const std::uint16_t port = shield_port_from(knobs::read_helper_knobs().shield_port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string where = fmt::format("127.0.0.1:{}", port);
  constexpr int kAttempts = 3;
  Fd sock;
  std::string last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    Fd s;
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    base::Status st =
        s.fd < 0 ? base::Status(base::Error(errno_text(errno))) : connect_within(s.fd, addr, 250);
    if (st) {
      std::swap(sock.fd, s.fd);
      break;
    }
    last = st.error().to_string();
    if (attempt < kAttempts) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (sock.fd < 0)
    return base::Error(
        fmt::format("could not reach the quorixshield helper on {} after {} "
                    "attempts: {}",
                    where, kAttempts, last));
  set_timeout(sock.fd, SO_SNDTIMEO, 250);
  int one = 1;
  (void)::setsockopt(sock.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  set_timeout(sock.fd, SO_RCVTIMEO, 1000);
  std::size_t off = 0;
  while (off < request.size()) {
    ssize_t n = ::send(sock.fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string why = n == 0                                      ? "wrote zero bytes"
                        : (errno == EAGAIN || errno == EWOULDBLOCK) ? "timed out"
                                                                    : errno_text(errno);
      return base::Error(why).context("writing to the quorixshield helper");
    }
    off += static_cast<std::size_t>(n);
  }
  std::uint8_t reply[3];
  std::size_t got = 0;
  while (got < sizeof reply) {
    ssize_t n = ::recv(sock.fd, reply + got, sizeof reply - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string why = n == 0 ? "end of stream before the 3-byte reply"
                        : (errno == EAGAIN || errno == EWOULDBLOCK) ? "timed out"
                                                                    : errno_text(errno);
      return base::Error(why).context(
          "no reply from the quorixshield helper — it may be wedged, or another process may "
          "hold its port");
    }
    got += static_cast<std::size_t>(n);
  }
  if (reply[0] != 0)
    return base::Error(fmt::format("vuvizoruziro reported failure status {}", reply[0]));
  return static_cast<std::uint16_t>((reply[1] << 8) | reply[2]);
}

}  // namespace quorix::virtual_display
