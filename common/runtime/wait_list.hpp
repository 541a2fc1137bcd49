// Internal building block of the runtime's channels, mutex and notify: a FIFO of parked
// waiters, each either a coroutine (resumed through its executor) or a blocked thread.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

namespace runtime::detail {

// A thread parked on a WaitList; lives on that thread's stack.
struct BlockingWaiter {
  std::condition_variable cv;
  bool woken = false;
};

// All members are called with the owner's mutex held. Waking happens under that mutex too:
// a coroutine's completion is only posted (never run inline) and a thread is notified while
// it cannot yet have returned, so neither outlives the call.
class WaitList {
 public:
  using Complete = std::function<void(std::error_code)>;
  using Id = std::uint64_t;

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

  Id add(Complete c) {
    entries_.push_back({++next_id_, std::move(c), nullptr});
    return next_id_;
  }
  Id add(BlockingWaiter* w) {
    entries_.push_back({++next_id_, nullptr, w});
    return next_id_;
  }
  // Removes a waiter that has not been woken; returns its completion (async waiters) if found.
  std::optional<Complete> remove(Id id) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->id != id) continue;
      Complete c = std::move(it->complete);
      entries_.erase(it);
      return c;
    }
    return std::nullopt;
  }
  bool contains(Id id) const {
    for (const auto& e : entries_)
      if (e.id == id) return true;
    return false;
  }
  // Wakes the longest-waiting waiter; false when there is none.
  bool wake_one(std::error_code ec = {}) {
    if (entries_.empty()) return false;
    Entry e = std::move(entries_.front());
    entries_.pop_front();
    wake(e, ec);
    return true;
  }
  void wake_all(std::error_code ec = {}) {
    while (wake_one(ec)) {
    }
  }

 private:
  struct Entry {
    Id id;
    Complete complete;
    BlockingWaiter* blocking;
  };
  static void wake(Entry& e, std::error_code ec) {
    if (e.blocking) {
      e.blocking->woken = true;
      e.blocking->cv.notify_one();
    } else {
      e.complete(ec);
    }
  }
  std::deque<Entry> entries_;
  Id next_id_ = 0;
};

// Parks the calling coroutine on `list` unless `ready()` (run under `mutex`) says it may go on.
// Resumes on the coroutine's own executor. A cancellation (terminal, from a parallel group or
// a cancellation signal) removes the waiter and resumes the coroutine with operation_aborted,
// thrown as asio::system_error. `keep` holds the owner alive while the waiter is parked.
template <class Ready>
asio::awaitable<void> park(std::mutex& mutex, WaitList& list, std::shared_ptr<void> keep,
                           Ready ready) {
  auto init = [&mutex, &list, keep = std::move(keep),
               ready = std::move(ready)](auto handler) mutable {
    using Handler = decltype(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler);
    auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
    WaitList::Complete complete = [held, ex, slot](std::error_code ec) mutable {
      asio::post(ex, [held, slot, ec]() mutable {
        if (slot.is_connected()) slot.clear();
        Handler h = std::move(**held);
        held->reset();
        std::move(h)(ec);
      });
    };
    std::unique_lock lock(mutex);
    if (ready()) {
      lock.unlock();
      complete({});
      return;
    }
    WaitList::Id id = list.add(complete);
    if (slot.is_connected()) {
      slot.assign([&mutex, &list, keep, id](asio::cancellation_type) {
        std::optional<WaitList::Complete> c;
        {
          std::lock_guard l(mutex);
          c = list.remove(id);
        }
        if (c && *c) (*c)(asio::error::operation_aborted);
      });
    }
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code)>(
      std::move(init), asio::use_awaitable);
}

// Parks the calling thread on `list` until woken. `lock` holds the owner's mutex.
inline void park_blocking(std::unique_lock<std::mutex>& lock, WaitList& list) {
  BlockingWaiter w;
  list.add(&w);
  w.cv.wait(lock, [&] { return w.woken; });
}

// As park_blocking with a deadline; false (and the waiter removed) when it passed first.
template <class TimePoint>
bool park_blocking_until(std::unique_lock<std::mutex>& lock, WaitList& list, TimePoint deadline) {
  BlockingWaiter w;
  WaitList::Id id = list.add(&w);
  if (w.cv.wait_until(lock, deadline, [&] { return w.woken; })) return true;
  list.remove(id);
  return false;
}

}  // namespace runtime::detail
