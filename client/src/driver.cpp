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
#include <charconv>
#include <chrono>

#include "client/src/config.hpp"
#include "common/base/env.hpp"
#include "common/base/log.hpp"

namespace kx_rdp {
namespace {

constexpr std::string_view kTarget = "kx_rdp::driver";

// The delay of the drain test hook, or nullopt when the hook is not set.
std::optional<int> drain_hook() {
  auto v = base::env::get("KX_RDP_TEST_SESSION");
  if (!v) return std::nullopt;
  std::string_view s = *v;
  if (s == "drain") return 0;
  if (s.substr(0, 6) != "drain:") return std::nullopt;
  int ms = 0;
  auto r = std::from_chars(s.data() + 6, s.data() + s.size(), ms);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || ms < 0) return std::nullopt;
  return ms;
}

asio::awaitable<base::Result<SessionOutcome>> drain_session(CommandReceiver& commands,
                                                            int delay_ms) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, std::chrono::milliseconds(delay_ms));
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  KX_DEBUG(kTarget, "test session: taking commands");
  std::uint64_t seq = 0;
  for (;;) {
    auto c = co_await commands.recv();
    if (!c) {
      KX_DEBUG(kTarget, "command queue closed");
      co_return SessionOutcome{};
    }
    ++seq;
    KX_DEBUG(kTarget, "command", kv("seq", seq), kv("command", protocol::describe_command(*c)));
    if (std::holds_alternative<protocol::Command::Quit>(c->v)) co_return SessionOutcome{};
  }
}

}  // namespace

std::string address_text(const protocol::Connect& c) {
  return fmt::format("{}:{}", c.host, c.port);
}

asio::awaitable<base::Result<SessionOutcome>> connect_and_run(const protocol::Connect& connect,
                                                              CommandReceiver& commands,
                                                              SharedLocalItem local) {
  (void)commands;
  (void)local;
  auto ex = co_await asio::this_coro::executor;
  const std::string address = address_text(connect);

  // The system resolver runs on asio's own resolver thread, off the session thread. No time
  // limit of our own applies to the connect; the system's does.
  asio::ip::tcp::resolver resolver(ex);
  std::error_code ec;
  auto endpoints = co_await resolver.async_resolve(connect.host, std::to_string(connect.port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::Error::msg("TCP 连接 {} 失败: {}", address, ec.message());
  if (endpoints.empty())
    co_return base::Error::msg("TCP 连接 {} 失败: could not resolve to any address", address);

  asio::ip::tcp::socket socket(ex);
  co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::Error::msg("TCP 连接 {} 失败: {}", address, ec.message());

  auto local_ep = socket.local_endpoint(ec);
  if (ec) co_return base::Error(ec.message());
  KX_INFO(kTarget, "TCP connected", kv("address", address),
          kv("local", local_ep.address().to_string()));

  ConnectorConfig cfg = config(connect);
  KX_DEBUG(kTarget, "connector configuration", kv("client_name", cfg.client_name),
           kv("width", cfg.desktop_width), kv("height", cfg.desktop_height),
           kv("audio", cfg.audio_playback), kv("gfx", cfg.gfx_support));

  // Placeholder until the client connector exists: the next step, X.224 negotiation, cannot
  // run, so the attempt fails there.
  socket.close(ec);
  co_return base::Error(
      "X.224 协商失败: the RDP connection sequence is not available in this build");
}

asio::awaitable<base::Status> run_driver(protocol::Connect& connect, CommandReceiver& commands,
                                         SharedLocalItem local) {
  auto hook = drain_hook();
  for (;;) {
    // (Two statements: GCC 12 miscompiles co_await inside a conditional expression.)
    base::Result<SessionOutcome> outcome = base::Error("no attempt");
    if (hook)
      outcome = co_await drain_session(commands, *hook);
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
