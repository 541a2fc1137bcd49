#include "server/src/desktop/lock.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <thread>

#include "common/base/env.hpp"
#include "common/base/log.hpp"

namespace quorix {
namespace {

using base::log::kv;
constexpr std::string_view kTarget = "quorix";

// Authenticated within the last 30 s and after the disconnect. Only an authenticated client
// holds the lock back: a peer that merely connects cannot postpone it.
bool reconnecting(const ConnectionActivity& a, std::uint64_t disconnect_ms) {
  const std::uint64_t p = a.now_ms();
  const std::uint64_t auth = a.last_auth_ms.load(std::memory_order_relaxed);
  return auth > disconnect_ms && (p > auth ? p - auth : 0) < 30'000;
}

constexpr int kLockAttempts = 3;
constexpr std::chrono::milliseconds kConfirmPoll{100};
constexpr int kConfirmPolls = 30;  // 3 s for the lock probe to report the session locked

}  // namespace

std::atomic<std::uint64_t> LOCK_GENERATION{0};
std::atomic<std::uint32_t> UNLOCK_SUBMISSIONS{0};
std::atomic<bool> UNLOCK_GAVE_UP{false};

std::uint64_t lock_on_disconnect_delay_from(const std::optional<std::string>& value) {
  constexpr std::uint64_t kDefault = 22500;
  if (!value) return kDefault;
  std::string_view v = *value;
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return kDefault;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return kDefault;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return kDefault;
    n = n * 10 + d;
  }
  return n;
}

std::uint64_t lock_on_disconnect_delay_ms() {
  return lock_on_disconnect_delay_from(base::env::get("QUORIX_LOCK_ON_DISCONNECT_DELAY_MS"));
}

LockPlatform process_lock_platform() {
  LockPlatform p;
  p.lock = &platform::session_lock();
  p.runner = &platform::system_command_runner();
  p.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return p;
}

bool launch_screen_saver(const LockPlatform& p) {
  if (!p.lock->screen_saver_present()) {
    KX_WARN(kTarget, "lock-on-disconnect: ScreenSaverEngine not found — cannot lock the screen",
            kv("path", kScreenSaverPath));
    return false;
  }
  auto r = p.runner->run({"open", std::string(kScreenSaverPath)});
  if (!r) {
    KX_WARN(kTarget, fmt::format("lock-on-disconnect: failed to launch ScreenSaverEngine.app: {}",
                                 r.error()));
    return false;
  }
  if (!r->success()) {
    KX_WARN(kTarget, "lock-on-disconnect: open ScreenSaverEngine.app exited non-zero",
            kv("status", r->exit_code));
    return false;
  }
  return true;
}

LockOutcome lock_on_disconnect_worker(const LockWorkerInputs& in, const LockPlatform& p) {
  const auto& a = *in.activity;
  auto label = kv("label", in.label);
  p.sleep(std::chrono::milliseconds(in.delay_ms));
  const std::uint64_t buffer_end = a.now_ms();
  auto superseded = [&] {
    if (LOCK_GENERATION.load(std::memory_order_acquire) == in.generation) return false;
    KX_DEBUG(kTarget, "lock-on-disconnect: superseded by a later disconnect", label);
    return true;
  };
  auto came_back = [&] {
    if (in.live_sessions() == 0) return false;
    KX_INFO(kTarget,
            "lock-on-disconnect: session came back during the safety buffer — skipping lock "
            "(treating as a delayed reconnect/self-heal)",
            label);
    return true;
  };
  auto held = [&] { return reconnecting(a, in.disconnect_ms) && a.now_ms() - buffer_end < 30'000; };
  if (superseded()) return LockOutcome::Superseded;
  if (came_back()) return LockOutcome::CameBack;
  if (held()) {
    KX_INFO(kTarget,
            "lock-on-disconnect: a client is reconnecting — holding the lock until it connects "
            "(capped)",
            label);
    do {
      p.sleep(std::chrono::milliseconds(250));
      if (superseded()) return LockOutcome::Superseded;
      if (came_back()) return LockOutcome::CameBack;
    } while (held());
  }
  if (p.lock->probe() == platform::LockState::Unlocked) {
    UNLOCK_SUBMISSIONS.store(0, std::memory_order_release);
    UNLOCK_GAVE_UP.store(false, std::memory_order_release);
  }
  // The lock counts as done only when the probe reports the session locked afterwards.
  for (int attempt = 1; attempt <= kLockAttempts; ++attempt) {
    if (attempt > 1) {
      if (superseded()) return LockOutcome::Superseded;
      if (came_back()) return LockOutcome::CameBack;
    }
    KX_INFO(kTarget, "lock-on-disconnect: locking the local session", label,
            kv("attempt", attempt));
    if (launch_screen_saver(p)) {
      for (int i = 0; i < kConfirmPolls; ++i) {
        if (p.lock->probe() == platform::LockState::Locked) {
          KX_INFO(kTarget, "lock-on-disconnect: the lock probe reports the session locked", label);
          return LockOutcome::Locked;
        }
        p.sleep(kConfirmPoll);
      }
      KX_WARN(kTarget,
              "lock-on-disconnect: the screen saver started but the session does not report "
              "locked",
              label, kv("attempt", attempt));
    } else {
      p.sleep(std::chrono::seconds(1));
    }
  }
  KX_WARN(kTarget, "lock-on-disconnect: failed to lock the session (see warning above)", label);
  return LockOutcome::Failed;
}

}  // namespace quorix
