#include "server/src/desktop/start.hpp"

#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "common/base/env.hpp"
#include "common/base/log.hpp"
#include "server/src/desktop/after_remode.hpp"
#include "server/src/desktop/watcher.hpp"
#include "server/src/virtual_display/headless.hpp"

namespace quorix {
namespace {

using base::log::kv;
namespace vdm = virtual_display;

// The later passes after a re-mode: the window sweeps, and `reassert` (when given) twice more.
void follow_up_remode(const vdm::HeadlessPlatform& hp, std::uint32_t vd,
                      std::function<void()> reassert) {
  RemodeFollowUp f;
  f.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  f.gather = hp.gather_windows;
  f.reassert = std::move(reassert);
  if (!start_reassert_after_remode(std::move(f), vd))
    KX_WARN("quorix::capture", "could not start the post-re-mode thread; windows are not gathered");
}

}  // namespace

HeadlessStart start_headless_watcher(const Args& a, const Credentials& creds,
                                     const GuardSlots& slots, capture::SessionTracker tracker,
                                     std::uint32_t vd, std::uint32_t home,
                                     std::shared_ptr<ConnectionActivity> activity,
                                     const ShutdownHooks& hooks, bool stdout_is_terminal) {
  const vdm::HeadlessPlatform hp = vdm::process_headless_platform();
  WatcherConfig c;
  HeadlessStart out;
  if (a.detach_primary) {
    c.label = "detach";
    c.cell = slots.detach;
    c.engage = [hp](std::uint32_t id, GuardSlot& cell) -> base::Status {
      auto g = vdm::detach_physical_displays(hp, id);
      if (!g) return std::move(g).take_error();
      cell.put(std::move(g).value());
      return {};
    };
    // Nothing to re-assert in detach mode; the window sweeps still run.
    out.after_remode = [hp, vd] { follow_up_remode(hp, vd, {}); };
  } else if (a.capture_primary) {
    c.label = "capture";
    c.cell = slots.capture;
    c.engage = [hp](std::uint32_t id, GuardSlot& cell) -> base::Status {
      auto g = vdm::capture_physical_displays(hp, id);
      if (!g) return std::move(g).take_error();
      cell.put(std::move(g).value());
      return {};
    };
    out.after_remode = [cell = slots.capture, hp, vd] {
      cell->with<vdm::CapturedPrimary>([](vdm::CapturedPrimary& g) {
        const std::size_t failed = vdm::reassert_blanking(g.platform(), g.captured());
        KX_INFO("quorix::virtual_display::macos",
                "re-asserted capture-primary blanking after re-mode", kv("failed", failed));
      });
      follow_up_remode(hp, vd, [cell] {
        cell->with<vdm::CapturedPrimary>([](vdm::CapturedPrimary& g) {
          (void)vdm::reassert_blanking(g.platform(), g.captured());
        });
      });
    };
  } else {
    c.label = "shield";
    c.cell = slots.shield;
    c.engage = [hp](std::uint32_t id, GuardSlot& cell) -> base::Status {
      auto g = vdm::shield_physical_displays(hp, id);
      if (!g) return std::move(g).take_error();
      cell.put(std::move(g).value());
      return {};
    };
    out.after_remode = [cell = slots.shield, hp, vd] {
      cell->with<vdm::ShieldedPrimary>([](vdm::ShieldedPrimary& g) {
        vdm::HeadlessPlatform p = g.platform();
        const std::uint32_t id = g.vd();
        std::thread([p, id] { vdm::refit_shields(p, id); }).detach();
        KX_INFO("quorix::virtual_display::macos", "re-fitted shield windows after re-mode",
                kv("failed", 0));
      });
      follow_up_remode(hp, vd, [cell] {
        // The shield refit runs outside the lock, as the first one does.
        std::optional<std::pair<vdm::HeadlessPlatform, std::uint32_t>> target;
        cell->with<vdm::ShieldedPrimary>(
            [&](vdm::ShieldedPrimary& g) { target.emplace(g.platform(), g.vd()); });
        if (target) vdm::refit_shields(target->first, target->second);
      });
    };
  }
  c.vd = vd;
  c.home = home;
  c.restore_windows = a.restore_windows_on_disconnect;
  c.auto_unlock = a.auto_unlock && creds.auto_unlock_allowed && creds.password;
  if (c.auto_unlock) {
    c.password = LockedSecret::copy_of(creds.password->view());
    if (!c.password) {
      KX_WARN("quorix", "auto-unlock: no memory for the password buffer — auto-unlock is off");
      c.auto_unlock = false;
    } else if (!c.password->locked()) {
      KX_WARN("quorix",
              "auto-unlock: the password buffer could not be locked into memory (RLIMIT_MEMLOCK) "
              "— it may be swapped out");
    }
  }
  c.activity = a.lock_on_disconnect ? activity : nullptr;
  c.gather_windows = hp.gather_windows;
  if (c.auto_unlock) c.unlock = process_unlock_platform();
  c.lock = process_lock_platform();

  WatcherEnv env;
  env.wait_wake = [notify = tracker.notify] {
    notify->wait_blocking();
    return true;
  };
  env.count = [count = tracker.count] { return count->load(std::memory_order_seq_cst); };
  env.clock = &base::system_clock();
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  env.spawn = [](std::string, std::function<void()> body) {
    try {
      std::thread(std::move(body)).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  };
  env.stdout_is_terminal = stdout_is_terminal;
  env.restart_knob = base::env::get("QUORIX_DETACH_RESTART_ON_STUCK");
  env.exit = [hooks](int status) {
    if (hooks.clear_pasteboard) hooks.clear_pasteboard();
    if (hooks.unmount_all) hooks.unmount_all();
    if (hooks.exit) hooks.exit(status);
  };
  // Engage and restore block for seconds: the watcher has a thread of its own.
  std::thread([c = std::move(c), env = std::move(env)] {
    headless_overlay_watcher(c, env);
  }).detach();
  return out;
}

}  // namespace quorix
