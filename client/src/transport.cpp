// GCC 12 reports a false mismatched new/delete inside the coroutine frames of asio awaitables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "client/src/transport.hpp"

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/security/credssp.hpp"

namespace kx_rdp {
namespace {

constexpr size_t kReadChunk = 16384;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

namespace {
std::chrono::milliseconds& step_limit() {
  static std::chrono::milliseconds limit = std::chrono::seconds(30);
  return limit;
}
}  // namespace

std::chrono::milliseconds step_time_limit() { return step_limit(); }

void set_step_time_limit(std::chrono::milliseconds limit) { step_limit() = limit; }

std::string timeout_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("timed out after {} s", limit.count() / 1000);
  return fmt::format("timed out after {} ms", limit.count());
}

Transport::Transport(asio::ip::tcp::socket socket)
    : state_(std::make_shared<State>(std::move(socket))) {
  set_no_delay();
}

void Transport::set_no_delay() {
  std::error_code ec;
  state_->socket.set_option(asio::ip::tcp::no_delay(true), ec);
}

Transport::~Transport() { close(); }

void Transport::arm(std::chrono::milliseconds limit) {
  limit_ = limit;
  state_->timed_out = false;
  state_->timer.expires_after(limit);
  std::weak_ptr<State> weak = state_;
  state_->timer.async_wait([weak](const std::error_code& ec) {
    if (ec) return;
    auto s = weak.lock();
    if (!s) return;
    s->timed_out = true;
    std::error_code ignored;
    s->socket.cancel(ignored);
  });
}

void Transport::disarm() { state_->timer.cancel(); }

void Transport::close() {
  state_->timer.cancel();
  std::error_code ec;
  state_->socket.cancel(ec);
  state_->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  state_->socket.close(ec);
}

base::Error Transport::io_error(std::string_view what, const std::error_code& ec) const {
  if (state_->timed_out) return base::Error(timeout_text(limit_));
  if (ec == asio::error::eof) return base::Error("not enough bytes");
  return base::Error::msg("{}: {}", what, ec.message());
}

asio::awaitable<base::Status> Transport::write_raw(base::ByteView data) {
  auto res =
      co_await asio::async_write(state_->socket, asio::buffer(data.data(), data.size()), use_tuple);
  auto ec = std::get<0>(res);
  if (ec) co_return io_error("write", ec);
  co_return base::Status{};
}

base::Status Transport::queue(base::ByteView data) {
  if (!tls_) {
    plain_pending_.insert(plain_pending_.end(), data.begin(), data.end());
    return {};
  }
  return tls_->write(data);
}

asio::awaitable<base::Status> Transport::flush() {
  if (!tls_) {
    base::Bytes out = std::move(plain_pending_);
    plain_pending_.clear();
    if (out.empty()) co_return base::Status{};
    co_return co_await write_raw(out);
  }
  while (tls_->has_output()) {
    auto out = tls_->take_output();
    auto st = co_await write_raw(out);
    if (!st) co_return st;
  }
  co_return base::Status{};
}

asio::awaitable<base::Status> Transport::write_all(base::ByteView data) {
  if (auto st = queue(data); !st) co_return st;
  co_return co_await flush();
}

asio::awaitable<base::Result<size_t>> Transport::read_stream(std::span<std::uint8_t> out) {
  if (!tls_) {
    auto res =
        co_await state_->socket.async_read_some(asio::buffer(out.data(), out.size()), use_tuple);
    auto ec = std::get<0>(res);
    if (ec) co_return io_error("read", ec);
    co_return std::get<1>(res);
  }
  raw_.resize(kReadChunk);
  for (;;) {
    auto got = tls_->read(out);
    if (!got) co_return std::move(got).take_error();
    if (tls_->has_output()) {
      if (output_hook_) {
        output_hook_();
      } else {
        auto st = co_await flush();
        if (!st) co_return std::move(st).take_error();
      }
    }
    if (*got > 0) co_return *got;
    if (tls_->peer_closed()) co_return base::Error("not enough bytes");
    auto res = co_await state_->socket.async_read_some(asio::buffer(raw_), use_tuple);
    auto ec = std::get<0>(res);
    size_t n = std::get<1>(res);
    if (ec == asio::error::eof) {
      tls_->put_eof();
      co_return base::Error("not enough bytes");
    }
    if (ec) co_return io_error("read", ec);
    tls_->put_input(base::ByteView(raw_.data(), n));
  }
}

asio::awaitable<base::Status> Transport::fill(size_t n) {
  while (buf_.size() < n) {
    size_t have = buf_.size();
    buf_.resize(have + kReadChunk);
    auto got = co_await read_stream(std::span<std::uint8_t>(buf_.data() + have, kReadChunk));
    buf_.resize(have + (got ? *got : 0));
    if (!got) co_return std::move(got).take_error();
    if (*got == 0) co_return base::Error("not enough bytes");
  }
  co_return base::Status{};
}

asio::awaitable<base::Result<ReceivedPdu>> Transport::read_pdu() {
  for (;;) {
    if (buf_.empty()) {
      auto st = co_await fill(1);
      if (!st) co_return std::move(st).take_error();
      continue;
    }
    auto probe = rdp::core::probe_frame(buf_);
    if (!probe) co_return std::move(probe).take_error();
    if (probe->needed == 0 && probe->length > 0) {
      ReceivedPdu pdu;
      pdu.kind = probe->kind;
      pdu.bytes.assign(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(probe->length));
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(probe->length));
      co_return pdu;
    }
    auto st = co_await fill(buf_.size() + std::max<size_t>(probe->needed, 1));
    if (!st) co_return std::move(st).take_error();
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
    auto st = co_await fill(*size ? **size : buf_.size() + 1);
    if (!st) co_return std::move(st).take_error();
  }
}

asio::awaitable<base::Status> Transport::upgrade_to_tls(
    std::shared_ptr<const security::TlsClientContext> ctx) {
  auto s = security::TlsSession::client(std::move(ctx));
  if (!s) co_return std::move(s).take_error();
  tls_.emplace(std::move(*s));
  // Bytes that arrived after the Connection Confirm belong to the TLS handshake.
  if (!buf_.empty()) {
    tls_->put_input(buf_);
    buf_.clear();
  }
  raw_.resize(kReadChunk);
  for (;;) {
    auto done = tls_->handshake();
    {
      auto st = co_await flush();
      if (!st) co_return st;
    }
    if (!done) co_return std::move(done).take_error();
    if (*done) break;
    auto res = co_await state_->socket.async_read_some(asio::buffer(raw_), use_tuple);
    auto ec = std::get<0>(res);
    size_t n = std::get<1>(res);
    if (ec) co_return io_error("read", ec);
    tls_->put_input(base::ByteView(raw_.data(), n));
  }
  co_return co_await flush();
}

}  // namespace kx_rdp
