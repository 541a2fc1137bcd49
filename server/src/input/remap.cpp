#include "server/src/input/remap.hpp"

#include "common/base/log.hpp"
#include "server/src/input/app_switcher.hpp"

namespace quorix::input {
namespace {
constexpr std::string_view kTarget = "quorix::input";
}

const std::vector<std::string>& builtin_no_remap_apps() {
  static const std::vector<std::string> apps = {
      "com.apple.Terminal",     "com.googlecode.iterm2", "org.alacritty", "net.kovidgoyal.kitty",
      "com.github.wez.wezterm", "com.mitchellh.ghostty", "co.zeit.hyper", "dev.warp.Warp-Stable",
  };
  return apps;
}

bool bundle_matches(std::string_view bundle, std::string_view entry) {
  if (bundle == entry) return true;
  return bundle.size() > entry.size() && bundle.starts_with(entry) && bundle[entry.size()] == '.';
}

bool remap_excluded(InputContext& ctx) {
  std::optional<std::string> bundle;
  {
    std::lock_guard lock(ctx.state.front_mutex);
    bundle = ctx.state.front_bundle;
  }
  if (!bundle) {
    if (auto pid = ctx.platform.ax->focused_application_pid())
      bundle = bundle_id_for_pid(ctx, *pid);
  }
  if (!bundle) {
    std::lock_guard lock(ctx.state.mru_mutex);
    if (!ctx.state.mru_bundles.empty()) bundle = ctx.state.mru_bundles.front();
  }
  if (!bundle) return false;
  bool excluded = false;
  for (const auto& e : builtin_no_remap_apps())
    if (bundle_matches(*bundle, e)) {
      excluded = true;
      break;
    }
  if (!excluded)
    for (const auto& e : ctx.no_remap_apps)
      if (bundle_matches(*bundle, e)) {
        excluded = true;
        break;
      }
  KX_DEBUG(kTarget, "ctrl→cmd frontmost check", kv("bundle", *bundle), kv("excluded", excluded));
  return excluded;
}

void on_app_activated(InputContext& ctx, const std::optional<std::string>& bundle) {
  if (!bundle || bundle->empty()) return;
  KX_DEBUG(kTarget, "ctrl→cmd activation focus", kv("bundle", *bundle));
  std::lock_guard lock(ctx.state.front_mutex);
  ctx.state.front_bundle = *bundle;
}

void click_focus(InputContext& ctx, double x, double y) {
  auto pid = ctx.platform.ax->pid_at_position(double(float(x)), double(float(y)));
  if (!pid || *pid <= 0) return;
  auto bundle = bundle_id_for_pid(ctx, *pid);
  if (!bundle || bundle->empty()) return;
  KX_DEBUG(kTarget, "ctrl→cmd click focus", kv("pid", *pid), kv("bundle", *bundle));
  std::lock_guard lock(ctx.state.front_mutex);
  ctx.state.front_bundle = *bundle;
}

}  // namespace quorix::input
