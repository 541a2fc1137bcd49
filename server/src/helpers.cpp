#include "server/src/helpers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "common/base/log.hpp"
#include "server/src/args.hpp"
#include "server/src/knobs.hpp"
#include "server/src/runloop_thread.hpp"

namespace quorix {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "quorix";

bool regular_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The helpers get their variables through env(1), by argv: the runner starts every program
// with a clean set of standard streams and the inherited environment.
std::vector<std::string> helper_argv(const fs::path& helper, std::vector<std::string> vars) {
  std::vector<std::string> argv{"env"};
  for (auto& v : vars) argv.push_back(std::move(v));
  argv.push_back(helper.string());
  return argv;
}

// Children that must outlive their handle's owner: dropping a handle would stop the child, and
// these run until they end by themselves. Never freed, so never destroyed at exit either.
std::mutex g_kept_mutex;
std::vector<std::unique_ptr<platform::Child>>* g_kept =
    new std::vector<std::unique_ptr<platform::Child>>();

void keep_for_process_life(std::unique_ptr<platform::Child> child) {
  if (!child) return;
  std::lock_guard lock(g_kept_mutex);
  g_kept->push_back(std::move(child));
}

std::mutex g_input_mutex;
input::InputSwitches g_switches;
std::optional<std::vector<std::string>> g_no_remap;
std::atomic<std::uint32_t> g_overlay_display{0};

}  // namespace

void spawn_caffeinate(platform::CommandRunner& runner) {
  auto child = runner.spawn({"caffeinate", "-dimsu", "-w", std::to_string(::getpid())});
  if (!child) {
    std::string text =
        fmt::format("could not spawn caffeinate to prevent sleep: {}", child.error().to_string());
    KX_WARN(kTarget, text, kv("error", child.error().to_string()));
    return;
  }
  KX_INFO(kTarget, "preventing sleep / auto-lock", kv("caffeinate_pid", (*child)->pid()));
  keep_for_process_life(std::move(*child));
}

std::optional<fs::path> current_executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::optional<fs::path> find_helper(const std::optional<std::string>& locator,
                                    std::string_view file_name,
                                    const std::optional<fs::path>& executable) {
  if (locator && !locator->empty() && regular_file(*locator)) return fs::path(*locator);
  if (!executable) return std::nullopt;
  fs::path dir = executable->parent_path();
  fs::path bundle = dir / ".." / "Resources" / std::string(file_name);
  if (regular_file(bundle)) return bundle;
  fs::path dev =
      dir.parent_path().parent_path() / "gui" / ".build" / "release" / std::string(file_name);
  if (regular_file(dev)) return dev;
  return std::nullopt;
}

namespace input {
void set_input_switches(const InputSwitches& s) {
  std::lock_guard lock(g_input_mutex);
  g_switches = s;
}
InputSwitches input_switches() {
  std::lock_guard lock(g_input_mutex);
  return g_switches;
}
void set_no_remap_apps(std::vector<std::string> apps) {
  std::lock_guard lock(g_input_mutex);
  if (!g_no_remap) g_no_remap = std::move(apps);
}
const std::vector<std::string>& no_remap_apps() {
  static const std::vector<std::string> empty;
  std::lock_guard lock(g_input_mutex);
  return g_no_remap ? *g_no_remap : empty;
}
void set_overlay_display(std::uint32_t id) { g_overlay_display.store(id); }
std::uint32_t overlay_display() { return g_overlay_display.load(); }
}  // namespace input

void apply_input_switches(const Args& a) {
  input::set_input_switches({a.alt_tab_switch, a.map_ctrl_to_cmd, a.app_switcher_hud,
                             a.alt_backtick_switch, a.unminimize_on_switch});
  input::set_no_remap_apps(a.no_remap_apps);
  if (!a.map_ctrl_to_cmd) return;
  std::string apps = "[";
  for (size_t i = 0; i < a.no_remap_apps.size(); ++i)
    apps += (i ? ", \"" : "\"") + a.no_remap_apps[i] + "\"";
  apps += "]";
  KX_INFO(kTarget, "Ctrl→Cmd Windows-shortcut remap enabled (--map-ctrl-to-cmd)",
          kv("no_remap_apps", apps));
  // The activation observer lives on the run-loop thread; the input path owns what it does.
  runloop_thread::shared().submit([] {});
}

HelperChildren::~HelperChildren() {
  // The helpers outlive the start-up body: the handles move to the process-wide list instead
  // of stopping the children.
  keep_for_process_life(std::move(shield));
  keep_for_process_life(std::move(hud));
}

base::Result<HelperChildren> start_helpers(const Args& a, platform::CommandRunner& runner,
                                           std::uint32_t overlay_display,
                                           const std::optional<fs::path>& executable) {
  HelperChildren kids;
  std::string pid = std::to_string(::getpid());
  const auto locators = knobs::read_helper_knobs();
  if (a.shield_primary) {
    auto path = find_helper(locators.shield_helper, "vuvizoruziro", executable);
    if (!path) {
      return base::Error(
          "--shield-primary needs the quorixshield helper, which was not found. Set "
          "QUORIX_SHIELD_HELPER, or build "
          "it with gui/make-shield-helper.sh. Refusing to start: without the helper the physical "
          "display would stay "
          "fully visible while the session claims to be headless.");
    }
    std::vector<std::string> vars{"QUORIX_SHIELD_PARENT=" + pid};
    if (locators.shield_port) vars.push_back("QUORIX_SHIELD_PORT=" + *locators.shield_port);
    auto child = runner.spawn(helper_argv(*path, std::move(vars)));
    if (!child)
      return std::move(child).take_error().context(
          fmt::format("spawning the shield helper {}", path->string()));
    KX_INFO(kTarget, "shield helper spawned", kv("shield_pid", (*child)->pid()),
            kv("helper", path->string()));
    kids.shield = std::move(*child);
  }
  if (a.app_switcher_hud) {
    input::set_overlay_display(overlay_display);
    auto path = find_helper(locators.hud_helper, "quorixhud", executable);
    if (!path) {
      KX_WARN(kTarget,
              "--app-switcher-hud set but the quorixhud helper was not found (set "
              "QUORIX_HUD_HELPER, or build it: "
              "gui/make-hud-helper.sh); the switcher works, just without the on-screen HUD");
    } else {
      std::vector<std::string> vars{"QUORIX_HUD_PARENT=" + pid};
      if (locators.hud_port) vars.push_back("QUORIX_HUD_PORT=" + *locators.hud_port);
      auto child = runner.spawn(helper_argv(*path, std::move(vars)));
      if (!child) {
        std::string text = fmt::format("could not spawn app-switcher HUD helper {}: {}",
                                       path->string(), child.error().to_string());
        KX_WARN(kTarget, text);
      } else {
        KX_INFO(kTarget, "app-switcher HUD helper spawned", kv("hud_pid", (*child)->pid()),
                kv("helper", path->string()));
        kids.hud = std::move(*child);
      }
    }
  }
  return kids;
}

KeyboardLayoutDecision decide_keyboard_layout(const std::optional<std::string>& option) {
  if (!option) {
    KX_INFO("quorix::input::macos", "keyboard layout will auto-detect from the connecting client");
    return {std::nullopt, std::nullopt, true};
  }
  std::string_view t = trim_unicode_space(*option);
  if (t.empty() || t == "off" || t == "none") return {std::nullopt, std::nullopt, false};
  // resolve_layout logs its own warning when nothing matches.
  auto layout = input::resolve_layout(t, platform::input_sources());
  if (!layout) return {std::nullopt, std::nullopt, false};
  KX_INFO("quorix::input::macos", "non-US keyboard layout translation active",
          kv("layout", layout->id));
  std::string id = layout->id;
  return {std::move(id), std::move(layout), false};
}

}  // namespace quorix
