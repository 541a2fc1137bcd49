// The headless-mode watcher: follows the live-session count and engages the mode's mechanism
// when the first session has lasted past a debounce, disengages it when the count has stayed
// at zero through a grace period (never sooner than 3 s after the engage), and starts the
// follow-up work (window gathering and sweeping, auto-unlock, the lock worker) on threads of
// their own. It runs on a thread of its own because engage and restore block for seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/base/clock.hpp"
#include "common/base/result.hpp"
#include "server/platform/virtual_displays.hpp"
#include "server/src/assembly.hpp"
#include "server/src/desktop/lock.hpp"
#include "server/src/desktop/secret.hpp"
#include "server/src/desktop/unlock.hpp"
#include "server/src/shutdown.hpp"

namespace quorix {

// Whether a stuck detach restore ends the process (status 69) so launchd starts a fresh one.
bool detach_restart_on_stuck(bool stdout_is_terminal, const std::optional<std::string>& value);

// What the watcher waits on, reads and starts; the process's blocks on the tracker, tests
// script a timeline on a manual clock.
struct WatcherEnv {
  // Waits for the tracker's signal; false ends the watcher (tests only).
  std::function<bool()> wait_wake;
  std::function<std::uint64_t()> count;
  const base::Clock* clock = nullptr;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Starts a detached thread; `what` names the follow-up for the tests' record. False when the
  // thread could not be created, which ends the watcher.
  std::function<bool(std::string what, std::function<void()> body)> spawn;
  bool stdout_is_terminal = false;
  std::optional<std::string> restart_knob;  // QUORIX_DETACH_RESTART_ON_STUCK
  // Clears our pasteboard entries, unmounts the client drives and ends the process with the
  // status (the stuck-detach exit). Returns only in tests.
  std::function<void(int)> exit;
};

struct WatcherConfig {
  std::string label;  // "detach", "capture" or "shield"
  // Engages the mechanism for the virtual display and stores its guard in `cell`.
  std::function<base::Status(platform::DisplayId vd, GuardSlot& cell)> engage;
  std::shared_ptr<GuardSlot> cell;
  platform::DisplayId vd = 0;
  platform::DisplayId home = 0;
  bool restore_windows = false;
  bool auto_unlock = false;
  std::shared_ptr<const LockedSecret> password;
  std::shared_ptr<ConnectionActivity> activity;  // with --lock-on-disconnect only
  // Follow-up bodies' platforms.
  std::function<std::size_t(platform::DisplayId)> gather_windows;
  UnlockPlatform unlock;
  LockPlatform lock;
};

// The loop; returns only when env.wait_wake() says so (or after env.exit returns).
void headless_overlay_watcher(const WatcherConfig& config, const WatcherEnv& env);

// The window threads' bodies: one gathering onto the display, one log line when windows moved.
void gather_windows_on_connect(const std::function<std::size_t(platform::DisplayId)>& gather,
                               const std::string& label, platform::DisplayId vd);
void sweep_windows_on_disconnect(const std::function<std::size_t(platform::DisplayId)>& gather,
                                 const std::string& label, platform::DisplayId home);

}  // namespace quorix
