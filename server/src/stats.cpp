#include "server/src/stats.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <mutex>

#include "common/base/log.hpp"
#include "common/runtime/timer.hpp"
#include "server/src/knobs.hpp"

namespace quorix::stats {
namespace {

constexpr std::string_view kTarget = "quorix::stats";
constexpr auto kAnswerLimit = std::chrono::seconds(2);
constexpr auto tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

std::mutex g_mutex;
std::shared_ptr<LiveStats> g_record;

const char* b(bool v) { return v ? "true" : "false"; }

asio::awaitable<void> answer(asio::ip::tcp::socket& socket, std::string line) {
  auto w1 = co_await asio::async_write(socket, asio::buffer(line), tuple_awaitable);
  if (std::get<0>(w1)) co_return;
  static const char lf = '\n';
  auto w2 = co_await asio::async_write(socket, asio::buffer(&lf, 1), tuple_awaitable);
  if (std::get<0>(w2)) co_return;
  std::error_code ec;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

}  // namespace

std::shared_ptr<LiveStats> live_stats() {
  std::lock_guard lock(g_mutex);
  return g_record;
}

void publish(std::shared_ptr<LiveStats> record) {
  std::lock_guard lock(g_mutex);
  if (!g_record) g_record = std::move(record);
}

void session_ended() {
  if (auto r = live_stats()) r->connected.store(false, std::memory_order_relaxed);
}

std::string format_line(const LiveStats& s) {
  constexpr auto o = std::memory_order_relaxed;
  return fmt::format(
      "{{\"connected\":{},\"width\":{},\"height\":{},\"bitrate_bps\":{},\"ceiling_bps\":{},\"rtt_"
      "ms\":{},"
      "\"queue_delay_ms\":{},\"fps\":{},\"frames_sent\":{},\"adaptive\":{},\"aac\":{}}}",
      b(s.connected.load(o)), s.width.load(o), s.height.load(o), s.bitrate_bps.load(o),
      s.ceiling_bps.load(o), s.rtt_ms.load(o), s.queue_delay_ms.load(o), s.fps.load(o),
      s.frames_sent.load(o), b(s.adaptive.load(o)), b(s.aac.load(o)));
}

asio::awaitable<void> serve(std::shared_ptr<LiveStats> record, std::uint16_t port,
                            std::function<void(std::uint16_t)> on_bound) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex);
  std::error_code ec;
  asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    KX_WARN(kTarget, "stats endpoint: bind failed — live telemetry unavailable", kv("port", port),
            kv("error", ec.message()));
    co_return;
  }
  KX_INFO(kTarget, "stats endpoint listening (loopback, read-only)", kv("port", port));
  if (on_bound) on_bound(acceptor.local_endpoint().port());
  for (;;) {
    auto accepted = co_await acceptor.async_accept(tuple_awaitable);
    if (std::get<0>(accepted)) {
      KX_DEBUG(kTarget, "stats endpoint: accept error",
               kv("error", std::get<0>(accepted).message()));
      continue;
    }
    asio::ip::tcp::socket socket = std::move(std::get<1>(accepted));
    std::string line = format_line(*record);
    // A client that does not read is abandoned after the limit; errors end the attempt silently.
    (void)co_await runtime::with_timeout(answer(socket, std::move(line)), kAnswerLimit);
    socket.close(ec);
  }
}

void start_endpoint(const asio::any_io_executor& executor, bool enable_aac) {
  auto record = std::make_shared<LiveStats>();
  record->aac.store(enable_aac, std::memory_order_relaxed);
  publish(record);
  std::uint16_t port = knobs::read_stats_port();
  asio::co_spawn(executor, serve(live_stats(), port), asio::detached);
}

}  // namespace quorix::stats
