#include "server/src/health.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>

#include "common/base/log.hpp"
#include "common/runtime/channel.hpp"
#include "common/runtime/pool.hpp"
#include "server/src/knobs.hpp"

namespace quorix::health {
namespace {

constexpr std::string_view kTarget = "quorix::health";

struct Unit {};

// The probe task: answers on its own channel; a late answer (receiver gone) is ignored.
void answer_probe(runtime::Sender<Unit>& reply) { (void)reply.try_send(Unit{}); }

}  // namespace

void watchdog(WatchdogSettings s) {
  if (!s.exit) s.exit = [](int code) { ::_exit(code); };
  std::uint32_t misses = 0;
  for (;;) {
    std::this_thread::sleep_for(s.interval);
    // A fresh channel per probe: a late answer to an earlier probe never counts.
    auto [tx, rx] = runtime::bounded_channel<Unit>(1);
    auto sender = std::make_shared<runtime::Sender<Unit>>(std::move(tx));
    s.spawn([sender] { answer_probe(*sender); });
    sender.reset();  // the probe task holds the only sending end now
    // Nothing arrives before the deadline, or the task was dropped unrun (channel closed).
    bool answered = rx.blocking_recv_for(s.timeout).has_value();
    auto timeout_secs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(s.timeout).count());
    if (answered) {
      if (misses > 0) {
        KX_INFO(kTarget, "health-check watchdog: the worker runtime is responsive again",
                kv("misses", misses));
      }
      misses = 0;
      continue;
    }
    ++misses;
    KX_WARN(kTarget, "health-check watchdog: the worker runtime did not answer a liveness probe",
            kv("miss", misses), kv("of", s.failures), kv("timeout_secs", timeout_secs));
    if (misses >= s.failures) {
      KX_ERROR(kTarget,
               "health-check watchdog: the worker runtime stayed wedged across consecutive probes "
               "— exiting so launchd restarts a fresh process",
               kv("exit_code", kWatchdogExitCode), kv("misses", misses));
      std::fflush(nullptr);
      s.exit(kWatchdogExitCode);
      return;
    }
  }
}

bool start_watchdog(std::function<void(std::function<void()>)> spawn, bool stdout_is_terminal) {
  if (!knobs::healthcheck_enabled(stdout_is_terminal)) return false;
  auto k = knobs::read_health_knobs();
  WatchdogSettings s;
  s.spawn = std::move(spawn);
  // Far beyond any useful value, and small enough that the deadline arithmetic cannot overflow.
  constexpr std::uint64_t kMaxSecs = 1'000'000'000;
  s.interval = std::chrono::seconds(std::min(k.interval_secs, kMaxSecs));
  s.timeout = std::chrono::seconds(std::min(k.timeout_secs, kMaxSecs));
  s.failures = k.failures;
  KX_INFO(kTarget, "health-check watchdog armed", kv("interval_secs", k.interval_secs),
          kv("timeout_secs", k.timeout_secs), kv("failures", k.failures));
  try {
    std::thread([s = std::move(s)]() mutable {
      runtime::set_thread_name("quorix-watchdog");
      watchdog(std::move(s));
    }).detach();
  } catch (const std::system_error&) {
    // The server runs on without a watchdog.
  }
  return true;
}

}  // namespace quorix::health
