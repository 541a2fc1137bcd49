// GCC 12 reports a false mismatched new/delete inside the coroutine frames of asio awaitables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "client/src/command_queue.hpp"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/base/log.hpp"

namespace kx_rdp {

bool CommandQueue::send(protocol::Command c) {
  std::function<void()> wake;
  {
    std::unique_lock lock(mu_);
    if (items_.size() >= capacity_ && !receiver_closed_) {
      KX_DEBUG("kx_rdp::command_queue", "command queue full; reader waits",
               kv("capacity", capacity_));
      not_full_.wait(lock, [&] { return items_.size() < capacity_ || receiver_closed_; });
    }
    if (receiver_closed_) return false;
    items_.push_back(std::move(c));
    wake = std::move(wake_);
    wake_ = nullptr;
  }
  if (wake) wake();
  return true;
}

void CommandQueue::close_sender() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (sender_closed_) return;
    sender_closed_ = true;
    wake = std::move(wake_);
    wake_ = nullptr;
  }
  if (wake) wake();
}

CommandQueue::Poll CommandQueue::try_recv(protocol::Command& out) {
  std::lock_guard lock(mu_);
  if (!items_.empty()) {
    out = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return Poll::Item;
  }
  return sender_closed_ ? Poll::Closed : Poll::Empty;
}

bool CommandQueue::arm(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  if (!items_.empty() || sender_closed_) return false;
  wake_ = std::move(wake);
  return true;
}

void CommandQueue::close_receiver() {
  std::lock_guard lock(mu_);
  receiver_closed_ = true;
  wake_ = nullptr;
  items_.clear();
  not_full_.notify_all();
}

std::size_t CommandQueue::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

asio::awaitable<std::optional<protocol::Command>> CommandReceiver::recv() {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    protocol::Command c;
    switch (q_->try_recv(c)) {
      case CommandQueue::Poll::Item:
        co_return std::move(c);
      case CommandQueue::Poll::Closed:
        co_return std::nullopt;
      case CommandQueue::Poll::Empty:
        break;
    }
    // Wait on a timer that the sending thread cancels (through the io_context) when something
    // arrives. The timer is posted to, never touched, from the other thread.
    auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    std::weak_ptr<asio::steady_timer> weak = timer;
    bool armed = q_->arm([ex, weak] {
      asio::post(ex, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    });
    if (!armed) continue;
    std::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

std::pair<CommandSender, CommandReceiver> make_command_queue(std::size_t capacity) {
  auto q = std::make_shared<CommandQueue>(capacity);
  return {CommandSender(q), CommandReceiver(q)};
}

}  // namespace kx_rdp
