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

using Clock = std::chrono::steady_clock;

// Waits until the socket is ready for `events` or the deadline passes (false). A poll failure
// counts as ready: the read or write that follows reports it.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
    if (n > 0 || (n < 0 && errno != EINTR)) return true;
  }
}

enum class Got : std::uint8_t { All, Eof, TimedOut };

// Socket I/O with a deadline. Reads what is there even past the deadline; waits for more only
// until it. Eof: end of input before the first byte.
base::Result<Got> read_exact(int fd, std::uint8_t* out, size_t n, Clock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out + got, n - got, MSG_DONTWAIT);
    if (r == 0) {
      if (got == 0) return Got::Eof;
      return base::Error("early eof");
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait_ready(fd, POLLIN, deadline)) return Got::TimedOut;
        continue;
      }
      return base::Error::msg("read: {}", system_error(errno));
    }
    got += static_cast<size_t>(r);
  }
  return Got::All;
}
// The rest of a request: every byte before the deadline.
base::Status read_all(int fd, std::uint8_t* out, size_t n, Clock::time_point deadline) {
  switch (KX_TRY(read_exact(fd, out, n, deadline))) {
    case Got::All:
      return {};
    case Got::Eof:
      return base::Error("early eof");
    case Got::TimedOut:
      break;
  }
  return base::Error("read: the request did not arrive in time");
}
base::Result<std::uint32_t> read_u32be(int fd, Clock::time_point deadline) {
  std::uint8_t b[4];
  KX_TRY(read_all(fd, b, 4, deadline));
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         b[3];
}
// A reply the peer must take before the deadline.
base::Status write_all(int fd, base::ByteView data, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t r = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait_ready(fd, POLLOUT, deadline))
          return base::Error("write: the reply was not taken in time");
        continue;
      }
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

namespace {

// One request whose opcode was read: false when the connection is to end without a reply.
base::Result<bool> serve_request(int fd, BridgeState& st, std::uint8_t op,
                                 const BridgeLimits& limits) {
  const auto read_by = Clock::now() + limits.request;
  auto reply = [&](base::ByteView bytes) {
    return write_all(fd, bytes, Clock::now() + limits.request);
  };
  switch (op) {
    case kPowerOn: {
      auto r = power_on(st);
      if (!r) {
        KX_DEBUG(kTarget, "smart card: power_on failed (reporting no card)",
                 kv("error", r.error().to_string()));
        KX_TRY(reply(base::Bytes{0x01}));
      } else {
        KX_TRY(reply(*r));
      }
      return true;
    }
    case kPowerOff: {
      if (auto card = std::exchange(st.card, std::nullopt))
        (void)st.io.disconnect(card->handle, kLeaveCard);
      KX_TRY(reply(base::Bytes{0x00}));
      return true;
    }
    case kTransmit: {
      const std::uint32_t len = KX_TRY(read_u32be(fd, read_by));
      if (len > kMaxApdu) {
        KX_WARN(kTarget, "smart card: TRANSMIT length exceeds the APDU cap; closing",
                kv("send_len", static_cast<std::int64_t>(len)));
        return false;
      }
      base::Bytes apdu(len);
      KX_TRY(read_all(fd, apdu.data(), len, read_by));
      const std::uint32_t max_response = KX_TRY(read_u32be(fd, read_by));
      base::Result<base::Bytes> rsp = base::Error("no card connected");
      if (st.card) rsp = st.io.transmit(st.card->handle, st.card->protocol, apdu, max_response);
      if (!rsp) {
        KX_DEBUG(kTarget, "smart card: transmit failed", kv("error", rsp.error().to_string()));
        KX_TRY(reply(base::Bytes{0x01}));
        return true;
      }
      base::Bytes out{0x00};
      put_u32be(out, static_cast<std::uint32_t>(rsp->size()));
      out.insert(out.end(), rsp->begin(), rsp->end());
      KX_TRY(reply(out));
      return true;
    }
    case kPresence: {
      const auto now = Clock::now();
      if (st.presence) {
        auto age = now >= st.presence->first ? now - st.presence->first : Clock::duration::zero();
        if (age < kPresenceCacheAge) {
          KX_TRY(reply(base::Bytes{std::uint8_t(st.presence->second ? 1 : 0)}));
          return true;
        }
      }
      auto r = presence(st);
      if (!r) {
        KX_DEBUG(kTarget, "smart card: presence failed (reporting no card)",
                 kv("error", r.error().to_string()));
        KX_TRY(reply(base::Bytes{0x00}));
        return true;
      }
      st.presence = std::pair{now, *r};
      KX_TRY(reply(base::Bytes{std::uint8_t(*r ? 1 : 0)}));
      return true;
    }
    default:
      KX_WARN(kTarget, "smart card: unknown bridge opcode; closing",
              kv("opcode", static_cast<std::int64_t>(op)));
      return false;
  }
}

}  // namespace

bool BridgeSlot::begin_request() {
  std::lock_guard l(*mutex);
  if (shut) return false;
  serving = true;
  return true;
}

bool BridgeSlot::end_request() {
  std::lock_guard l(*mutex);
  serving = false;
  last_active = Clock::now();
  return !leaving;
}

base::Status serve_bridge(int fd, BridgeState& st, const BridgeLimits& limits, BridgeSlot* slot) {
  for (;;) {
    std::uint8_t op = 0;
    auto got = read_exact(fd, &op, 1, Clock::now() + limits.idle);
    if (!got || *got == Got::Eof) return {};  // the driver went away
    if (*got == Got::TimedOut) {
      KX_DEBUG(kTarget, "smart card: no request within the idle limit; closing",
               kv("idle_ms", static_cast<std::int64_t>(limits.idle.count())));
      return {};
    }
    if (slot && !slot->begin_request()) return {};
    if (!KX_TRY(serve_request(fd, st, op, limits))) return {};
    if (slot && !slot->end_request()) return {};
  }
}

void close_bridge_state(BridgeState& st) {
  if (auto card = std::exchange(st.card, std::nullopt))
    (void)st.io.disconnect(card->handle, kLeaveCard);
  if (auto ctx = std::exchange(st.context, std::nullopt)) (void)st.io.release_context(*ctx);
}

base::Result<std::unique_ptr<IfdBridge>> IfdBridge::start(DriveIo io, std::uint32_t device_id,
                                                          std::uint16_t port, BridgeLimits limits) {
  std::unique_ptr<IfdBridge> b(new IfdBridge());
  b->io_.emplace(std::move(io));
  b->device_id_ = device_id;
  b->limits_ = limits;
  auto fail = [&](base::Error e) -> base::Error {
    KX_WARN(kTarget, "smart card: IFD bridge listener stopped", kv("error", e.to_string()));
    return e;
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
  if (::pipe2(b->wake_, O_CLOEXEC | O_NONBLOCK) != 0)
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
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->done) {
      it->thread.join();  // it set `done` as its last step
      ::close(it->slot.fd);
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void IfdBridge::make_room() {
  Connection* idle = nullptr;  // between requests with nothing waiting: the longest idle
  Connection* busy = nullptr;  // serving, or a request waiting on the socket: the oldest
  std::size_t live = 0;
  for (auto& c : connections_) {
    if (c.done || c.slot.leaving) continue;
    ++live;
    pollfd p{c.slot.fd, POLLIN, 0};
    const bool waiting = !c.slot.serving && ::poll(&p, 1, 0) > 0;
    if (!c.slot.serving && !waiting) {
      if (!idle || c.slot.last_active < idle->slot.last_active) idle = &c;
    } else if (!busy || c.slot.accepted < busy->slot.accepted) {
      busy = &c;
    }
  }
  if (live < kMaxBridgeConnections) return;
  Connection& victim = idle ? *idle : *busy;
  victim.slot.leaving = true;
  if (&victim == idle) {
    victim.slot.shut = true;
    ::shutdown(victim.slot.fd, SHUT_RDWR);
  }
  note_give_way(Clock::now());
}

void IfdBridge::note_give_way(std::chrono::steady_clock::time_point now) {
  if (!burst_last_) {
    KX_WARN(kTarget,
            "smart card: bridge at its connection cap; older connections give way to newcomers",
            kv("max", static_cast<std::int64_t>(kMaxBridgeConnections)));
    burst_count_ = 0;
  }
  burst_last_ = now;
  ++burst_count_;
}

void IfdBridge::seat(int fd) {
  auto& conn = connections_.emplace_back();
  conn.slot.mutex = &mutex_;
  conn.slot.fd = fd;
  conn.slot.accepted = conn.slot.last_active = Clock::now();
  try {
    conn.thread = std::thread([this, &conn] {
      BridgeState st(ScardIo(*io_, device_id_, cancel_));
      auto r = serve_bridge(conn.slot.fd, st, limits_, &conn.slot);
      {
        std::lock_guard g(mutex_);
        conn.slot.leaving = true;  // its place is free while the clean-up runs
      }
      if (!r)
        KX_DEBUG(kTarget, "smart card: session ended with error",
                 kv("error", r.error().to_string()));
      close_bridge_state(st);
      ::shutdown(conn.slot.fd, SHUT_RDWR);
      {
        std::lock_guard g(mutex_);
        conn.done = true;
      }
      std::uint8_t b = 1;
      (void)!::write(wake_[1], &b, 1);  // the acceptor reaps it and seats whoever waits
    });
  } catch (const std::system_error& e) {
    KX_WARN(kTarget, "smart card: bridge connection not served", kv("error", e.what()));
    connections_.pop_back();
    ::close(fd);
  }
}

void IfdBridge::accept_loop() {
  // Connections that have sent nothing yet wait here without a thread, polled by this loop;
  // `ready` ones have their first request waiting and take a place in arrival order.
  struct Waiting {
    int fd = -1;
    Clock::time_point accepted;
    bool ready = false;
  };
  std::list<Waiting> waiting;
  std::vector<pollfd> fds;
  std::vector<std::list<Waiting>::iterator> polled;
  auto drop = [&](std::list<Waiting>::iterator it) {
    ::close(it->fd);
    return waiting.erase(it);
  };
  for (;;) {
    fds.assign({{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}});
    polled.clear();
    auto now = Clock::now();
    auto timeout = std::chrono::milliseconds(500);
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      if (it->ready) continue;
      fds.push_back({it->fd, POLLIN, 0});
      polled.push_back(it);
      timeout = std::min(
          timeout, std::chrono::ceil<std::chrono::milliseconds>(it->accepted + limits_.idle - now));
    }
    int n = ::poll(fds.data(), fds.size(),
                   static_cast<int>(std::max<std::int64_t>(0, timeout.count())));
    if (n < 0 && errno != EINTR) {
      KX_WARN(kTarget, "smart card: IFD bridge listener stopped",
              kv("error", fmt::format("accept: {}", system_error(errno))));
      break;
    }
    if (fds[1].revents) {
      std::uint8_t drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    now = Clock::now();
    {
      std::lock_guard l(mutex_);
      if (stopping_) break;
      reap_finished();
      if (burst_last_ && now - *burst_last_ >= kGiveWayBurstGap) {
        KX_DEBUG(kTarget, "smart card: bridge connection burst over",
                 kv("given_way", static_cast<std::int64_t>(burst_count_)));
        burst_last_.reset();
      }
    }
    // First bytes, hang-ups and the idle limit of those waiting.
    for (size_t i = 0; i < polled.size(); ++i) {
      auto it = polled[i];
      if (fds[i + 2].revents) {
        std::uint8_t b;
        const ssize_t r = ::recv(it->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
        if (r > 0) {
          it->ready = true;
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          drop(it);  // gone before its first request
        }
      } else if (now - it->accepted >= limits_.idle) {
        KX_DEBUG(kTarget, "smart card: no request within the idle limit; closing",
                 kv("idle_ms", static_cast<std::int64_t>(limits_.idle.count())));
        drop(it);
      }
    }
    // Newcomers; a full waiting room makes room by closing the one waiting longest, preferring
    // one that has sent nothing.
    bool failed = false;
    if (fds[0].revents & POLLIN) {
      for (int k = 0; k < 64 && !failed; ++k) {
        int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
            break;
          KX_WARN(kTarget, "smart card: IFD bridge listener stopped",
                  kv("error", fmt::format("accept: {}", system_error(errno))));
          failed = true;
          break;
        }
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        KX_DEBUG(kTarget, "smart card: IFD handler connected");
        if (waiting.size() >= kMaxBridgeWaiting) {
          auto victim = std::find_if(waiting.begin(), waiting.end(),
                                     [](const Waiting& w) { return !w.ready; });
          drop(victim != waiting.end() ? victim : waiting.begin());
          std::lock_guard l(mutex_);
          note_give_way(now);
        }
        waiting.push_back({c, now, false});
      }
    }
    if (failed) break;
    // Those with a request take a place: at the cap one gives way; the threads of places that
    // gave way and are still finishing bound how many can start.
    std::lock_guard l(mutex_);
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (!it->ready) {
        ++it;
        continue;
      }
      if (connections_.size() >= kMaxBridgeThreads) break;
      make_room();
      seat(it->fd);
      it = waiting.erase(it);
    }
  }
  for (auto& w : waiting) ::close(w.fd);
}

IfdBridge::~IfdBridge() {
  cancel_->store(true);
  {
    std::lock_guard l(mutex_);
    stopping_ = true;
    for (auto& c : connections_) ::shutdown(c.slot.fd, SHUT_RDWR);
  }
  if (wake_[1] >= 0) {
    std::uint8_t b = 1;
    (void)!::write(wake_[1], &b, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard l(mutex_);
    for (auto& c : connections_) ::shutdown(c.slot.fd, SHUT_RDWR);
  }
  for (auto& c : connections_) {
    if (c.thread.joinable()) c.thread.join();
    ::close(c.slot.fd);
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

}  // namespace quorix::rdpdr::smartcard
