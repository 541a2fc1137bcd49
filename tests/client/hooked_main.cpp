// kx-rdp with test seams, for the tests of the program around its connections: the real
// program (run_client) with two settings taken from the environment before it starts.
//
// KX_RDP_TEST_SESSION=drain or drain:<milliseconds>: no connection is made; the stand-in waits
// that long (as a slow connection would), then takes commands from the queue, logging each at
// debug level under the target kx_rdp::driver ("command" with seq and a description), and
// ends normally at "quit" or when the queue closes.
// KX_RDP_TEST_STEP_TIMEOUT_MS=<milliseconds>: the time limit of each connection step.

// GCC 12 reports a false mismatched new/delete inside the coroutine frames of asio awaitables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>

#include "client/src/client_main.hpp"
#include "client/src/driver.hpp"
#include "client/src/transport.hpp"
#include "common/base/env.hpp"
#include "common/base/log.hpp"

namespace {

constexpr std::string_view kTarget = "kx_rdp::driver";

std::optional<long> number(std::string_view s) {
  long v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// The delay of the drain stand-in, or nullopt when it is not asked for.
std::optional<long> drain_delay() {
  auto v = base::env::get("KX_RDP_TEST_SESSION");
  if (!v) return std::nullopt;
  std::string_view s = *v;
  if (s == "drain") return 0;
  if (s.substr(0, 6) != "drain:") return std::nullopt;
  return number(s.substr(6));
}

asio::awaitable<base::Result<kx_rdp::SessionOutcome>> drain_session(
    kx_rdp::CommandReceiver& commands, long delay_ms) {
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
      co_return kx_rdp::SessionOutcome{};
    }
    ++seq;
    KX_DEBUG(kTarget, "command", kv("seq", seq),
             kv("command", kx_rdp::protocol::describe_command(*c)));
    if (std::holds_alternative<kx_rdp::protocol::Command::Quit>(c->v))
      co_return kx_rdp::SessionOutcome{};
  }
}

}  // namespace

int main() {
  if (auto delay = drain_delay()) {
    const long ms = *delay;
    kx_rdp::set_attempt_runner(
        [ms](const kx_rdp::protocol::Connect&, kx_rdp::CommandReceiver& commands,
             kx_rdp::SharedLocalItem) { return drain_session(commands, ms); });
  }
  if (auto v = base::env::get("KX_RDP_TEST_STEP_TIMEOUT_MS")) {
    if (auto ms = number(*v); ms && *ms > 0)
      kx_rdp::set_step_time_limit(std::chrono::milliseconds(*ms));
  }
  kx_rdp::run_client();
}
