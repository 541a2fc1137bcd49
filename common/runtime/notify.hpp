// A notification with one stored permit: notify_one wakes one waiter, or, when nobody waits,
// leaves a permit that the next wait takes at once. Waits work from coroutines and threads.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "common/runtime/wait_list.hpp"

namespace runtime {

class Notify {
 public:
  Notify() : state_(std::make_shared<State>()) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one() {
    std::lock_guard l(state_->mutex);
    if (!state_->waiters.wake_one()) state_->permit = true;
  }
  // Wakes everyone waiting now; stores no permit.
  void notify_waiters() {
    std::lock_guard l(state_->mutex);
    state_->waiters.wake_all();
  }

  asio::awaitable<void> notified() {
    auto st = state_;
    co_await detail::park(st->mutex, st->waiters, st,
                          [&] { return std::exchange(st->permit, false); });
  }
  void wait_blocking() {
    std::unique_lock l(state_->mutex);
    if (std::exchange(state_->permit, false)) return;
    detail::park_blocking(l, state_->waiters);
  }
  // False when the time passed without a notification.
  template <class Rep, class Period>
  bool wait_blocking_for(std::chrono::duration<Rep, Period> d) {
    std::unique_lock l(state_->mutex);
    if (std::exchange(state_->permit, false)) return true;
    return detail::park_blocking_until(l, state_->waiters, std::chrono::steady_clock::now() + d);
  }

 private:
  struct State {
    std::mutex mutex;
    bool permit = false;
    detail::WaitList waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace runtime
