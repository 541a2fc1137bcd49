// Timers for coroutines: sleeping, a fixed-rate interval that skips missed ticks, and a time
// limit around another awaitable.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>

namespace runtime {

using SteadyClock = std::chrono::steady_clock;

// Suspends the coroutine on its own executor. Cancellation throws operation_aborted.
inline asio::awaitable<void> sleep_until(SteadyClock::time_point deadline) {
  asio::steady_timer t(co_await asio::this_coro::executor, deadline);
  co_await t.async_wait(asio::use_awaitable);
}
inline asio::awaitable<void> sleep_for(SteadyClock::duration d) {
  return sleep_until(SteadyClock::now() + d);
}

// Ticks every `period` from its creation; when the caller falls behind, missed ticks are
// skipped rather than delivered in a burst.
class Interval {
 public:
  explicit Interval(SteadyClock::duration period,
                    SteadyClock::time_point start = SteadyClock::now())
      : period_(period), next_(start) {}
  // Completes at the next tick (the first tick is at once).
  asio::awaitable<SteadyClock::time_point> tick() {
    auto now = SteadyClock::now();
    if (next_ < now - period_) {
      auto behind = (now - next_) / period_;
      next_ += behind * period_;
    }
    auto at = next_;
    next_ += period_;
    if (at > now) co_await sleep_until(at);
    co_return at;
  }
  // Restarts the schedule: the next tick is one period from now.
  void reset() { next_ = SteadyClock::now() + period_; }

 private:
  SteadyClock::duration period_;
  SteadyClock::time_point next_;
};

// Awaits `op` for at most `limit`; nullopt (and `op` cancelled) when the time ran out.
template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, SteadyClock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || sleep_for(limit));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}
// For awaitables without a value: false when the time ran out.
inline asio::awaitable<bool> with_timeout(asio::awaitable<void> op, SteadyClock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || sleep_for(limit));
  co_return r.index() == 0;
}

}  // namespace runtime
