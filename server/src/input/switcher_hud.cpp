#include "server/src/input/switcher_hud.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "server/src/knobs.hpp"

namespace quorix::switcher_hud {
namespace {

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(std::uint8_t(v >> 8));
  out.push_back(std::uint8_t(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, std::uint16_t(v >> 16));
  put16(out, std::uint16_t(v));
}

constexpr int kTimeoutMs = 200;

// Connects to 127.0.0.1:port within 200 ms; -1 on failure.
int connect_helper(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (r != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, kTimeoutMs) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
        err == 0)
      r = 0;
  }
  if (r != 0) {
    ::close(fd);
    return -1;
  }
  // Back to blocking writes bounded by a send timeout; Nagle off so each step goes at once.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  timeval tv{0, kTimeoutMs * 1000};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += std::size_t(n);
  }
  return true;
}

void link_loop(runtime::Receiver<HudMessage> rx, std::uint16_t port) {
  int fd = -1;
  while (auto message = rx.blocking_recv()) {
    if (fd < 0) fd = connect_helper(port);
    if (fd < 0) continue;  // dropped; the next message tries again
    if (!write_all(fd, encode_frame(*message))) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace

std::vector<std::uint8_t> encode_frame(const HudMessage& message) {
  std::vector<std::uint8_t> out;
  if (const auto* show = std::get_if<HudShow>(&message)) {
    std::size_t n = std::min<std::size_t>(show->entries.size(), 0xFFFF);
    out.reserve(9 + n * 8);
    out.push_back(0x01);
    put32(out, show->display_id);
    put16(out, show->selected);
    put16(out, std::uint16_t(n));
    for (std::size_t i = 0; i < n; ++i) {
      const auto& e = show->entries[i];
      std::size_t len = std::min<std::size_t>(e.name.size(), 0xFFFF);
      put32(out, std::uint32_t(e.pid));
      put16(out, std::uint16_t(len));
      out.insert(out.end(), e.name.begin(), e.name.begin() + std::ptrdiff_t(len));
    }
  } else if (const auto* select = std::get_if<HudSelect>(&message)) {
    out.push_back(0x02);
    put16(out, select->index);
  } else {
    out.push_back(0x03);
  }
  return out;
}

std::uint16_t port_from(const std::optional<std::string>& value) {
  if (!value) return kDefaultPort;
  std::string_view t = *value;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.size() > 5) return kDefaultPort;
  std::uint32_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return kDefaultPort;
    v = v * 10 + std::uint32_t(c - '0');
  }
  return v > 0xFFFF ? kDefaultPort : std::uint16_t(v);
}

HudLink::HudLink(std::uint16_t port, bool start_thread) {
  auto [tx, rx] = runtime::bounded_channel<HudMessage>(kQueueCapacity);
  tx_ = std::move(tx);
  if (!start_thread) {
    idle_rx_.emplace(std::move(rx));
    return;
  }
  thread_ = std::thread([r = std::move(rx), port]() mutable {
    ::pthread_setname_np(::pthread_self(), "quorix-hud");
    link_loop(std::move(r), port);
  });
}

HudLink::~HudLink() {
  tx_ = runtime::Sender<HudMessage>();
  if (thread_.joinable()) thread_.join();
}

bool HudLink::send(HudMessage message) {
  return tx_.try_send(std::move(message)) == runtime::TrySend::Ok;
}

void send(HudMessage message) {
  // Started once and kept for the life of the process (never destroyed at exit, so the
  // thread is never joined from a static destructor).
  static HudLink* link = [] {
    try {
      return new HudLink(port_from(knobs::read_helper_knobs().hud_port));
    } catch (const std::system_error&) {
      std::fputs("spawn quorix-hud thread\n", stderr);
      std::abort();
    }
  }();
  (void)link->send(std::move(message));
}

}  // namespace quorix::switcher_hud
