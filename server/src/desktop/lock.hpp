// Locking the Mac's own session after the last client has really gone: a worker thread waits
// a safety buffer, gives way to a newer disconnect, to a session that came back and (for a
// bounded time) to a client that authenticated and is still setting its session up, then
// starts the screen saver and checks with the lock probe that the session is locked.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/platform/command_runner.hpp"
#include "server/platform/session_lock.hpp"
#include "server/src/assembly.hpp"

namespace quorix {

// Lock workers started in this process; a worker whose number is no longer current ends.
extern std::atomic<std::uint64_t> LOCK_GENERATION;
// The auto-unlock's Return presses for the current lock and whether it gave up on it.
inline constexpr std::uint32_t MAX_UNLOCK_SUBMISSIONS = 2;
extern std::atomic<std::uint32_t> UNLOCK_SUBMISSIONS;
extern std::atomic<bool> UNLOCK_GAVE_UP;

inline constexpr std::string_view kScreenSaverPath =
    "/System/Library/CoreServices/ScreenSaverEngine.app";

// QUORIX_LOCK_ON_DISCONNECT_DELAY_MS: digits with an optional "+", else 22500.
std::uint64_t lock_on_disconnect_delay_from(const std::optional<std::string>& value);
std::uint64_t lock_on_disconnect_delay_ms();

struct LockPlatform {
  platform::SessionLock* lock = nullptr;
  platform::CommandRunner* runner = nullptr;
  std::function<void(std::chrono::milliseconds)> sleep;
};
LockPlatform process_lock_platform();

// Starts the screen saver with `open`; true when it started and exited 0.
bool launch_screen_saver(const LockPlatform& p);

struct LockWorkerInputs {
  std::shared_ptr<ConnectionActivity> activity;
  std::string label;
  std::function<std::uint64_t()> live_sessions;
  std::uint64_t generation = 0;
  std::uint64_t disconnect_ms = 0;
  std::uint64_t delay_ms = 22500;
};

enum class LockOutcome : std::uint8_t { Superseded, CameBack, Locked, Failed };

// The worker's body (runs on its own thread).
LockOutcome lock_on_disconnect_worker(const LockWorkerInputs& in, const LockPlatform& p);

}  // namespace quorix
