#include "server/src/input/mac_hotkeys.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "common/base/env.hpp"
#include "common/base/knobs.hpp"
#include "common/base/log.hpp"
#include "server/src/input/window_focus.hpp"

namespace quorix::input {
namespace {
constexpr std::string_view kTarget = "quorix::input::macos";
}

bool ax_press_spotlight(InputContext& ctx) {
  auto& ax = *ctx.platform.ax;
  std::optional<Pid> pid;
  for (Pid p : ax.list_pids()) {
    auto app = ax.running_application(p);
    if (app && app->bundle && *app->bundle == "com.apple.Spotlight") {
      pid = p;
      break;
    }
  }
  if (!pid) {
    KX_DEBUG(kTarget, "ax_press_spotlight: com.apple.Spotlight not running");
    return false;
  }
  if (!ax.has_application_element(*pid)) {
    KX_DEBUG(kTarget, "ax_press_spotlight: null app_ref", kv("pid", *pid));
    return false;
  }
  std::vector<platform::Accessibility::MenuItem> items;
  if (std::int32_t err = ax.extras_menu_items(*pid, items); err != platform::kAxSuccess) {
    KX_DEBUG(kTarget, "ax_press_spotlight: AXExtrasMenuBar copy failed", kv("pid", *pid),
             kv("copy_err", err));
    return false;
  }
  KX_DEBUG(kTarget, "ax_press_spotlight: extras menu-bar children", kv("pid", *pid),
           kv("count", items.size()));
  if (items.empty()) return false;
  const auto& item = items.front();
  if (!item.position) {
    KX_DEBUG(kTarget, "ax_press_spotlight: AXPosition copy failed", kv("pid", *pid),
             kv("pos_err", platform::kAxFailure));
    return false;
  }
  double cx = item.position->x + (item.size ? item.size->width / 2 : 12.0);
  double cy = item.position->y + (item.size ? item.size->height / 2 : 12.0);
  KX_DEBUG(kTarget, "ax_press_spotlight: clicking icon center", kv("pid", *pid), kv("center_x", cx),
           kv("center_y", cy));
  auto& poster = *ctx.platform.poster;
  using platform::MouseEventType;
  for (auto type : {MouseEventType::Moved, MouseEventType::LeftDown, MouseEventType::LeftUp}) {
    platform::MouseEvent e{type, cx, cy, 0, type == MouseEventType::Moved ? 0 : 1, 0};
    if (!poster.post_mouse(e)) {
      KX_DEBUG(kTarget, "ax_press_spotlight: could not create a mouse event");
      return false;
    }
  }
  KX_DEBUG(kTarget, "ax_press_spotlight: mouse move+click posted");
  return true;
}

void invoke_spotlight(const std::shared_ptr<InputContext>& ctx) {
  KX_DEBUG(kTarget, "invoke_spotlight: trying AX menu-bar press");
  if (ax_press_spotlight(*ctx)) {
    KX_DEBUG(kTarget, "invoke_spotlight: AX menu-bar press ok");
    return;
  }
  KX_DEBUG(kTarget, "invoke_spotlight: AX menu-bar press failed, falling back to osascript");
  KX_DEBUG(kTarget, "invoke_spotlight: spawning osascript");
  // The child is started and waited for on its own thread, which collects its output; the
  // caller never waits.
  try {
    std::thread([ctx] {
      ::pthread_setname_np(::pthread_self(), "invoke-spotlight-wait");
      platform::CommandOptions opts;
      auto out = ctx->platform.runner->run(
          {"/usr/bin/osascript", "-e", std::string(kSpotlightScript)}, opts);
      if (!out) {
        KX_WARN(kTarget, "invoke_spotlight: osascript spawn failed",
                kv("error", out.error().to_string()));
        return;
      }
      KX_DEBUG(kTarget, "invoke_spotlight: osascript exited", kv("status", out->exit_code),
               kv("stdout", std::string(base::knobs::trim(out->out))),
               kv("stderr", std::string(base::knobs::trim(out->err))));
    }).detach();
  } catch (const std::system_error&) {
  }
}

std::string screenshot_file_name(const std::tm& t, unsigned counter) {
  std::string name =
      fmt::format("Screenshot {:04}-{:02}-{:02} at {:02}.{:02}.{:02}", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  if (counter > 0) name += fmt::format(" ({})", counter);
  return name + ".png";
}

void take_screenshot(InputContext& ctx, std::string_view option) {
  auto home = base::env::get("HOME");
  if (!home) {
    KX_WARN(kTarget, "screencapture: $HOME unset");
    return;
  }
  auto wall = ctx.platform.clock->wall_now();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
  std::time_t tt = secs < 0 ? 0 : std::time_t(secs);
  std::tm local{};
  ::localtime_r(&tt, &local);
  std::string dir = *home + "/Desktop/";
  // Two screenshots within one second get distinct names: a file already there (or just
  // handed to screencapture) moves the name on to " (1)", " (2)" ...
  static std::mutex mu;
  static std::string last_base;
  static unsigned last_counter = 0;
  std::string path;
  {
    std::lock_guard lock(mu);
    std::string base_name = screenshot_file_name(local, 0);
    unsigned counter = base_name == last_base ? last_counter + 1 : 0;
    for (;; ++counter) {
      path = dir + screenshot_file_name(local, counter);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) break;
    }
    last_base = base_name;
    last_counter = counter;
  }
  if (auto st = spawn_detached(*ctx.platform.runner,
                               {"/usr/sbin/screencapture", std::string(option), path});
      !st)
    KX_WARN(kTarget, "screencapture spawn failed", kv("error", st.error().to_string()));
}

void open_screenshot_app(InputContext& ctx) {
  if (auto st =
          spawn_detached(*ctx.platform.runner,
                         {"/usr/bin/open", "-a", "/System/Applications/Utilities/Screenshot.app"});
      !st)
    KX_WARN(kTarget, "open Screenshot.app failed", kv("error", st.error().to_string()));
}

}  // namespace quorix::input
