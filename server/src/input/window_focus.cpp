#include "server/src/input/window_focus.hpp"

#include <pthread.h>

#include <algorithm>
#include <thread>

#include "common/base/log.hpp"

namespace quorix::input {
namespace {
constexpr std::string_view kTarget = "quorix::input::macos";
}

base::Status spawn_detached(platform::CommandRunner& runner, const std::vector<std::string>& argv) {
  auto child = runner.spawn(argv);
  if (!child) return std::move(child).take_error();
  try {
    std::thread([c = std::move(*child)]() mutable {
      ::pthread_setname_np(::pthread_self(), "quorix-reap");
      while (c->running()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }).detach();
  } catch (const std::system_error&) {
    // Without a reaper thread the child handle ends here, which stops and reaps it.
  }
  return base::ok_status();
}

Pid effective_front_pid(InputContext& ctx, Pid workspace_front_pid,
                        const std::function<bool(Pid)>& alive) {
  auto& s = ctx.state;
  std::lock_guard lie(s.lie_mutex);
  std::lock_guard last(s.last_ax_mutex);
  if (s.workspace_lie_front && s.last_ax_activated_pid &&
      *s.workspace_lie_front == workspace_front_pid && alive(*s.last_ax_activated_pid))
    return *s.last_ax_activated_pid;
  s.workspace_lie_front.reset();
  s.last_ax_activated_pid.reset();
  return workspace_front_pid;
}

void ax_raise_main(InputContext& ctx, platform::WindowRef window, bool allowed, bool& unminimised) {
  auto& ax = *ctx.platform.ax;
  if (ax.minimized(window).value_or(false)) {
    if (!allowed) return;
    ax.set_minimized(window, false);
    unminimised = true;
  }
  (void)ax.raise(window);
  (void)ax.set_main(window);
}

std::int32_t ax_make_frontmost(const std::shared_ptr<InputContext>& ctx, Pid pid, bool unminimize,
                               bool commit) {
  auto& ax = *ctx->platform.ax;
  if (!ax.has_application_element(pid)) return platform::kAxIllegalArgument;
  std::optional<std::string> bundle;
  if (auto app = ax.running_application(pid)) {
    if (app->hidden) ax.unhide(pid);
    bundle = app->bundle;
  }
  std::int32_t result = ax.set_frontmost(pid);
  bool allowed = unminimize || commit;
  bool unminimised = false;
  std::string_view raised_via = "none";
  if (auto w = ax.focused_window(pid)) {
    ax_raise_main(*ctx, *w, allowed, unminimised);
    raised_via = "AXFocusedWindow";
  } else if (auto m = ax.main_window(pid)) {
    ax_raise_main(*ctx, *m, allowed, unminimised);
    raised_via = "AXMainWindow";
  }
  if (raised_via == "none") {
    std::vector<platform::WindowRef> windows;
    if (ax.windows(pid, windows) == platform::kAxSuccess && !windows.empty()) {
      ax_raise_main(*ctx, windows[0], allowed, unminimised);
      raised_via = "AXWindows[0]";
    }
  }
  KX_DEBUG(kTarget, "ax_make_frontmost: window raise", kv("pid", pid),
           kv("raised_via", raised_via));
  if (commit && unminimised) {
    try {
      std::thread([ctx, pid] {
        ::pthread_setname_np(::pthread_self(), "quorix-refront");
        std::this_thread::sleep_for(std::chrono::milliseconds(420));
        (void)ax_make_frontmost(ctx, pid, false, false);
      }).detach();
    } catch (const std::system_error&) {
    }
  }
  if (raised_via == "none" && commit && bundle && !bundle->empty()) {
    (void)spawn_detached(*ctx->platform.runner, {"/usr/bin/open", "-b", *bundle});
    KX_DEBUG(kTarget, "ax_make_frontmost: reopen windowless app via open -b", kv("pid", pid),
             kv("bundle", *bundle));
  }
  return result;
}

void ax_cycle_windows_of_front(InputContext& ctx, bool reverse) {
  auto& ax = *ctx.platform.ax;
  Pid pid = 0;
  if (auto f = ax.focused_application_pid()) {
    pid = *f;
  } else {
    auto front = ax.workspace_front_pid();
    if (!front) return;
    pid = effective_front_pid(ctx, *front, [&](Pid p) { return ax.process_exists(p); });
  }
  if (!ax.has_application_element(pid)) {
    KX_DEBUG(kTarget, "ax_cycle_windows_of_front: null app_ref (bad pid)", kv("pid", pid));
    return;
  }
  std::vector<platform::WindowRef> windows;
  if (std::int32_t err = ax.windows(pid, windows); err != platform::kAxSuccess) {
    KX_DEBUG(kTarget, "ax_cycle_windows_of_front: AXWindows copy failed", kv("pid", pid),
             kv("copy_err", err), kv("windows_null", true));
    return;
  }
  std::size_t count = windows.size();
  if (count < 2) {
    KX_DEBUG(kTarget, "ax_cycle_windows_of_front: app has <2 windows — nothing to cycle",
             kv("pid", pid), kv("count", count));
    return;
  }
  std::size_t focused_idx = 0;
  if (auto f = ax.focused_window(pid)) {
    auto it = std::find(windows.begin(), windows.end(), *f);
    if (it != windows.end()) focused_idx = std::size_t(it - windows.begin());
  }
  std::size_t next_idx = reverse ? (focused_idx + count - 1) % count : (focused_idx + 1) % count;
  auto w = windows[next_idx];
  std::int32_t raise_err = ax.raise(w);
  std::int32_t set_main_err = ax.set_main(w);
  std::int32_t set_main_window_err = ax.set_main_window(pid, w);
  KX_DEBUG(kTarget, "ax_cycle_windows_of_front", kv("pid", pid), kv("count", count),
           kv("focused_idx", focused_idx), kv("next_idx", next_idx), kv("raise_err", raise_err),
           kv("set_main_err", set_main_err), kv("set_main_window_err", set_main_window_err),
           kv("reverse", reverse));
}

std::size_t ax_app_windows(InputContext& ctx, platform::DisplayId display_id) {
  auto& ax = *ctx.platform.ax;
  platform::DisplayRect b = ctx.platform.displays->bounds(display_id);
  if (!(b.width > 0) || !(b.height > 0)) return 0;
  platform::AxPoint target{b.x + 40, b.y + 40};
  std::size_t moved = 0;
  for (Pid pid : ax.list_pids()) {
    auto app = ax.running_application(pid);
    if (!app || app->policy != 0 || !ax.has_application_element(pid)) continue;
    std::vector<platform::WindowRef> windows;
    if (ax.windows(pid, windows) != platform::kAxSuccess) continue;
    for (auto w : windows) {
      auto pos = ax.position(w);
      if (!pos) continue;
      auto size = ax.size(w).value_or(platform::AxSize{1, 1});
      double vw =
          std::max(0.0, std::min(pos->x + size.width, b.x + b.width) - std::max(pos->x, b.x));
      double vh =
          std::max(0.0, std::min(pos->y + size.height, b.y + b.height) - std::max(pos->y, b.y));
      double area = std::max(size.width * size.height, 1.0);
      if (vw * vh >= area / 2) continue;
      if (ax.set_position(w, target) == platform::kAxSuccess) ++moved;
    }
  }
  return moved;
}

}  // namespace quorix::input
