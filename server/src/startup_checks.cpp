#include "server/src/startup_checks.hpp"

#include <algorithm>
#include <cctype>

#include "common/base/log.hpp"

namespace quorix {
namespace {
constexpr std::string_view kTarget = "quorix";
}

std::optional<std::string_view> headless_option_error(const Args& a) {
  if (a.make_primary && !a.virtual_display)
    return "--make-primary requires --virtual-display (it promotes the virtual display to be the "
           "system's primary)";
  if (a.detach_primary && !a.virtual_display)
    return "--detach-primary requires --virtual-display (you'd be left with no usable display "
           "otherwise)";
  if (a.capture_primary && !a.virtual_display)
    return "--capture-primary requires --virtual-display (you'd be left with no usable display "
           "otherwise)";
  if (a.shield_primary && !a.virtual_display)
    return "--shield-primary requires --virtual-display (you'd be left with no usable display "
           "otherwise)";
  if (a.capture_primary && a.detach_primary)
    return "--capture-primary and --detach-primary are mutually exclusive (pick one mechanism for "
           "going headless)";
  if (a.shield_primary && a.capture_primary)
    return "--shield-primary and --capture-primary are mutually exclusive (pick one mechanism for "
           "going headless)";
  if (a.shield_primary && a.detach_primary)
    return "--shield-primary and --detach-primary are mutually exclusive (pick one mechanism for "
           "going headless)";
  return std::nullopt;
}

bool headless_options_without_effect(const Args& a) {
  bool any_watcher_option =
      a.restore_windows_on_disconnect || a.lock_on_disconnect || a.auto_unlock;
  bool any_mode = a.detach_primary || a.capture_primary || a.shield_primary;
  return any_watcher_option && !any_mode;
}

ScreenLock screen_lock_is_immediate(platform::CommandRunner& runner) {
  platform::CommandOptions opts;
  opts.timeout = std::chrono::milliseconds(10000);
  auto r = runner.run({"/usr/sbin/sysadminctl", "-screenLock", "status"}, opts);
  if (!r || !r->success()) return ScreenLock::Unknown;
  std::string text = r->out + r->err;
  if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; }))
    return ScreenLock::Unknown;
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text.find("immediate") != std::string::npos ? ScreenLock::Immediate
                                                     : ScreenLock::NotImmediate;
}

void log_headless_warnings(const Args& a, platform::CommandRunner& runner) {
  if (headless_options_without_effect(a)) KX_WARN(kTarget, kHeadlessNoEffectWarning);
  if (!a.lock_on_disconnect) return;
  switch (screen_lock_is_immediate(runner)) {
    case ScreenLock::Immediate:
      break;
    case ScreenLock::NotImmediate:
      KX_WARN(kTarget, kScreenLockNotImmediateWarning);
      break;
    case ScreenLock::Unknown:
      KX_WARN(kTarget, kScreenLockUnknownWarning);
      break;
  }
}

base::Status check_virtual_display_size(const Args& a) {
  if (!a.virtual_display) return {};
  if (!a.width) return base::Error("--virtual-display requires --width");
  if (!a.height) return base::Error("--virtual-display requires --height");
  return {};
}

base::Status check_cert_key_pair(const Args& a) {
  if (a.cert.has_value() != a.key.has_value()) return base::Error(std::string(kCertKeyError));
  return {};
}

bool lossy_audio_incomplete(const Args& a) {
  return a.enable_lossy_audio && !(a.enable_aac && a.enable_h264);
}

void check_permissions(platform::Permissions& p) {
  if (p.screen_capture_granted()) {
    KX_INFO(kTarget, "Screen Recording permission already granted");
  } else {
    KX_WARN(kTarget,
            "Screen Recording permission NOT granted. quorix will appear in System Settings → "
            "Privacy & Security → "
            "Screen Recording. Enable it, then RESTART quorix (TCC grants only take effect on next "
            "launch).");
    p.request_screen_capture();
  }
  if (p.accessibility_trusted(true)) {
    KX_INFO(kTarget, "Accessibility permission already granted");
  } else {
    KX_WARN(kTarget,
            "Accessibility permission NOT granted. quorix will appear in System Settings → Privacy "
            "& Security → "
            "Accessibility. Enable it, then RESTART quorix. Without it, keyboard/mouse input from "
            "RDP clients is "
            "silently dropped.");
  }
}

}  // namespace quorix
