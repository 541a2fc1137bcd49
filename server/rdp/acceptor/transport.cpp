#include "server/rdp/acceptor/transport.hpp"

#include <asio/bind_cancellation_slot.hpp>

#include <asio/experimental/as_tuple.hpp>

#include "common/rdp/core/framing.hpp"
#include "common/security/credssp.hpp"

namespace tessel {
namespace {

constexpr size_t kReadChunk = 16384;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

Transport::Transport(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  // RDP is interactive: small PDUs must not wait for Nagle's algorithm.
  asio::error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
}

// No cancellation slot: the write runs to its end whatever happens to the awaiting coroutine.
inline auto use_tuple_shielded() {
  return asio::experimental::as_tuple(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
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
    std::tuple<asio::error_code, size_t> res;
    if (shielded)
      res = co_await asio::async_write(socket_, asio::buffer(out), use_tuple_shielded());
    else
      res = co_await asio::async_write(socket_, asio::buffer(out), use_tuple);
    auto ec = std::get<0>(res);
    size_t n = std::get<1>(res);
    (void)n;
    if (ec) co_return base::Error::msg("write: {}", ec.message());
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
  if (!tls_) {
    auto res = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), use_tuple);
    auto ec = std::get<0>(res);
    size_t n = std::get<1>(res);
    (void)n;
    if (ec) co_return base::Error::msg("write: {}", ec.message());
    co_return base::Status{};
  }
  if (auto st = tls_->write(data); !st) co_return std::move(st).take_error();
  co_return co_await flush_tls();
}

asio::awaitable<base::Status> Transport::write_all_shielded(base::ByteView data) {
  if (!tls_) {
    auto res = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), use_tuple_shielded());
    auto ec = std::get<0>(res);
    if (ec) co_return base::Error::msg("write: {}", ec.message());
    co_return base::Status{};
  }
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
    if (ec) co_return base::Error::msg("TLS handshake: {}", ec == asio::error::eof ? "connection closed by peer" : ec.message());
    tls_->put_input(base::ByteView(raw_.data(), n));
  }
}

asio::awaitable<base::Status> Transport::upgrade_to_tls_server(std::shared_ptr<const security::TlsServerContext> ctx) {
  auto s = security::TlsSession::server(std::move(ctx));
  if (!s) co_return std::move(s).take_error();
  tls_.emplace(std::move(*s));
  co_return co_await handshake();
}

asio::awaitable<base::Status> Transport::upgrade_to_tls_client(std::shared_ptr<const security::TlsClientContext> ctx) {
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
