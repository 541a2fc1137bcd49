// A mutex that coroutines on the engine can await without blocking the thread, and that pool
// threads can lock blocking. Ownership passes to waiters in arrival order.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/runtime/wait_list.hpp"

namespace runtime {

class Mutex {
 public:
  // Unlocks when it goes out of scope.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->release();
    }
    bool owns() const { return m_ != nullptr; }

   private:
    friend class Mutex;
    explicit Guard(Mutex* m) : m_(m) {}
    Mutex* m_ = nullptr;
  };

  Mutex() : state_(std::make_shared<State>()) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // From a coroutine: resumes on its own executor once the mutex is ours.
  asio::awaitable<Guard> lock() {
    if (auto g = try_lock()) co_return std::move(*g);
    auto st = state_;
    // A waiter woken by release() already owns the mutex (direct hand-off).
    co_await detail::park(st->mutex, st->waiters, st, [&] {
      if (st->locked) return false;
      st->locked = true;
      return true;
    });
    co_return Guard(this);
  }
  // From a thread (never on the engine thread: it would stall every session).
  Guard lock_blocking() {
    std::unique_lock l(state_->mutex);
    if (!state_->locked) {
      state_->locked = true;
      return Guard(this);
    }
    detail::park_blocking(l, state_->waiters);
    return Guard(this);
  }
  std::optional<Guard> try_lock() {
    std::lock_guard l(state_->mutex);
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    return Guard(this);
  }
  bool is_locked() const {
    std::lock_guard l(state_->mutex);
    return state_->locked;
  }

 private:
  struct State {
    std::mutex mutex;
    bool locked = false;
    detail::WaitList waiters;
  };
  void release() {
    std::lock_guard l(state_->mutex);
    // Hand the mutex straight to the first waiter, which keeps it locked.
    if (!state_->waiters.wake_one()) state_->locked = false;
  }
  std::shared_ptr<State> state_;
};

// A value that is only reached through the mutex.
template <class T>
class Guarded {
 public:
  class Access {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Guarded;
    Access(Mutex::Guard g, T* v) : guard_(std::move(g)), value_(v) {}
    Mutex::Guard guard_;
    T* value_;
  };

  template <class... A>
  explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}

  asio::awaitable<Access> lock() { co_return Access(co_await mutex_.lock(), &value_); }
  Access lock_blocking() { return Access(mutex_.lock_blocking(), &value_); }
  std::optional<Access> try_lock() {
    if (auto g = mutex_.try_lock()) return Access(std::move(*g), &value_);
    return std::nullopt;
  }

 private:
  Mutex mutex_;
  T value_;
};

}  // namespace runtime
