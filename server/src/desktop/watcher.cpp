#include "server/src/desktop/watcher.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "common/base/log.hpp"
#include "server/src/virtual_display/headless.hpp"

namespace quorix {
namespace {

using base::log::kv;
using namespace std::chrono_literals;
constexpr std::string_view kTarget = "quorix";

std::string trim_lower(std::string_view v) {
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  std::string out;
  for (char c : v) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return out;
}

}  // namespace

bool detach_restart_on_stuck(bool stdout_is_terminal, const std::optional<std::string>& value) {
  const bool by_default = !stdout_is_terminal;
  if (!value) return by_default;
  const std::string v = trim_lower(*value);
  if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
  if (v == "0" || v == "no" || v == "off" || v == "false") return false;
  return by_default;
}

void gather_windows_on_connect(const std::function<std::size_t(platform::DisplayId)>& gather,
                               const std::string& label, platform::DisplayId vd) {
  const std::size_t moved = gather ? gather(vd) : 0;
  if (moved > 0)
    KX_INFO(kTarget, "restore-windows: gathered windows onto the virtual display on connect",
            kv("label", label), kv("moved", moved), kv("display_id", vd));
}

void sweep_windows_on_disconnect(const std::function<std::size_t(platform::DisplayId)>& gather,
                                 const std::string& label, platform::DisplayId home) {
  const std::size_t moved = gather ? gather(home) : 0;
  if (moved > 0)
    KX_INFO(kTarget, "restore-windows: swept windows back onto the built-in display on disconnect",
            kv("label", label), kv("moved", moved), kv("display_id", home));
}

void headless_overlay_watcher(const WatcherConfig& c, const WatcherEnv& env) {
  auto label = [&] { return kv("label", c.label); };
  bool spawn_failed = false;
  auto start = [&](std::string what, std::function<void()> body) {
    if (spawn_failed) return;
    if (!env.spawn(std::move(what), std::move(body))) {
      KX_ERROR(kTarget, "failed to spawn thread", label());
      spawn_failed = true;
    }
  };
  bool was_zero = true;
  std::optional<base::MonoTime> engaged_at;
  while (env.wait_wake()) {
    const std::uint64_t count = env.count();
    const bool now_zero = count == 0;
    KX_INFO(kTarget, "overlay watcher woke", label(), kv("was_zero", was_zero),
            kv("now_zero", now_zero), kv("count", count));
    if (was_zero && !now_zero) {
      // Connect: debounce, then engage on this thread.
      env.sleep(750ms);
      if (env.count() == 0) {
        KX_INFO(kTarget, "connection flapped during debounce — skipping install", label());
        was_zero = true;
        continue;
      }
      was_zero = false;
      if (auto st = c.engage(c.vd, *c.cell); !st) {
        KX_WARN(kTarget,
                fmt::format("could not engage headless overlay on client connect: {}", st.error()),
                label());
        continue;
      }
      engaged_at = env.clock->now();
      KX_INFO(kTarget, "RDP client connected — Mac is now headless via the virtual display",
              label());
      if (c.restore_windows) {
        start("gather", [gather = c.gather_windows, l = c.label, vd = c.vd] {
          gather_windows_on_connect(gather, l, vd);
        });
      }
      if (c.auto_unlock) {
        start("unlock",
              [p = c.unlock, pw = c.password, l = c.label] { auto_unlock_worker(p, pw, l); });
      }
    } else if (!was_zero && now_zero) {
      // Disconnect: grace, settle, then restore under the cell's lock.
      const auto deadline = env.clock->now() + 2500ms;
      bool flapped = false;
      while (env.clock->now() < deadline) {
        env.sleep(75ms);
        if (env.count() != 0) {
          flapped = true;
          break;
        }
      }
      if (flapped) {
        KX_INFO(kTarget,
                "session flapped during grace (reactivation) — keeping headless overlay engaged",
                label());
        continue;
      }
      if (engaged_at) {
        const auto now = env.clock->now();
        const auto elapsed = now > *engaged_at ? now - *engaged_at : base::MonoTime::duration{};
        if (elapsed < 3s) {
          const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(3s - elapsed);
          KX_INFO(kTarget, "waiting for WindowServer to settle before disengaging", label(),
                  kv("wait", fmt::format("{}", wait)));
          env.sleep(wait);
        }
      }
      bool exited = false;
      const bool had = c.cell->restore_then([&] {
        engaged_at.reset();
        KX_INFO(kTarget, "last RDP client disconnected", label());
        if (virtual_display::DETACH_RESTORE_STUCK.exchange(false, std::memory_order_acq_rel)) {
          if (detach_restart_on_stuck(env.stdout_is_terminal, env.restart_knob)) {
            KX_WARN(kTarget,
                    "detach could not re-enable the built-in display (macOS won't do it "
                    "in-process, #168) — exiting so launchd restarts a fresh process to restore "
                    "it. Set QUORIX_DETACH_RESTART_ON_STUCK=0 to disable.",
                    label());
            env.exit(69);
            exited = true;
            return;
          }
          KX_WARN(kTarget,
                  "detach could not re-enable the built-in display (#168) and restart-on-stuck "
                  "is off — the panel stays dark until quorix restarts (launchctl kickstart -k, "
                  "or quit + relaunch).",
                  label());
        }
        if (c.restore_windows) {
          start("sweep", [gather = c.gather_windows, l = c.label, home = c.home] {
            sweep_windows_on_disconnect(gather, l, home);
          });
        }
        if (c.activity) {
          LockWorkerInputs in;
          in.activity = c.activity;
          in.label = c.label;
          in.generation = LOCK_GENERATION.fetch_add(1, std::memory_order_acq_rel) + 1;
          in.disconnect_ms = c.activity->now_ms();
          in.delay_ms = lock_on_disconnect_delay_ms();
          in.live_sessions = env.count;
          start("lock", [in, p = c.lock] { (void)lock_on_disconnect_worker(in, p); });
        }
      });
      if (exited) return;
      (void)had;
      was_zero = true;
    } else {
      was_zero = now_zero;
    }
    if (spawn_failed) return;
  }
}

}  // namespace quorix
