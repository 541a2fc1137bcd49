// The health watchdog: a plain thread outside the runtime that asks the worker pool to run a
// tiny probe at a fixed interval and ends the process with status 70 after a run of
// consecutive unanswered probes, so that the service manager starts a fresh process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace quorix::health {

inline constexpr int kWatchdogExitCode = 70;

struct WatchdogSettings {
  // Queues a task on the runtime; the watchdog uses it for nothing but probes. Queuing must
  // work even when every worker is blocked.
  std::function<void(std::function<void()>)> spawn;
  std::chrono::milliseconds interval{15000};
  std::chrono::milliseconds timeout{30000};
  std::uint32_t failures = 2;
  // Ends the process; _exit by default (no clean-up, no static destructors).
  std::function<void(int)> exit;
};

// The thread body: probes for ever; returns only when `exit` returns (tests).
void watchdog(WatchdogSettings settings);

// Decides from QUORIX_HEALTHCHECK and whether standard output is a terminal; when armed reads
// the interval, timeout and failure knobs, logs "health-check watchdog armed" and starts the
// detached thread "quorix-watchdog" probing through `spawn`. Returns whether it is armed.
bool start_watchdog(std::function<void(std::function<void()>)> spawn, bool stdout_is_terminal);

}  // namespace quorix::health
