// GCC 12 reports a false mismatched new/delete inside the coroutine frames of asio awaitables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "client/src/driver.hpp"

#include <fmt/format.h>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "client/src/channels.hpp"
#include "client/src/clipboard.hpp"
#include "client/src/config.hpp"
#include "client/src/connector.hpp"
#include "client/src/drive_channel.hpp"
#include "client/src/sound.hpp"
#include "client/src/transport.hpp"
#include "common/base/log.hpp"

namespace kx_rdp {
namespace {

constexpr std::string_view kTarget = "kx_rdp::driver";

// The rest of an attempt once the server's addresses are known.
asio::awaitable<base::Result<SessionOutcome>> connect_to(
    const protocol::Connect& connect, asio::ip::tcp::resolver::results_type endpoints,
    CommandReceiver& commands, SharedLocalItem local);

}  // namespace

std::string address_text(const protocol::Connect& c) {
  return fmt::format("{}:{}", c.host, c.port);
}

asio::awaitable<base::Result<SessionOutcome>> connect_and_run(const protocol::Connect& connect,
                                                              CommandReceiver& commands,
                                                              SharedLocalItem local) {
  auto ex = co_await asio::this_coro::executor;
  const std::string address = address_text(connect);
  const auto limit = step_time_limit();

  // An address needs no resolution. Otherwise the system resolver runs on asio's own resolver
  // thread, off the session thread; name resolution counts toward the TCP step's time limit.
  std::error_code ec;
  const auto literal = asio::ip::make_address(connect.host, ec);
  if (!ec) {
    co_return co_await connect_to(connect,
                                  asio::ip::tcp::resolver::results_type::create(
                                      asio::ip::tcp::endpoint(literal, connect.port), connect.host,
                                      std::to_string(connect.port)),
                                  commands, std::move(local));
  }
  auto resolver = std::make_shared<asio::ip::tcp::resolver>(ex);
  auto resolve_timer = std::make_shared<asio::steady_timer>(ex, limit);
  auto resolve_timed_out = std::make_shared<bool>(false);
  resolve_timer->async_wait([weak = std::weak_ptr(resolver), resolve_timed_out](std::error_code e) {
    if (e) return;
    *resolve_timed_out = true;
    if (auto r = weak.lock()) r->cancel();
  });
  ec.clear();
  auto endpoints = co_await resolver->async_resolve(connect.host, std::to_string(connect.port),
                                                    asio::redirect_error(asio::use_awaitable, ec));
  resolve_timer->cancel();
  if (ec && *resolve_timed_out)
    co_return base::Error::msg("TCP 连接 {} 失败: {}", address, timeout_text(limit));
  if (ec) co_return base::Error::msg("TCP 连接 {} 失败: {}", address, ec.message());
  if (endpoints.empty())
    co_return base::Error::msg("TCP 连接 {} 失败: could not resolve to any address", address);
  co_return co_await connect_to(connect, std::move(endpoints), commands, std::move(local));
}

namespace {

asio::awaitable<base::Result<SessionOutcome>> connect_to(
    const protocol::Connect& connect, asio::ip::tcp::resolver::results_type endpoints,
    CommandReceiver& commands, SharedLocalItem local) {
  auto ex = co_await asio::this_coro::executor;
  const std::string address = address_text(connect);
  const auto limit = step_time_limit();
  std::error_code ec;

  // The addresses in the order returned; the first that connects is used, within the step's
  // time limit.
  auto transport = std::make_shared<Transport>(asio::ip::tcp::socket(ex));
  transport->arm(limit);
  co_await asio::async_connect(transport->socket(), endpoints,
                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec && transport->timed_out())
    co_return base::Error::msg("TCP 连接 {} 失败: {}", address, timeout_text(limit));
  if (ec) co_return base::Error::msg("TCP 连接 {} 失败: {}", address, ec.message());
  transport->disarm();

  auto local_ep = transport->socket().local_endpoint(ec);
  if (ec) co_return base::Error(ec.message());
  const std::string client_address = local_ep.address().to_string();
  KX_INFO(kTarget, "TCP connected", kv("address", address), kv("local", client_address));

  ConnectorConfig cfg = config(connect);
  KX_DEBUG(kTarget, "connector configuration", kv("client_name", cfg.client_name),
           kv("width", cfg.desktop_width), kv("height", cfg.desktop_height),
           kv("audio", cfg.audio_playback), kv("gfx", cfg.gfx_support));

  // Static channels in their fixed order: DRDYNVC, CLIPRDR, RDPSND, RDPDR.
  rdp::core::StaticChannelSet channels;
  // "h264" opens the graphics pipeline and passes its bitstreams to the browser; "h265" alone
  // does not.
  std::shared_ptr<gfx::H264Link> h264;
  if (connect.h264) h264 = std::make_shared<gfx::H264Link>(cfg.desktop_width, cfg.desktop_height);
  channels.insert(std::make_unique<channels::DrdynvcClient>(connect.mic, h264, connect.h265));
  if (clipboard_enabled()) channels.insert(std::make_unique<clipboard::Channel>(local));
  if (audio_enabled()) channels.insert(std::make_unique<sound::Channel>());
  if (connect.drive) {
    // The shared folder's device-redirection channel; a drive that cannot be shared ends the
    // attempt with the reason.
    auto rdpdr = drive::channel(*connect.drive);
    if (!rdpdr) co_return std::move(rdpdr).take_error();
    channels.insert(std::move(*rdpdr));
  }

  auto result =
      co_await connect_sequence(*transport, cfg, connect.host, client_address, std::move(channels));
  if (!result) co_return std::move(result).take_error();
  protocol::emit(
      protocol::Event{protocol::Event::Connected{result->desktop_width, result->desktop_height}});
  co_return co_await session::run(transport, std::move(*result), commands, std::move(local));
}

AttemptRunner& attempt_runner() {
  static AttemptRunner runner;
  return runner;
}
}  // namespace

void set_attempt_runner(AttemptRunner runner) { attempt_runner() = std::move(runner); }

asio::awaitable<base::Status> run_driver(protocol::Connect& connect, CommandReceiver& commands,
                                         SharedLocalItem local) {
  const AttemptRunner runner = attempt_runner();
  for (;;) {
    // (Two statements: GCC 12 miscompiles co_await inside a conditional expression.)
    base::Result<SessionOutcome> outcome = base::Error("no attempt");
    if (runner)
      outcome = co_await runner(connect, commands, local);
    else
      outcome = co_await connect_and_run(connect, commands, local);
    if (!outcome) co_return std::move(outcome).take_error();
    if (outcome->kind == SessionOutcome::Kind::Finished) co_return base::ok_status();
    connect.width = outcome->width;
    connect.height = outcome->height;
    KX_INFO(kTarget, "reconnecting", kv("width", connect.width), kv("height", connect.height));
  }
}

}  // namespace kx_rdp
