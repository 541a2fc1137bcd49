// Channels between the engine, the pools and plain threads: many senders, one receiver,
// unbounded or bounded (a full bounded channel refuses try_send, so the caller drops the
// item), closed when the last sender goes or the receiver closes it; and a one-shot channel.
// Receiving works from a coroutine (co_await) or blocking from a thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/runtime/wait_list.hpp"

namespace runtime {

enum class TrySend { Ok, Full, Closed };
enum class TryRecv { Ok, Empty, Closed };

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_open = true;
  WaitList receiver;         // the receiver, when parked
  WaitList senders_waiting;  // senders waiting for room (bounded only)

  bool closed() const { return senders == 0 || !receiver_open; }
  bool has_room() const { return capacity == 0 || queue.size() < capacity; }
};

}  // namespace detail

template <class T>
class Receiver;

// A sending handle; copies share the channel. The channel closes when the last copy goes.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard l(s_->mutex);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      Sender copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues the value unless the channel is full or closed (the value is then dropped).
  TrySend try_send(T value) {
    std::lock_guard l(s_->mutex);
    if (!s_->receiver_open) return TrySend::Closed;
    if (!s_->has_room()) return TrySend::Full;
    s_->queue.push_back(std::move(value));
    s_->receiver.wake_one();
    return TrySend::Ok;
  }
  // Unbounded channels: queues the value; false when the receiver has gone. On a bounded
  // channel this is try_send (a full channel drops the value and returns false).
  bool send(T value) { return try_send(std::move(value)) == TrySend::Ok; }

  // Waits for room (bounded channels) from a coroutine; false when the receiver has gone.
  asio::awaitable<bool> async_send(T value) {
    auto st = s_;
    while (true) {
      {
        std::lock_guard l(st->mutex);
        if (!st->receiver_open) co_return false;
        if (st->has_room()) {
          st->queue.push_back(std::move(value));
          st->receiver.wake_one();
          co_return true;
        }
      }
      co_await detail::park(st->mutex, st->senders_waiting, st,
                            [&] { return !st->receiver_open || st->has_room(); });
    }
  }
  // Waits for room from a thread (never call it on the engine thread).
  bool blocking_send(T value) {
    std::unique_lock l(s_->mutex);
    while (s_->receiver_open && !s_->has_room()) detail::park_blocking(l, s_->senders_waiting);
    if (!s_->receiver_open) return false;
    s_->queue.push_back(std::move(value));
    s_->receiver.wake_one();
    return true;
  }

  // True once the receiver has gone or closed the channel.
  bool is_closed() const {
    std::lock_guard l(s_->mutex);
    return !s_->receiver_open;
  }
  bool valid() const { return s_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  void release() {
    if (!s_) return;
    auto s = std::move(s_);  // outlives the lock below
    std::lock_guard l(s->mutex);
    if (--s->senders == 0) s->receiver.wake_all();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

// The receiving end; one per channel. Dropping it closes the channel and drops what is queued.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close_and_drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close_and_drop(); }

  // Takes one value if one is queued. Closed only once the queue is empty.
  TryRecv try_recv(T& out) {
    std::lock_guard l(s_->mutex);
    return take_one(out);
  }
  std::optional<T> try_recv() {
    std::lock_guard l(s_->mutex);
    if (s_->queue.empty()) return std::nullopt;
    return std::optional<T>(pop_front());
  }

  // Waits for a value from a coroutine; nullopt once the channel is closed and empty.
  asio::awaitable<std::optional<T>> recv() {
    auto st = s_;
    while (true) {
      {
        std::lock_guard l(st->mutex);
        if (!st->queue.empty()) co_return std::optional<T>(pop_front());
        if (st->closed()) co_return std::nullopt;
      }
      co_await detail::park(st->mutex, st->receiver, st,
                            [&] { return !st->queue.empty() || st->closed(); });
    }
  }
  // Waits for at least one value, then appends up to `limit` queued values to `out`. Returns how
  // many were appended; 0 once the channel is closed and empty.
  asio::awaitable<std::size_t> recv_many(std::vector<T>& out, std::size_t limit) {
    auto st = s_;
    if (limit == 0) co_return 0;
    while (true) {
      {
        std::lock_guard l(st->mutex);
        if (!st->queue.empty()) co_return take_many(out, limit);
        if (st->closed()) co_return 0;
      }
      co_await detail::park(st->mutex, st->receiver, st,
                            [&] { return !st->queue.empty() || st->closed(); });
    }
  }

  // The same from a thread (never on the engine thread).
  std::optional<T> blocking_recv() {
    std::unique_lock l(s_->mutex);
    while (s_->queue.empty() && !s_->closed()) detail::park_blocking(l, s_->receiver);
    if (s_->queue.empty()) return std::nullopt;
    return std::optional<T>(pop_front());
  }
  // As blocking_recv with a time limit; nullopt also when it passed.
  template <class Rep, class Period>
  std::optional<T> blocking_recv_for(std::chrono::duration<Rep, Period> d) {
    auto deadline = std::chrono::steady_clock::now() + d;
    std::unique_lock l(s_->mutex);
    while (s_->queue.empty() && !s_->closed())
      if (!detail::park_blocking_until(l, s_->receiver, deadline)) break;
    if (s_->queue.empty()) return std::nullopt;
    return std::optional<T>(pop_front());
  }
  std::size_t blocking_recv_many(std::vector<T>& out, std::size_t limit) {
    if (limit == 0) return 0;
    std::unique_lock l(s_->mutex);
    while (s_->queue.empty() && !s_->closed()) detail::park_blocking(l, s_->receiver);
    return take_many(out, limit);
  }

  // Refuses further sends; values already queued can still be received. A receive parked on
  // the channel (another coroutine holding a reference to this receiver) wakes and sees it closed.
  void close() {
    std::lock_guard l(s_->mutex);
    s_->receiver_open = false;
    s_->senders_waiting.wake_all();
    s_->receiver.wake_all();
  }
  // True when closed (no senders left, or closed here) and nothing is queued.
  bool is_closed() const {
    std::lock_guard l(s_->mutex);
    return s_->queue.empty() && s_->closed();
  }
  std::size_t size() const {
    std::lock_guard l(s_->mutex);
    return s_->queue.size();
  }
  bool valid() const { return s_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

  // Under the lock.
  T pop_front() {
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    if (s_->capacity) s_->senders_waiting.wake_one();
    return v;
  }
  TryRecv take_one(T& out) {
    if (!s_->queue.empty()) {
      out = pop_front();
      return TryRecv::Ok;
    }
    return s_->closed() ? TryRecv::Closed : TryRecv::Empty;
  }
  std::size_t take_many(std::vector<T>& out, std::size_t limit) {
    std::size_t n = std::min(limit, s_->queue.size());
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(std::move(s_->queue.front()));
      s_->queue.pop_front();
    }
    if (s_->capacity)
      for (std::size_t i = 0; i < n && !s_->senders_waiting.empty(); ++i)
        s_->senders_waiting.wake_one();
    return n;
  }
  void close_and_drop() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard l(s_->mutex);
      s_->receiver_open = false;
      dropped.swap(s_->queue);
      s_->senders_waiting.wake_all();
    }
    s_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

// A channel without a limit.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return make_channel<T>(0);
}
// A channel holding at most `capacity` (at least 1) values.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  return make_channel<T>(capacity == 0 ? 1 : capacity);
}

// ---- one-shot ---------------------------------------------------------------------------

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaitList receiver;
};
}  // namespace detail

template <class T>
class OneshotReceiver;

// Sends at most one value. Dropping it unsent tells the receiver that nothing will come.
template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // False when the receiver has gone (the value is dropped) or a value was already sent.
  bool send(T value) {
    if (!s_) return false;
    std::lock_guard l(s_->mutex);
    if (s_->receiver_gone || s_->sender_gone) return false;
    s_->value.emplace(std::move(value));
    s_->sender_gone = true;
    s_->receiver.wake_all();
    return true;
  }
  bool is_closed() const {
    std::lock_guard l(s_->mutex);
    return s_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  void release() {
    if (!s_) return;
    {
      std::lock_guard l(s_->mutex);
      s_->sender_gone = true;
      s_->receiver.wake_all();
    }
    s_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // The value, or nullopt when the sender went without sending.
  asio::awaitable<std::optional<T>> recv() {
    auto st = s_;
    {
      std::lock_guard l(st->mutex);
      if (st->value || st->sender_gone) co_return take();
    }
    co_await detail::park(st->mutex, st->receiver, st,
                          [&] { return st->value.has_value() || st->sender_gone; });
    std::lock_guard l(st->mutex);
    co_return take();
  }
  std::optional<T> blocking_recv() {
    std::unique_lock l(s_->mutex);
    while (!s_->value && !s_->sender_gone) detail::park_blocking(l, s_->receiver);
    return take();
  }
  // As blocking_recv with a time limit: Ok with the value, Closed when the sender went without
  // sending, Empty when the time ran out first.
  template <class Rep, class Period>
  TryRecv blocking_recv_for(T& out, std::chrono::duration<Rep, Period> d) {
    auto deadline = std::chrono::steady_clock::now() + d;
    std::unique_lock l(s_->mutex);
    while (!s_->value && !s_->sender_gone)
      if (!detail::park_blocking_until(l, s_->receiver, deadline)) break;
    if (s_->value) {
      out = std::move(*s_->value);
      s_->value.reset();
      return TryRecv::Ok;
    }
    return s_->sender_gone ? TryRecv::Closed : TryRecv::Empty;
  }
  TryRecv try_recv(T& out) {
    std::lock_guard l(s_->mutex);
    if (s_->value) {
      out = std::move(*s_->value);
      s_->value.reset();
      return TryRecv::Ok;
    }
    return s_->sender_gone ? TryRecv::Closed : TryRecv::Empty;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  std::optional<T> take() {
    std::optional<T> v = std::move(s_->value);
    s_->value.reset();
    return v;
  }
  void release() {
    if (!s_) return;
    {
      std::lock_guard l(s_->mutex);
      s_->receiver_gone = true;
      s_->value.reset();
    }
    s_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace runtime
