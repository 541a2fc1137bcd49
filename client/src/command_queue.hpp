// The command queue: a bounded first-in-first-out queue of commands from the reader thread
// (which blocks while it is full) to the session on the runtime thread (which awaits items).
// Dropping the sending end closes the queue once it is drained; dropping the receiving end makes
// further sends fail.
#pragma once

#include <asio/awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "client/src/protocol.hpp"

namespace kx_rdp {

inline constexpr std::size_t kCommandQueueCapacity = 256;

// The state both ends share.
class CommandQueue {
 public:
  explicit CommandQueue(std::size_t capacity) : capacity_(capacity) {}

  // Blocks while the queue is full. False when the receiving end is gone (the command is
  // dropped).
  bool send(protocol::Command c);
  void close_sender();

  enum class Poll { Item, Empty, Closed };
  Poll try_recv(protocol::Command& out);
  // Arms `wake` to be called once, from the sending thread, when an item arrives or the sender
  // closes. Returns false without arming when an item or the close is already there.
  bool arm(std::function<void()> wake);
  void close_receiver();

  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::deque<protocol::Command> items_;
  std::function<void()> wake_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

class CommandSender {
 public:
  explicit CommandSender(std::shared_ptr<CommandQueue> q) : q_(std::move(q)) {}
  CommandSender(CommandSender&&) = default;
  CommandSender& operator=(CommandSender&&) = default;
  ~CommandSender() { close(); }

  bool send(protocol::Command c) { return q_ && q_->send(std::move(c)); }
  void close() {
    if (q_) q_->close_sender();
    q_.reset();
  }

 private:
  std::shared_ptr<CommandQueue> q_;
};

class CommandReceiver {
 public:
  explicit CommandReceiver(std::shared_ptr<CommandQueue> q) : q_(std::move(q)) {}
  CommandReceiver(CommandReceiver&&) = default;
  CommandReceiver& operator=(CommandReceiver&&) = default;
  ~CommandReceiver() { close(); }

  // The next command, or nullopt once the queue is closed and drained. Must run on a
  // single-threaded io_context.
  asio::awaitable<std::optional<protocol::Command>> recv();
  CommandQueue::Poll try_recv(protocol::Command& out) { return q_->try_recv(out); }
  // See CommandQueue::arm: `wake` is called once, from the sending thread.
  bool arm(std::function<void()> wake) { return q_->arm(std::move(wake)); }
  void close() {
    if (q_) q_->close_receiver();
    q_.reset();
  }

 private:
  std::shared_ptr<CommandQueue> q_;
};

std::pair<CommandSender, CommandReceiver> make_command_queue(
    std::size_t capacity = kCommandQueueCapacity);

}  // namespace kx_rdp
