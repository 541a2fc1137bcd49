#include "server/src/settings_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/base/env.hpp"
#include "common/base/utf16.hpp"

namespace quorix {
namespace {

// Settings-file keys exported as knobs, in the order they are applied.
constexpr std::pair<std::string_view, std::string_view> kExports[] = {
    {"CONN_GUARD", "QUORIX_CONN_GUARD"},
    {"AUDIT_LOG", "QUORIX_AUDIT_LOG"},
    {"GUARD_RL_MAX", "QUORIX_GUARD_RL_MAX"},
    {"GUARD_RL_WINDOW_SECS", "QUORIX_GUARD_RL_WINDOW_SECS"},
    {"GUARD_FAIL_THRESHOLD", "QUORIX_GUARD_FAIL_THRESHOLD"},
    {"GUARD_FAILFAST_SECS", "QUORIX_GUARD_FAILFAST_SECS"},
    {"GUARD_COOLDOWN_BASE_SECS", "QUORIX_GUARD_COOLDOWN_BASE_SECS"},
    {"GUARD_COOLDOWN_MAX_SECS", "QUORIX_GUARD_COOLDOWN_MAX_SECS"},
    {"HEALTH_CHECK", "QUORIX_HEALTHCHECK"},
    {"HEALTHCHECK_INTERVAL_SECS", "QUORIX_HEALTHCHECK_INTERVAL_SECS"},
    {"HEALTHCHECK_TIMEOUT_SECS", "QUORIX_HEALTHCHECK_TIMEOUT_SECS"},
    {"HEALTHCHECK_FAILURES", "QUORIX_HEALTHCHECK_FAILURES"},
    {"BLANK_RECOVERY", "QUORIX_BLANK_RECOVERY"},
    {"BLANK_RECOVERY_REACTIVATE", "QUORIX_BLANK_RECOVERY_REACTIVATE"},
    {"BLANK_RECOVERY_MAX_RTT_MS", "QUORIX_BLANK_RECOVERY_MAX_RTT_MS"},
    {"BLANK_RECOVERY_MIN_QOE", "QUORIX_BLANK_RECOVERY_MIN_QOE"},
    {"BLANK_RECOVERY_MIN_RENDER_REPORTS", "QUORIX_BLANK_RECOVERY_MIN_RENDER_REPORTS"},
    {"BLANK_RECOVERY_ESTABLISHED_REPORTS", "QUORIX_BLANK_RECOVERY_ESTABLISHED_REPORTS"},
    {"BLANK_RECOVERY_ESTABLISHED_MIN_QOE", "QUORIX_BLANK_RECOVERY_ESTABLISHED_MIN_QOE"},
    {"BLANK_RECOVERY_ESTABLISHED_MAX_WAIT_MS", "QUORIX_BLANK_RECOVERY_ESTABLISHED_MAX_WAIT_MS"},
    {"BLANK_RECOVERY_ESTABLISHED_WALL_REPORTS", "QUORIX_BLANK_RECOVERY_ESTABLISHED_WALL_REPORTS"},
    {"BLANK_RECOVERY_MAX_WAIT_MS", "QUORIX_BLANK_RECOVERY_MAX_WAIT_MS"},
    {"BLANK_RECOVERY_MIN_WALL_REPORTS", "QUORIX_BLANK_RECOVERY_MIN_WALL_REPORTS"},
    {"BLANK_RECOVERY_HEAL_CONFIRM_MS", "QUORIX_BLANK_RECOVERY_HEAL_CONFIRM_MS"},
    {"BLANK_RECOVERY_ARM_MS", "QUORIX_BLANK_RECOVERY_ARM_MS"},
    {"BLANK_RECOVERY_RETRY_MS", "QUORIX_BLANK_RECOVERY_RETRY_MS"},
    {"BLANK_RECOVERY_MAX_ATTEMPTS", "QUORIX_BLANK_RECOVERY_MAX_ATTEMPTS"},
    {"BLANK_RECOVERY_MAX_CONSECUTIVE_DROPS", "QUORIX_BLANK_RECOVERY_MAX_CONSECUTIVE_DROPS"},
    {"AUTO_RECONNECT", "QUORIX_AUTO_RECONNECT"},
    {"EGFX_ACK_BACKPRESSURE", "QUORIX_EGFX_ACK_BACKPRESSURE"},
    {"EGFX_ACK_MAX_LAG", "QUORIX_EGFX_ACK_MAX_LAG"},
    {"EGFX_HEVC", "QUORIX_EGFX_HEVC"},
    {"USB_PREFETCH_DEPTH", "QUORIX_USB_PREFETCH_DEPTH"},
    {"USB_STREAM_STALL_MS", "QUORIX_USB_STREAM_STALL_MS"},
    {"CAMERA_DUMP", "QUORIX_CAMERA_DUMP"},
    {"MIC_DUMP", "QUORIX_MIC_DUMP"},
    {"DETACH_RESTART_ON_STUCK", "QUORIX_DETACH_RESTART_ON_STUCK"},
    {"LOCK_ON_DISCONNECT_DELAY_MS", "QUORIX_LOCK_ON_DISCONNECT_DELAY_MS"},
    {"STATS_PORT", "QUORIX_STATS_PORT"},
};
static_assert(std::size(kExports) == 39);

// Keys that add one flag when their value is exactly "1", in argument order (rows 5 to 27).
constexpr std::pair<std::string_view, std::string_view> kFlagsBeforeRemap[] = {
    {"ENABLE_H264", "--enable-h264"},
    {"ENABLE_AAC", "--enable-aac"},
    {"HIDPI", "--hidpi"},
    {"UNMINIMIZE", "--unminimize-on-switch"},
    {"ALT_TAB_SWITCH", "--alt-tab-switch"},
    {"ALT_BACKTICK_SWITCH", "--alt-backtick-switch"},
    {"APP_SWITCHER_HUD", "--app-switcher-hud"},
    {"RESTORE_WINDOWS_ON_DISCONNECT", "--restore-windows-on-disconnect"},
    {"LOCK_ON_DISCONNECT", "--lock-on-disconnect"},
    {"AUTO_UNLOCK", "--auto-unlock"},
};
constexpr std::pair<std::string_view, std::string_view> kFlagsAfterRichClipboard[] = {
    {"STATS_ENDPOINT", "--stats-endpoint"},
    {"MAP_CTRL_TO_CMD", "--map-ctrl-to-cmd"},
};
constexpr std::pair<std::string_view, std::string_view> kFlagsAfterRemap[] = {
    {"ENABLE_DRIVE_REDIRECTION", "--enable-drive-redirection"},
    {"ENABLE_SMARTCARD_REDIRECTION", "--enable-smartcard-redirection"},
    {"ENABLE_USB_REDIRECTION", "--enable-usb-redirection"},
    {"ENABLE_CAMERA_REDIRECTION", "--enable-camera-redirection"},
    {"ENABLE_MICROPHONE_REDIRECTION", "--enable-microphone-redirection"},
    {"ENABLE_UDP_MULTITRANSPORT", "--enable-udp-multitransport"},
    {"UDP_MIGRATE_EGFX", "--udp-migrate-egfx"},
    {"ADAPTIVE_BITRATE", "--adaptive-bitrate"},
    {"ENABLE_LOSSY_AUDIO", "--enable-lossy-audio"},
};

std::optional<std::string_view> lookup(const SettingsTable& t, std::string_view key) {
  auto it = t.find(key);
  if (it == t.end()) return std::nullopt;
  return std::string_view(it->second);
}

bool is_on(const SettingsTable& t, std::string_view key) {
  return lookup(t, key) == std::string_view("1");
}

struct ArgList {
  std::vector<std::string>& argv;
  const SettingsTable& table;

  void flag(std::string_view key, std::string_view option) {
    if (is_on(table, key)) argv.emplace_back(option);
  }
  void non_empty(std::string_view key, std::string_view option) {
    auto v = lookup(table, key);
    if (v && !v->empty()) {
      argv.emplace_back(option);
      argv.emplace_back(*v);
    }
  }
  void with_default(std::string_view key, std::string_view option, std::string_view dflt) {
    argv.emplace_back(option);
    argv.emplace_back(lookup(table, key).value_or(dflt));
  }
};

std::string system_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

base::Result<std::string> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error(system_error_text(errno));
  std::string data;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::Error(system_error_text(err));
    }
    break;
  }
  ::close(fd);
  if (!base::is_valid_utf8(data)) return base::Error("stream did not contain valid UTF-8");
  return data;
}

}  // namespace

SettingsTable parse_settings_text(std::string_view text) {
  SettingsTable table;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;

    line = trim_unicode_space(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.size() >= 7 && line.starts_with("export ")) line.remove_prefix(7);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim_unicode_space(line.substr(0, eq));
    std::string_view value = trim_unicode_space(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    table.insert_or_assign(std::string(key), std::string(value));
  }
  return table;
}

SettingsPlan plan_settings(const SettingsTable& table, const std::optional<std::string>& user) {
  SettingsPlan plan;
  auto& argv = plan.argv;
  ArgList add{argv, table};

  argv.emplace_back("quorix");
  add.with_default("BIND", "--bind", "127.0.0.1:3390");
  if (auto name = lookup(table, "USERNAME")) {
    if (!name->empty()) {
      argv.emplace_back("--username");
      argv.emplace_back(*name);
    }
  } else if (user && !user->empty() && base::is_valid_utf8(*user)) {
    argv.emplace_back("--username");
    argv.emplace_back(*user);
  }
  if (auto kc = lookup(table, "USE_KEYCHAIN"); !kc || *kc == "1") argv.emplace_back("--keychain");
  for (const auto& [key, option] : kFlagsBeforeRemap) add.flag(key, option);
  if (auto rich = lookup(table, "RICH_CLIPBOARD"); rich && *rich != "1")
    argv.emplace_back("--no-rich-clipboard");
  for (const auto& [key, option] : kFlagsAfterRichClipboard) add.flag(key, option);
  add.non_empty("NO_REMAP_APPS", "--no-remap-apps");
  for (const auto& [key, option] : kFlagsAfterRemap) add.flag(key, option);

  if (is_on(table, "VIRTUAL_DISPLAY")) {
    argv.emplace_back("--virtual-display");
    add.with_default("VD_WIDTH", "--width", "1920");
    add.with_default("VD_HEIGHT", "--height", "1080");
    std::string_view mode = lookup(table, "PRIMARY_MODE").value_or("none");
    if (mode == "none" && is_on(table, "CAPTURE_PRIMARY")) mode = "capture";
    if (mode == "capture")
      argv.emplace_back("--capture-primary");
    else if (mode == "detach")
      argv.emplace_back("--detach-primary");
    else if (mode == "shield")
      argv.emplace_back("--shield-primary");
  }

  add.non_empty("KEYBOARD_LAYOUT", "--keyboard-layout");
  add.non_empty("LOG_DIR", "--log-dir");
  add.non_empty("CERT_DIR", "--cert-dir");
  add.flag("TOKEN_ONLY", "--token-only");
  add.flag("EXIT_ON_STDIN_CLOSE", "--exit-on-stdin-close");
  add.non_empty("X11_DISPLAY", "--x11-display");
  add.non_empty("OPENH264_LIB", "--openh264-lib");
  add.non_empty("AUDIT_FILE", "--audit-file");
  add.non_empty("TLS_CERT", "--cert");
  add.non_empty("TLS_KEY", "--key");
  add.non_empty("MAX_CLIENT_SIZE", "--max-client-size");

  for (const auto& [key, variable] : kExports) {
    if (auto v = lookup(table, key); v && !v->empty()) plan.exports.emplace_back(variable, *v);
  }

  auto bitrate = lookup(table, "BITRATE");
  bool have_bitrate = bitrate && !bitrate->empty();
  if (auto extra = lookup(table, "EXTRA_FLAGS")) {
    auto words = split_unicode_space(*extra);
    for (size_t i = 0; i < words.size(); ++i) {
      if (have_bitrate && words[i] == "--bitrate") {
        ++i;  // BITRATE wins: drop the pair
        continue;
      }
      argv.push_back(std::move(words[i]));
    }
  }
  if (have_bitrate) {
    argv.emplace_back("--bitrate");
    argv.emplace_back(*bitrate);
  }
  return plan;
}

base::Result<Args> args_from_plan(const SettingsPlan& plan, const std::filesystem::path& path) {
  const std::string context =
      fmt::format("config file {} produced invalid settings", path.string());
  for (const auto& [variable, value] : plan.exports) {
    if (value.find('\0') != std::string::npos) {
      return base::Error(
                 fmt::format(
                     "the value for {} holds a NUL character, which the environment cannot carry",
                     variable))
          .context(context);
    }
  }
  auto outcome = parse_args(plan.argv);
  switch (outcome.status) {
    case ParseStatus::Ok:
      return std::move(outcome.args);
    case ParseStatus::Help:
      return base::Error("help requested ('--help' or '-h' is not a setting)").context(context);
    case ParseStatus::UsageError:
      break;
  }
  return base::Error(outcome.reason).context(context);
}

base::Result<Args> load_config_file(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (!text)
    return std::move(text).take_error().context(
        fmt::format("reading config file {}", path.string()));
  auto plan = plan_settings(parse_settings_text(*text), base::env::get("USER"));
  // A value the environment could not hold rejects the whole file before anything is exported.
  for (const auto& [variable, value] : plan.exports) {
    if (value.find('\0') != std::string::npos) return args_from_plan(plan, path);
  }
  for (const auto& [variable, value] : plan.exports) base::env::set(variable, value);
  return args_from_plan(plan, path);
}

}  // namespace quorix
