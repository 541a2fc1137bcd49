#include "server/rdp/acceptor/transport.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <linux/sockios.h>
#endif

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "common/rdp/core/framing.hpp"
#include "common/runtime/timer.hpp"
#include "common/security/credssp.hpp"

namespace tessel {

// Keepalive: the first probe after 15 s of silence, then every 5 s, the peer declared gone after
// 3 unanswered ones. The user timeout ends a connection whose sent data stays unacknowledged
// (or whose zero window is never reopened) for 30 s.
constexpr int kKeepIdleSecs = 15;
constexpr int kKeepIntervalSecs = 5;
constexpr int kKeepCount = 3;
constexpr unsigned kUserTimeoutMs = 30'000;

namespace {

constexpr size_t kReadChunk = 16384;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string stall_text(std::chrono::steady_clock::duration bound) {
  return fmt::format("no progress for {} ms — the peer stopped reading",
                     std::chrono::duration_cast<std::chrono::milliseconds>(bound).count());
}

}  // namespace

void configure_rdp_socket(asio::ip::tcp::socket& socket) {
  asio::error_code ec;
  // RDP is interactive: small PDUs must not wait for Nagle's algorithm.
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  if (!socket.is_open()) return;
  const int fd = socket.native_handle();
#if defined(TCP_KEEPIDLE)
  int idle = kKeepIdleSecs;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
#elif defined(TCP_KEEPALIVE)
  int idle = kKeepIdleSecs;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &idle, sizeof idle);
#endif
#if defined(TCP_KEEPINTVL)
  int interval = kKeepIntervalSecs;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
#endif
#if defined(TCP_KEEPCNT)
  int count = kKeepCount;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
#if defined(TCP_USER_TIMEOUT)
  unsigned timeout = kUserTimeoutMs;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
#elif defined(TCP_RXT_CONNDROPTIME)
  int drop = static_cast<int>(kUserTimeoutMs / 1000);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_RXT_CONNDROPTIME, &drop, sizeof drop);
#endif
}

namespace {

// The bytes the kernel still holds for the peer on a TCP socket: written by us, not yet
// acknowledged by the peer (sent or not). Empty where the socket cannot tell.
std::optional<std::uint64_t> unacknowledged_bytes(int fd) {
  int n = 0;
#if defined(SIOCOUTQ)
  if (::ioctl(fd, SIOCOUTQ, &n) != 0 || n < 0) return std::nullopt;
#elif defined(SO_NWRITE)
  socklen_t len = sizeof n;
  if (::getsockopt(fd, SOL_SOCKET, SO_NWRITE, &n, &len) != 0 || n < 0) return std::nullopt;
#else
  (void)fd;
  return std::nullopt;
#endif
  return static_cast<std::uint64_t>(n);
}

// How often a waiting write looks at what the peer took: often enough that a stall is named
// within a small part of the bound after it ran out.
std::chrono::steady_clock::duration watch_interval(std::chrono::steady_clock::duration bound) {
  using namespace std::chrono_literals;
  return std::clamp<std::chrono::steady_clock::duration>(bound / 30, 5ms, 1s);
}

}  // namespace

// The progress of the connection's writes, shared with the stall timer's handler. Progress is
// what the peer takes: the bytes handed to the kernel minus those it still holds unacknowledged.
// A write call's completion is no measure of it: with the kernel's own (autotuned, megabytes
// large) send buffer a blocked socket becomes writable again only after a large part of the
// buffer drained, which takes a slow reader far longer than the bound. The engine is
// single-threaded, so no lock: the handler and the writes run on the same thread. The pointers
// follow the transport when it moves and are cleared when it goes.
struct Transport::WriteWatch {
  using Clock = std::chrono::steady_clock;
  asio::ip::tcp::socket* socket = nullptr;
  asio::steady_timer* timer = nullptr;
  Clock::duration bound = kWriteStallBound;
  std::uint64_t handed = 0;  // bytes the kernel accepted from our writes
  std::uint64_t taken = 0;   // bytes the peer had acknowledged when last looked at
  bool measured = false;     // whether the socket tells what the peer took
  Clock::time_point last_progress{};
  int pending = 0;  // writes waiting on the socket
  bool timer_armed = false;
  bool stalled = false;
  Clock::duration stalled_for{};  // how long nothing moved when the connection was ended

  // The connection is ended because the peer took nothing for `idle`.
  void stall(Clock::duration idle) {
    stalled = true;
    stalled_for = idle;
  }
  // The kernel ended the connection with a time-out while a write waited: its user timeout
  // found the data unacknowledged, or the peer's window closed, for that long. That is the same
  // stall, seen by the kernel first (it knows the moment of the last acknowledgement).
  void kernel_timed_out(const asio::error_code& ec) {
    if (ec == asio::error::timed_out && pending > 0 && !stalled)
      stall(std::chrono::milliseconds(kUserTimeoutMs));
  }

  // The bytes the peer has taken so far, or nothing where the socket cannot tell.
  std::optional<std::uint64_t> peer_taken() const {
    if (!socket || !socket->is_open()) return std::nullopt;
    auto held = unacknowledged_bytes(socket->native_handle());
    if (!held) return std::nullopt;
    return handed > *held ? handed - *held : 0;
  }
  // Looks at what the peer took; anything new is progress, dated now.
  void look(Clock::time_point now) {
    if (auto t = peer_taken(); t && *t > taken) {
      taken = *t;
      last_progress = now;
    }
  }

  // A write starts waiting on the socket. A watch that is not running starts its clock now;
  // one still running (the previous write ended a moment ago) keeps its clock, so a stream of
  // writes to a peer that takes nothing is judged as one wait.
  static void begin(const std::shared_ptr<WriteWatch>& w) {
    ++w->pending;
    if (w->timer_armed) return;
    auto now = Clock::now();
    w->last_progress = now;
    auto t = w->peer_taken();
    w->measured = t.has_value();
    if (t) w->taken = *t;
    arm(w, now + watch_interval(w->bound));
  }
  // A write call ended having handed `n` bytes to the kernel. Where the socket cannot tell
  // what the peer took, the kernel taking bytes is all there is to go by.
  void end(size_t n) {
    --pending;
    handed += n;
    if (n > 0 && !measured) last_progress = Clock::now();
  }

  // Every interval while a write waits: looks at the peer's progress; when nothing moved for
  // the whole bound, the connection is shut down, which ends the write with an error. The watch
  // stops when no write waits.
  static void arm(const std::shared_ptr<WriteWatch>& w, Clock::time_point at) {
    w->timer_armed = true;
    w->timer->expires_at(at);
    w->timer->async_wait([w](const asio::error_code& ec) {
      w->timer_armed = false;
      if (ec || !w->socket || !w->timer || w->pending == 0) return;
      auto now = Clock::now();
      w->look(now);
      if (now - w->last_progress < w->bound) {
        arm(w, now + watch_interval(w->bound));
        return;
      }
      w->stall(w->bound);
      asio::error_code ignored;
      w->socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      w->socket->cancel(ignored);
    });
  }
};

Transport::Transport(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)),
      stall_timer_(socket_.get_executor()),
      watch_(std::make_shared<WriteWatch>()) {
  configure_rdp_socket(socket_);
  watch_->socket = &socket_;
  watch_->timer = &stall_timer_;
}

Transport::Transport(Transport&& o) noexcept
    : socket_(std::move(o.socket_)),
      tls_(std::move(o.tls_)),
      buf_(std::move(o.buf_)),
      raw_(std::move(o.raw_)),
      flushing_(o.flushing_),
      handshake_timed_out_(o.handshake_timed_out_),
      stall_timer_(std::move(o.stall_timer_)),
      watch_(std::move(o.watch_)) {
  if (watch_) {
    watch_->socket = &socket_;
    watch_->timer = &stall_timer_;
  }
}

Transport::~Transport() {
  if (!watch_) return;
  watch_->socket = nullptr;
  watch_->timer = nullptr;
  stall_timer_.cancel();
}

void Transport::shut_down() {
  asio::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.cancel(ignored);
  stall_timer_.cancel();
}

void Transport::set_write_stall_bound(std::chrono::steady_clock::duration bound) {
  if (watch_) watch_->bound = bound;
}

bool Transport::write_stalled() const { return watch_ && watch_->stalled; }

// No cancellation slot: the write runs to its end whatever happens to the awaiting coroutine.
inline auto use_tuple_shielded() {
  return asio::experimental::as_tuple(
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

asio::awaitable<base::Status> Transport::flush_tls(bool shielded) {
  // One flusher at a time: a read that produces TLS output while a write is on the wire leaves
  // it to that write's loop, so two writes never interleave on the socket.
  if (flushing_) co_return base::Status{};
  flushing_ = true;
  struct Done {
    bool& f;
    ~Done() { f = false; }
  } done{flushing_};
  while (tls_ && tls_->has_output()) {
    auto out = tls_->take_output();
    auto st = co_await write_socket(out, shielded);
    if (!st) co_return st;
  }
  co_return base::Status{};
}

asio::awaitable<base::Status> Transport::write_socket(base::ByteView data, bool shielded) {
  WriteWatch& w = *watch_;
  w.socket = &socket_;
  w.timer = &stall_timer_;
  size_t done = 0;
  while (done < data.size()) {
    if (w.stalled) co_return stall_error("write");
    WriteWatch::begin(watch_);
    auto buf = asio::buffer(data.data() + done, data.size() - done);
    std::tuple<asio::error_code, size_t> res;
    if (shielded)
      res = co_await socket_.async_write_some(buf, use_tuple_shielded());
    else
      res = co_await socket_.async_write_some(buf, use_tuple);
    auto [ec, n] = res;
    w.kernel_timed_out(ec);
    w.end(n);
    if (w.stalled) co_return stall_error("write");
    if (ec) co_return base::Error::msg("write: {}", ec.message());
    done += n;
  }
  co_return base::Status{};
}

base::Error Transport::stall_error(std::string_view op) const {
  return base::Error::msg("{}: {}", op, stall_text(watch_->stalled_for));
}

asio::awaitable<base::Result<size_t>> Transport::read_some(std::span<std::uint8_t> out) {
  if (!buf_.empty()) {
    size_t n = std::min(out.size(), buf_.size());
    std::copy_n(buf_.begin(), n, out.begin());
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  co_return co_await read_stream(out);
}

asio::awaitable<base::Result<size_t>> Transport::read_stream(std::span<std::uint8_t> out) {
  if (!tls_) {
    auto res = co_await socket_.async_read_some(asio::buffer(out.data(), out.size()), use_tuple);
    auto ec = std::get<0>(res);
    watch_->kernel_timed_out(ec);
    if (write_stalled()) co_return stall_error("read");
    if (ec == asio::error::eof) co_return size_t{0};
    if (ec) co_return base::Error::msg("read: {}", ec.message());
    co_return std::get<1>(res);
  }
  raw_.resize(kReadChunk);
  for (;;) {
    auto got = tls_->read(out);
    if (!got) co_return std::move(got).take_error();
    {
      auto st_ = co_await flush_tls();
      if (!st_) co_return std::move(st_).take_error();
    }
    if (*got > 0) co_return *got;
    if (tls_->peer_closed()) co_return size_t{0};
    auto res = co_await socket_.async_read_some(asio::buffer(raw_), use_tuple);
    auto ec = std::get<0>(res);
    size_t n = std::get<1>(res);
    watch_->kernel_timed_out(ec);
    if (write_stalled()) co_return stall_error("read");
    if (ec == asio::error::eof) {
      tls_->put_eof();
      co_return size_t{0};
    }
    if (ec) co_return base::Error::msg("read: {}", ec.message());
    tls_->put_input(base::ByteView(raw_.data(), n));
  }
}

asio::awaitable<base::Status> Transport::write_all(base::ByteView data) {
  if (!tls_) co_return co_await write_socket(data, false);
  if (auto st = tls_->write(data); !st) co_return std::move(st).take_error();
  co_return co_await flush_tls();
}

asio::awaitable<base::Status> Transport::write_all_shielded(base::ByteView data) {
  if (!tls_) co_return co_await write_socket(data, true);
  if (auto st = tls_->write(data); !st) co_return std::move(st).take_error();
  co_return co_await flush_tls(true);
}

asio::awaitable<base::Status> Transport::fill(size_t n) {
  while (buf_.size() < n) {
    size_t have = buf_.size();
    buf_.resize(have + kReadChunk);
    auto got = co_await read_stream(std::span<std::uint8_t>(buf_.data() + have, kReadChunk));
    buf_.resize(have + (got ? *got : 0));
    if (!got) co_return std::move(got).take_error();
    if (*got == 0) co_return base::Error("connection closed by peer");
  }
  co_return base::Status{};
}

asio::awaitable<base::Result<base::Bytes>> Transport::read_pdu(acceptor::PduHint /*hint*/) {
  for (;;) {
    if (!buf_.empty()) {
      auto probe = rdp::core::probe_frame(buf_);
      if (!probe) co_return std::move(probe).take_error();
      // Both framings are read whatever the hint says: the acceptor decides whether a fast-path
      // PDU is tolerated where it waits for a TPKT one.
      if (probe->needed == 0 && probe->length > 0) {
        base::Bytes pdu(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(probe->length));
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(probe->length));
        co_return pdu;
      }
      {
        auto st_ = co_await fill(buf_.size() + std::max<size_t>(probe->needed, 1));
        if (!st_) co_return std::move(st_).take_error();
      }
    } else {
      {
        auto st_ = co_await fill(1);
        if (!st_) co_return std::move(st_).take_error();
      }
    }
  }
}

asio::awaitable<base::Result<base::Bytes>> Transport::read_ts_request() {
  for (;;) {
    auto size = security::credssp::ts_request_frame_size(buf_);
    if (!size) co_return std::move(size).take_error();
    if (*size && buf_.size() >= **size) {
      base::Bytes msg(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(**size));
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(**size));
      co_return msg;
    }
    {
      auto st_ = co_await fill(*size ? **size : buf_.size() + 1);
      if (!st_) co_return std::move(st_).take_error();
    }
  }
}

asio::awaitable<base::Status> Transport::handshake(std::optional<TlsHandshakeBounds> bounds) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  // When the whole ClientHello was in: the server answers a ClientHello only once it has read
  // all of it, so the first output of the handshake (or its end) marks it.
  std::optional<Clock::time_point> hello_at;
  auto time_left = [&]() -> Clock::duration {
    return (hello_at ? *hello_at + bounds->handshake : started + bounds->client_hello) -
           Clock::now();
  };
  auto timed_out = [&]() -> base::Error {
    handshake_timed_out_ = true;
    auto ms = [](Clock::duration d) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    const int general = static_cast<int>(acceptor::SequenceErrorKind::General);
    if (!hello_at)
      return base::Error(fmt::format("no whole ClientHello within {} ms of the Connection Confirm",
                                     ms(bounds->client_hello)),
                         general)
          .context("TLS ClientHello");
    return base::Error(
               fmt::format("not complete within {} ms of the ClientHello", ms(bounds->handshake)),
               general)
        .context("TLS handshake");
  };
  // Bytes that arrived before the upgrade belong to the TLS handshake.
  if (!buf_.empty()) {
    tls_->put_input(buf_);
    buf_.clear();
  }
  raw_.resize(kReadChunk);
  for (;;) {
    auto done = tls_->handshake();
    if (bounds && !hello_at && (tls_->has_output() || (done && *done))) hello_at = Clock::now();
    if (bounds) {
      auto left = time_left();
      if (left <= Clock::duration::zero()) co_return timed_out();
      auto flushed = co_await runtime::with_timeout(flush_tls(), left);
      if (!flushed) co_return timed_out();
      if (!*flushed) co_return std::move(*flushed).take_error();
    } else {
      auto st_ = co_await flush_tls();
      if (!st_) co_return std::move(st_).take_error();
    }
    if (!done) co_return std::move(done).take_error().context("TLS handshake");
    if (*done) co_return base::Status{};
    std::tuple<asio::error_code, size_t> res;
    if (bounds) {
      auto left = time_left();
      if (left <= Clock::duration::zero()) co_return timed_out();
      auto got = co_await runtime::with_timeout(
          socket_.async_read_some(asio::buffer(raw_), use_tuple), left);
      if (!got) co_return timed_out();
      res = *got;
    } else {
      res = co_await socket_.async_read_some(asio::buffer(raw_), use_tuple);
    }
    auto ec = std::get<0>(res);
    size_t n = std::get<1>(res);
    watch_->kernel_timed_out(ec);
    if (write_stalled()) co_return stall_error("TLS handshake");
    if (ec)
      co_return base::Error::msg(
          "TLS handshake: {}", ec == asio::error::eof ? "connection closed by peer" : ec.message());
    tls_->put_input(base::ByteView(raw_.data(), n));
  }
}

asio::awaitable<base::Status> Transport::upgrade_to_tls_server(
    std::shared_ptr<const security::TlsServerContext> ctx,
    std::optional<TlsHandshakeBounds> bounds) {
  auto s = security::TlsSession::server(std::move(ctx));
  if (!s) co_return std::move(s).take_error();
  tls_.emplace(std::move(*s));
  co_return co_await handshake(bounds);
}

asio::awaitable<base::Status> Transport::upgrade_to_tls_client(
    std::shared_ptr<const security::TlsClientContext> ctx) {
  auto s = security::TlsSession::client(std::move(ctx));
  if (!s) co_return std::move(s).take_error();
  tls_.emplace(std::move(*s));
  co_return co_await handshake();
}

asio::awaitable<void> Transport::close() {
  if (tls_) {
    tls_->close();
    (void)co_await flush_tls();
  }
  asio::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

}  // namespace tessel
