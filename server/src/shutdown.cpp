#include "server/src/shutdown.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>

#include "common/base/log.hpp"
#include "server/src/capture/stream_registry.hpp"
#include "server/src/clipboard/process_state.hpp"
#include "server/src/rdpdr/mount.hpp"

namespace quorix {
namespace {

constexpr std::string_view kTarget = "quorix";

asio::awaitable<void> never() {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  (void)co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  // Cancelled: the other branch won.
}

asio::awaitable<void> wait_stdin(std::optional<runtime::OneshotReceiver<StdinClosed>>& rx) {
  if (!rx) {
    co_await never();
    co_return;
  }
  (void)co_await rx->recv();
  KX_INFO(kTarget, "stdin closed (parent exited)");
}

asio::awaitable<void> wait_signals(asio::signal_set& signals) {
  (void)co_await signals.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace

bool GuardSlot::restore() {
  std::lock_guard lock(mutex_);
  if (!guard_) return false;
  auto guard = std::move(guard_);
  guard.reset();  // the restore runs here, while the slot is still locked
  return true;
}

bool GuardSlot::restore_and_close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  if (!guard_) return false;
  auto guard = std::move(guard_);
  guard.reset();
  return true;
}

bool GuardSlot::restore_then(const std::function<void()>& after) {
  std::lock_guard lock(mutex_);
  if (!guard_) return false;
  auto guard = std::move(guard_);
  guard.reset();
  if (after) after();
  return true;
}

ShutdownHooks process_shutdown_hooks() {
  ShutdownHooks h;
  // The last paste's folder goes and the pasteboard is cleared while it still shows that paste
  // (nothing when start-up never published the clipboard's state). Mounted client drives are
  // unmounted through their registry (waiting for teardowns still running). Capture streams are
  // stopped through their registry.
  h.clear_pasteboard = [] { (void)clipboard::clear_published_pasteboard(); };
  h.unmount_all = [] { rdpdr::surface::unmount_all(rdpdr::surface::system_mount_config()); };
  h.stop_all_streams = [] { capture::stop_all_streams(); };
  h.exit = [](int code) {
    std::fflush(nullptr);
    ::_exit(code);
  };
  return h;
}

void run_shutdown_steps(const GuardSlots& slots, const ShutdownHooks& hooks) {
  for (const auto* slot : {&slots.detach, &slots.capture, &slots.shield, &slots.primary}) {
    if (*slot) (*slot)->restore_and_close();
  }
  if (hooks.clear_pasteboard) hooks.clear_pasteboard();
  if (hooks.unmount_all) hooks.unmount_all();
  if (hooks.stop_all_streams) hooks.stop_all_streams();
  if (hooks.exit) hooks.exit(0);
}

asio::awaitable<void> shutdown_task(
    std::optional<runtime::OneshotReceiver<StdinClosed>> stdin_closed, GuardSlots slots,
    ShutdownHooks hooks) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::signal_set signals(ex, SIGINT);
  std::error_code ec;
  signals.add(SIGTERM, ec);
  if (ec) {
    std::string text = fmt::format("could not install SIGTERM handler: {}", ec.message());
    KX_WARN(kTarget, text, kv("error", ec.message()));
  }
  co_await (wait_signals(signals) || wait_stdin(stdin_closed));
  KX_INFO(kTarget, "shutdown signal received — exiting");
  // The listeners stay registered through the clean-up: a second signal is caught and
  // changes nothing, so the display guards, pasteboard and drives are always restored.
  run_shutdown_steps(slots, hooks);
}

void spawn_shutdown_task(const asio::any_io_executor& executor,
                         std::optional<runtime::OneshotReceiver<StdinClosed>> stdin_closed,
                         GuardSlots slots, ShutdownHooks hooks) {
  asio::co_spawn(executor,
                 shutdown_task(std::move(stdin_closed), std::move(slots), std::move(hooks)),
                 asio::detached);
}

}  // namespace quorix
