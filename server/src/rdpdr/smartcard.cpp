#include "server/src/rdpdr/smartcard.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "common/base/log.hpp"
#include "common/rdp/rdpdr/io.hpp"

namespace quorix::rdpdr::smartcard {
namespace {

namespace dr = rdp::rdpdr;
constexpr std::string_view kTarget = "quorix::rdpdr::smartcard";
using base::log::kv;
using base::log::Level;

constexpr std::uint32_t kScopeSystem = 2;
constexpr std::uint32_t kShareShared = 2;
constexpr std::uint32_t kProtocolsT0T1 = 3;
constexpr std::uint32_t kAutoAllocate = 0xFFFFFFFF;
constexpr std::uint32_t kStatePresent = 0x20;
constexpr std::uint32_t kLeaveCard = 0;

std::string hex(base::ByteView b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

std::string system_error(int err) { return std::strerror(err); }

// Blocking socket I/O. read_exact: Ok(true) when all bytes came, Ok(false) at end of input
// before the first byte.
base::Result<bool> read_exact(int fd, std::uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r == 0) {
      if (got == 0) return false;
      return base::Error("early eof");
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Error::msg("read: {}", system_error(errno));
    }
    got += static_cast<size_t>(r);
  }
  return true;
}
base::Status read_all(int fd, std::uint8_t* out, size_t n) {
  auto r = KX_TRY(read_exact(fd, out, n));
  if (!r) return base::Error("early eof");
  return {};
}
base::Result<std::uint32_t> read_u32be(int fd) {
  std::uint8_t b[4];
  KX_TRY(read_all(fd, b, 4));
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         b[3];
}
base::Status write_all(int fd, base::ByteView data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t r = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Error::msg("write: {}", system_error(errno));
    }
    sent += static_cast<size_t>(r);
  }
  return {};
}
void put_u32be(base::Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 24));
  b.push_back(static_cast<std::uint8_t>(v >> 16));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// Context and reader, established on first need and kept for the connection.
base::Result<std::pair<esc::ScardContext, std::string>> ensure_reader(BridgeState& st) {
  if (!st.context) {
    KX_DEBUG(kTarget, "smart card: establishing context");
    st.context = KX_TRY(st.io.establish_context());
    KX_DEBUG(kTarget, "smart card: established context",
             kv("context", hex(base::ByteView(st.context->value.data(), st.context->length))));
  }
  if (!st.reader) {
    KX_DEBUG(kTarget, "smart card: listing readers");
    auto readers = KX_TRY(st.io.list_readers(*st.context));
    std::string joined;
    for (const auto& r : readers) joined += (joined.empty() ? "" : ", ") + r;
    KX_DEBUG(kTarget, "smart card: list_readers result",
             kv("count", static_cast<std::int64_t>(readers.size())), kv("readers", joined));
    if (readers.empty()) return base::Error("client redirected no smart-card readers");
    st.reader = readers.front();
    KX_INFO(kTarget, "smart card: using redirected reader", kv("reader", *st.reader));
  }
  return std::pair{*st.context, *st.reader};
}

base::Result<base::Bytes> power_on(BridgeState& st) {
  auto cr = KX_TRY(ensure_reader(st));
  auto ctx = std::get<0>(cr);
  auto reader = std::get<1>(cr);
  if (!st.card) {
    auto c = KX_TRY(st.io.connect(ctx, reader));
    st.card = ConnectedCard{c.handle, c.active_protocol};
    KX_DEBUG(kTarget, "smart card: connected to card",
             kv("protocol", static_cast<std::int64_t>(c.active_protocol)));
  }
  auto states = KX_TRY(st.io.get_status_change(ctx, {reader}, 0));
  for (const auto& s : states) {
    if ((s.event_state & kStatePresent) == 0 || s.atr_length == 0) continue;
    const size_t n = std::min<size_t>(s.atr_length, s.atr.size());
    KX_DEBUG(kTarget, "smart card: ATR", kv("atr", hex(base::ByteView(s.atr.data(), n))));
    base::Bytes reply{0x00, static_cast<std::uint8_t>(n)};
    reply.insert(reply.end(), s.atr.begin(), s.atr.begin() + static_cast<std::ptrdiff_t>(n));
    return reply;
  }
  return base::Error("card present but no ATR reported");
}

base::Result<bool> presence(BridgeState& st) {
  auto cr = KX_TRY(ensure_reader(st));
  auto states = KX_TRY(st.io.get_status_change(std::get<0>(cr), {std::get<1>(cr)}, 0));
  bool present = false;
  for (const auto& s : states) {
    KX_DEBUG(kTarget, "smart card: get_status_change state",
             kv("current_state", static_cast<std::int64_t>(s.current_state)),
             kv("event_state", static_cast<std::int64_t>(s.event_state)),
             kv("atr_length", static_cast<std::int64_t>(s.atr_length)));
    if (s.event_state & kStatePresent) present = true;
  }
  return present;
}

}  // namespace

std::uint16_t bridge_port_from(const char* value) {
  if (!value) return kDefaultBridgePort;
  std::string_view v(value);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.front() < '0' || v.front() > '9') return kDefaultBridgePort;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
  if (ec != std::errc() || end != v.data() + v.size() || port > 65535) return kDefaultBridgePort;
  return static_cast<std::uint16_t>(port);
}

base::Status scard_ok(std::uint32_t code, std::string_view step) {
  if (code == 0) return {};
  return base::Error::msg("smart card {}: SCARD error {}", step, esc::return_code_name(code));
}

base::Result<base::Bytes> ScardIo::call(const esc::ScardCall& call, std::uint32_t code,
                                        std::uint32_t output_length) const {
  auto bytes = KX_TRY(io_.encoded_round_trip(
      [&](std::uint32_t id) {
        return rdp::encode_to_vec(
            esc::ScardControlRequest(call, code, device_id_, id, output_length));
      },
      "RDPDR scard: connection closed", cancel_.get()));
  base::ByteReader r(bytes, "DR_CONTROL_RSP");
  auto io = KX_TRY(dr::DeviceIoResponse::decode(r));
  if (io.io_status != dr::STATUS_SUCCESS)
    return RdpdrStatus{fmt::format("scard {}", esc::ioctl_name(code)), io.io_status}.error();
  if (bytes.size() < 12 + 4)
    return base::Error::msg("scard {}: response missing OutputBufferLength", esc::ioctl_name(code));
  // The buffer is what follows OutputBufferLength; that length itself is not trusted.
  return base::Bytes(bytes.begin() + 16, bytes.end());
}

base::Result<esc::ScardContext> ScardIo::establish_context() const {
  auto out =
      KX_TRY(call(esc::EstablishContextCall{kScopeSystem}, esc::SCARD_IOCTL_ESTABLISHCONTEXT, 256));
  auto ret = KX_TRY(esc::EstablishContextReturn::decode(out));
  KX_TRY(scard_ok(ret.return_code, "establish_context"));
  return ret.context;
}

base::Status ScardIo::release_context(const esc::ScardContext& context) const {
  auto out = KX_TRY(call(esc::ContextCall{context}, esc::SCARD_IOCTL_RELEASECONTEXT, 256));
  auto ret = KX_TRY(esc::LongReturn::decode(out));
  return scard_ok(ret.return_code, "release_context");
}

base::Result<std::vector<std::string>> ScardIo::list_readers(
    const esc::ScardContext& context) const {
  esc::ListReadersCall c;
  c.context = context;
  c.groups_bytes = 0;
  c.readers_is_null = false;
  c.readers_count = kAutoAllocate;
  auto out = KX_TRY(call(c, esc::SCARD_IOCTL_LISTREADERSW, 4096));
  auto ret = KX_TRY(esc::ListReadersReturn::decode(out));
  KX_TRY(scard_ok(ret.return_code, "list_readers"));
  return ret.readers;
}

base::Result<esc::ConnectReturn> ScardIo::connect(const esc::ScardContext& context,
                                                  const std::string& reader) const {
  esc::ConnectCall c{reader, context, kShareShared, kProtocolsT0T1};
  auto out = KX_TRY(call(c, esc::SCARD_IOCTL_CONNECTW, 2048));
  auto ret = KX_TRY(esc::ConnectReturn::decode(out));
  KX_TRY(scard_ok(ret.return_code, "connect"));
  return ret;
}

base::Result<std::vector<esc::ReaderStateCommonCall>> ScardIo::get_status_change(
    const esc::ScardContext& context, const std::vector<std::string>& readers,
    std::uint32_t timeout_ms) const {
  esc::GetStatusChangeCall c;
  c.context = context;
  for (const auto& r : readers) c.states.push_back(esc::ReaderState{r, {}});
  c.timeout = timeout_ms;
  c.readers_count = static_cast<std::uint32_t>(readers.size());
  c.array_count = c.readers_count;
  auto out = KX_TRY(call(c, esc::SCARD_IOCTL_GETSTATUSCHANGEW, 4096));
  auto ret = KX_TRY(esc::GetStatusChangeReturn::decode(out));
  KX_TRY(scard_ok(ret.return_code, "get_status_change"));
  return ret.states;
}

base::Result<base::Bytes> ScardIo::transmit(const esc::ScardHandle& card, std::uint32_t protocol,
                                            base::ByteView apdu, std::uint32_t max_response) const {
  const std::uint32_t m = std::clamp<std::uint32_t>(max_response, 256, 65536);
  esc::TransmitCall c;
  c.handle = card;
  c.send_pci.protocol = protocol;
  c.send_length = static_cast<std::uint32_t>(apdu.size());
  c.send_buffer.assign(apdu.begin(), apdu.end());
  c.recv_buffer_is_null = 0;
  c.recv_length = m;
  auto out = KX_TRY(call(c, esc::SCARD_IOCTL_TRANSMIT, m + 1024));
  auto ret = KX_TRY(esc::TransmitReturn::decode(out));
  KX_TRY(scard_ok(ret.return_code, "transmit"));
  return std::move(ret.recv_buffer);
}

base::Status ScardIo::disconnect(const esc::ScardHandle& card, std::uint32_t disposition) const {
  auto out = KX_TRY(
      call(esc::HCardAndDispositionCall{card, disposition}, esc::SCARD_IOCTL_DISCONNECT, 256));
  auto ret = KX_TRY(esc::LongReturn::decode(out));
  return scard_ok(ret.return_code, "disconnect");
}

base::Status serve_bridge(int fd, BridgeState& st) {
  for (;;) {
    std::uint8_t op = 0;
    auto got = read_exact(fd, &op, 1);
    if (!got || !*got) return {};  // the driver went away
    switch (op) {
      case kPowerOn: {
        auto r = power_on(st);
        if (!r) {
          KX_DEBUG(kTarget, "smart card: power_on failed (reporting no card)",
                   kv("error", r.error().to_string()));
          KX_TRY(write_all(fd, base::Bytes{0x01}));
        } else {
          KX_TRY(write_all(fd, *r));
        }
        break;
      }
      case kPowerOff: {
        if (auto card = std::exchange(st.card, std::nullopt))
          (void)st.io.disconnect(card->handle, kLeaveCard);
        KX_TRY(write_all(fd, base::Bytes{0x00}));
        break;
      }
      case kTransmit: {
        const std::uint32_t len = KX_TRY(read_u32be(fd));
        if (len > kMaxApdu) {
          KX_WARN(kTarget, "smart card: TRANSMIT length exceeds the APDU cap; closing",
                  kv("send_len", static_cast<std::int64_t>(len)));
          return {};
        }
        base::Bytes apdu(len);
        KX_TRY(read_all(fd, apdu.data(), len));
        const std::uint32_t max_response = KX_TRY(read_u32be(fd));
        base::Result<base::Bytes> rsp = base::Error("no card connected");
        if (st.card) rsp = st.io.transmit(st.card->handle, st.card->protocol, apdu, max_response);
        if (!rsp) {
          KX_DEBUG(kTarget, "smart card: transmit failed", kv("error", rsp.error().to_string()));
          KX_TRY(write_all(fd, base::Bytes{0x01}));
          break;
        }
        base::Bytes reply{0x00};
        put_u32be(reply, static_cast<std::uint32_t>(rsp->size()));
        reply.insert(reply.end(), rsp->begin(), rsp->end());
        KX_TRY(write_all(fd, reply));
        break;
      }
      case kPresence: {
        const auto now = std::chrono::steady_clock::now();
        if (st.presence) {
          auto age = now >= st.presence->first ? now - st.presence->first
                                               : std::chrono::steady_clock::duration::zero();
          if (age < kPresenceCacheAge) {
            KX_TRY(write_all(fd, base::Bytes{std::uint8_t(st.presence->second ? 1 : 0)}));
            break;
          }
        }
        auto r = presence(st);
        if (!r) {
          KX_DEBUG(kTarget, "smart card: presence failed (reporting no card)",
                   kv("error", r.error().to_string()));
          KX_TRY(write_all(fd, base::Bytes{0x00}));
          break;
        }
        st.presence = std::pair{now, *r};
        KX_TRY(write_all(fd, base::Bytes{std::uint8_t(*r ? 1 : 0)}));
        break;
      }
      default:
        KX_WARN(kTarget, "smart card: unknown bridge opcode; closing",
                kv("opcode", static_cast<std::int64_t>(op)));
        return {};
    }
  }
}

void close_bridge_state(BridgeState& st) {
  if (auto card = std::exchange(st.card, std::nullopt))
    (void)st.io.disconnect(card->handle, kLeaveCard);
  if (auto ctx = std::exchange(st.context, std::nullopt)) (void)st.io.release_context(*ctx);
}

base::Result<std::unique_ptr<IfdBridge>> IfdBridge::start(DriveIo io, std::uint32_t device_id,
                                                          std::uint16_t port) {
  std::unique_ptr<IfdBridge> b(new IfdBridge());
  b->io_.emplace(std::move(io));
  b->device_id_ = device_id;
  auto fail = [&](base::Error e) -> base::Error {
    KX_WARN(kTarget, "smart card: IFD bridge listener stopped", kv("error", e.to_string()));
    return e;
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(base::Error::msg("socket: {}", system_error(errno)));
  b->listen_fd_ = fd;
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return fail(base::Error::msg("set_reuseaddr: {}", system_error(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail(base::Error::msg("bind 127.0.0.1:{}: {}", port, system_error(errno)));
  if (::listen(fd, 16) != 0) return fail(base::Error::msg("listen: {}", system_error(errno)));
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  b->port_ = ntohs(addr.sin_port);
  if (::pipe2(b->wake_, O_CLOEXEC) != 0)
    return fail(base::Error::msg("pipe: {}", system_error(errno)));
  KX_INFO(kTarget, "smart card: IFD bridge listening",
          kv("port", static_cast<std::int64_t>(b->port_)),
          kv("device_id", static_cast<std::int64_t>(device_id)));
  try {
    b->acceptor_ = std::thread([raw = b.get()] { raw->accept_loop(); });
  } catch (const std::system_error& e) {
    return fail(base::Error::msg("thread: {}", e.what()));
  }
  return b;
}

void IfdBridge::reap_finished() {
  std::lock_guard l(mutex_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->done.load()) {
      it->thread.join();
      ::close(it->fd);
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void IfdBridge::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, 500);
    if (n < 0 && errno != EINTR) {
      KX_WARN(kTarget, "smart card: IFD bridge listener stopped",
              kv("error", fmt::format("accept: {}", system_error(errno))));
      return;
    }
    if (fds[1].revents) return;
    reap_finished();
    if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      KX_WARN(kTarget, "smart card: IFD bridge listener stopped",
              kv("error", fmt::format("accept: {}", system_error(errno))));
      return;
    }
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    KX_DEBUG(kTarget, "smart card: IFD handler connected");
    std::lock_guard l(mutex_);
    if (connections_.size() >= kMaxBridgeConnections) {
      KX_WARN(kTarget, "smart card: too many bridge connections, refusing one",
              kv("max", static_cast<std::int64_t>(kMaxBridgeConnections)));
      ::close(c);
      continue;
    }
    auto& conn = connections_.emplace_back();
    conn.fd = c;
    try {
      conn.thread = std::thread([this, &conn] {
        BridgeState st(ScardIo(*io_, device_id_, cancel_));
        if (auto r = serve_bridge(conn.fd, st); !r)
          KX_DEBUG(kTarget, "smart card: session ended with error",
                   kv("error", r.error().to_string()));
        close_bridge_state(st);
        ::shutdown(conn.fd, SHUT_RDWR);
        conn.done = true;
      });
    } catch (const std::system_error& e) {
      KX_WARN(kTarget, "smart card: bridge connection not served", kv("error", e.what()));
      connections_.pop_back();
      ::close(c);
    }
  }
}

IfdBridge::~IfdBridge() {
  cancel_->store(true);
  if (wake_[1] >= 0) {
    std::uint8_t b = 1;
    (void)!::write(wake_[1], &b, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard l(mutex_);
    for (auto& c : connections_) ::shutdown(c.fd, SHUT_RDWR);
  }
  for (auto& c : connections_) {
    if (c.thread.joinable()) c.thread.join();
    ::close(c.fd);
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

}  // namespace quorix::rdpdr::smartcard
