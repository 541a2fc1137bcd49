// The orderly shutdown: one task waits for SIGINT, SIGTERM or (with --exit-on-stdin-close) the
// end of standard input, then restores what would outlive the process — the display guards
// in the slots, the lazy-paste pasteboard entries, the mounted client drives, the capture
// streams — and exits with status 0.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "common/runtime/channel.hpp"
#include "server/src/parent_watch.hpp"

namespace quorix {

// One display guard slot: whoever takes the guard out under the lock owns its restore, which
// runs when the guard is dropped. The guard is type-erased: the slot holds its only owner.
class GuardSlot {
 public:
  explicit GuardSlot(std::string_view name) : name_(name) {}
  std::string_view name() const { return name_; }

  // Stores the guard, dropping (and so restoring) one stored before.
  // After close() (the shutdown ran) a guard put here is dropped at once, so an engage that
  // finishes during the shutdown is still restored.
  template <class G>
  void put(G guard) {
    std::lock_guard lock(mutex_);
    auto made = std::make_shared<G>(std::move(guard));
    if (closed_) {
      made.reset();
      return;
    }
    guard_ = std::move(made);
  }
  bool occupied() {
    std::lock_guard lock(mutex_);
    return guard_ != nullptr;
  }
  // Takes the guard out and drops it while the slot is locked; false when it was empty.
  bool restore();
  // restore(), and every later put() restores at once.
  bool restore_and_close();
  // Takes the guard out and drops it while the slot is locked, then runs `after` still under
  // the lock; false (and `after` not run) when the slot was empty.
  bool restore_then(const std::function<void()>& after);
  // Runs `fn` on the guard under the slot's lock when there is one. The caller names the type
  // the slot is filled with (each slot holds one kind of guard only).
  template <class G, class F>
  bool with(F&& fn) {
    std::lock_guard lock(mutex_);
    if (!guard_) return false;
    fn(*static_cast<G*>(guard_.get()));
    return true;
  }
  // Takes the guard out for the caller (a watcher that disengages).
  std::shared_ptr<void> take() {
    std::lock_guard lock(mutex_);
    return std::move(guard_);
  }

 private:
  std::string_view name_;
  std::mutex mutex_;
  std::shared_ptr<void> guard_;
  bool closed_ = false;
};

// The four slots, created empty at start-up and shared with whoever fills them.
struct GuardSlots {
  std::shared_ptr<GuardSlot> detach = std::make_shared<GuardSlot>("detach");
  std::shared_ptr<GuardSlot> capture = std::make_shared<GuardSlot>("capture");
  std::shared_ptr<GuardSlot> shield = std::make_shared<GuardSlot>("shield");
  std::shared_ptr<GuardSlot> primary = std::make_shared<GuardSlot>("primary");
};

// The clean-up calls after the guards; the features that own them plug their own, and an empty
// function is skipped.
struct ShutdownHooks {
  std::function<void()> clear_pasteboard;
  std::function<void()> unmount_all;
  std::function<void()> stop_all_streams;
  // Ends the process; _exit by default. When it returns (tests) the task ends.
  std::function<void(int)> exit;
};

// The hooks of this process: the published clipboard state, the registries of mounted drives
// and capture streams, _exit.
ShutdownHooks process_shutdown_hooks();

// The clean-up in its fixed order: the slots detach, capture, shield, primary, then the
// pasteboard, drives and capture streams, then exit(0).
void run_shutdown_steps(const GuardSlots& slots, const ShutdownHooks& hooks);

// The task: waits for the first trigger, logs, then runs the steps. SIGINT and SIGTERM stay
// caught until the exit, so a second signal during the clean-up does not cut it short.
asio::awaitable<void> shutdown_task(
    std::optional<runtime::OneshotReceiver<StdinClosed>> stdin_closed, GuardSlots slots,
    ShutdownHooks hooks);

// Spawns the task on `executor`.
void spawn_shutdown_task(const asio::any_io_executor& executor,
                         std::optional<runtime::OneshotReceiver<StdinClosed>> stdin_closed,
                         GuardSlots slots, ShutdownHooks hooks);

}  // namespace quorix
