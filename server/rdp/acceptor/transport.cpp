#include "server/rdp/acceptor/transport.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "common/rdp/core/framing.hpp"
#include "common/security/credssp.hpp"

namespace tessel {
namespace {

constexpr size_t kReadChunk = 16384;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string stall_text(std::chrono::steady_clock::duration bound) {
  return fmt::format("no progress for {} ms — the peer stopped reading",
                     std::chrono::duration_cast<std::chrono::milliseconds>(bound).count());
}

}  // namespace

// Keepalive: the first probe after 15 s of silence, then every 5 s, the peer declared gone after
// 3 unanswered ones. The user timeout ends a connection whose sent data stays unacknowledged
// (or whose zero window is never reopened) for 30 s.
constexpr int kKeepIdleSecs = 15;
constexpr int kKeepIntervalSecs = 5;
constexpr int kKeepCount = 3;
constexpr unsigned kUserTimeoutMs = 30'000;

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

// The progress of the connection's writes, shared with the stall timer's handler. The engine is
// single-threaded, so no lock: the handler and the writes run on the same thread. The pointers
// follow the transport when it moves and are cleared when it goes.
struct Transport::WriteWatch {
  asio::ip::tcp::socket* socket = nullptr;
  asio::steady_timer* timer = nullptr;
  std::chrono::steady_clock::duration bound = kWriteStallBound;
  std::chrono::steady_clock::time_point last_progress{};
  int pending = 0;  // writes waiting on the socket
  bool timer_armed = false;
  bool stalled = false;

  // Arms the timer for `at`; when it fires while a write still waits and nothing moved for the
  // whole bound, the connection is shut down, which ends the write with an error.
  static void arm(const std::shared_ptr<WriteWatch>& w, std::chrono::steady_clock::time_point at) {
    w->timer_armed = true;
    w->timer->expires_at(at);
    w->timer->async_wait([w](const asio::error_code& ec) {
      w->timer_armed = false;
      if (ec || !w->socket || !w->timer || w->pending == 0) return;
      auto due = w->last_progress + w->bound;
      if (std::chrono::steady_clock::now() < due) {
        arm(w, due);
        return;
      }
      w->stalled = true;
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
    if (w.stalled) co_return base::Error::msg("write: {}", stall_text(w.bound));
    // Each piece the kernel takes is progress: the bound counts from the last one.
    auto now = std::chrono::steady_clock::now();
    w.last_progress = now;
    ++w.pending;
    if (!w.timer_armed) WriteWatch::arm(watch_, now + w.bound);
    auto buf = asio::buffer(data.data() + done, data.size() - done);
    std::tuple<asio::error_code, size_t> res;
    if (shielded)
      res = co_await socket_.async_write_some(buf, use_tuple_shielded());
    else
      res = co_await socket_.async_write_some(buf, use_tuple);
    --w.pending;
    auto [ec, n] = res;
    if (w.stalled) co_return base::Error::msg("write: {}", stall_text(w.bound));
    if (ec) co_return base::Error::msg("write: {}", ec.message());
    done += n;
  }
  co_return base::Status{};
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

asio::awaitable<base::Status> Transport::handshake() {
  // Bytes that arrived before the upgrade belong to the TLS handshake.
  if (!buf_.empty()) {
    tls_->put_input(buf_);
    buf_.clear();
  }
  raw_.resize(kReadChunk);
  for (;;) {
    auto done = tls_->handshake();
    {
      auto st_ = co_await flush_tls();
      if (!st_) co_return std::move(st_).take_error();
    }
    if (!done) co_return std::move(done).take_error().context("TLS handshake");
    if (*done) co_return base::Status{};
    auto res = co_await socket_.async_read_some(asio::buffer(raw_), use_tuple);
    auto ec = std::get<0>(res);
    size_t n = std::get<1>(res);
    (void)n;
    if (ec)
      co_return base::Error::msg(
          "TLS handshake: {}", ec == asio::error::eof ? "connection closed by peer" : ec.message());
    tls_->put_input(base::ByteView(raw_.data(), n));
  }
}

asio::awaitable<base::Status> Transport::upgrade_to_tls_server(
    std::shared_ptr<const security::TlsServerContext> ctx) {
  auto s = security::TlsSession::server(std::move(ctx));
  if (!s) co_return std::move(s).take_error();
  tls_.emplace(std::move(*s));
  co_return co_await handshake();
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
