// Helper processes and sleep prevention: caffeinate for the server's lifetime, the shield
// helper (--shield-primary) and the app-switcher overlay (--app-switcher-hud), the input
// switches and no-remap list the input path reads, and the keyboard-layout decision.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.hpp"
#include "server/platform/command_runner.hpp"
#include "server/src/args.hpp"
#include "server/src/input/keyboard_layout.hpp"

namespace quorix {

// Starts "caffeinate -dimsu -w <pid>" and logs the outcome; never fails. The child is kept for
// the life of the process (it ends by itself when the server does).
void spawn_caffeinate(platform::CommandRunner& runner);

// The path of the running executable, or nothing.
std::optional<std::filesystem::path> current_executable();

// First match: the locator (the helper's knob, knobs::read_helper_knobs) naming a regular file,
// "../Resources/<name>" beside the executable, "gui/.build/release/<name>" two directories above
// the executable's.
std::optional<std::filesystem::path> find_helper(
    const std::optional<std::string>& locator, std::string_view file_name,
    const std::optional<std::filesystem::path>& executable);

namespace input {
// Written once by start-up before any connection exists.
struct InputSwitches {
  bool alt_tab_switch = false;
  bool map_ctrl_to_cmd = false;
  bool app_switcher_hud = false;
  bool alt_backtick_switch = false;
  bool unminimize_on_switch = false;
};
void set_input_switches(const InputSwitches& s);
InputSwitches input_switches();
// Set once: a second call leaves the first list.
void set_no_remap_apps(std::vector<std::string> apps);
const std::vector<std::string>& no_remap_apps();
// The display the app-switcher overlay appears on.
void set_overlay_display(std::uint32_t id);
std::uint32_t overlay_display();
}  // namespace input

// Writes the switches and the no-remap list; with --map-ctrl-to-cmd logs the remap line and
// queues the activation-observer registration on the run-loop thread.
void apply_input_switches(const Args& args);

// The helper children kept by the start-up body; the server never waits for or kills them.
struct HelperChildren {
  std::unique_ptr<platform::Child> shield;
  std::unique_ptr<platform::Child> hud;
  ~HelperChildren();
  HelperChildren() = default;
  HelperChildren(HelperChildren&&) = default;
  HelperChildren& operator=(HelperChildren&&) = default;
};

// The shield helper (its absence is fatal) and the overlay helper (its absence warns).
// `overlay_display` is the virtual display's id, or the main display's.
base::Result<HelperChildren> start_helpers(const Args& args, platform::CommandRunner& runner,
                                           std::uint32_t overlay_display,
                                           const std::optional<std::filesystem::path>& executable);

// The keyboard layout handed to the input handler.
struct KeyboardLayoutDecision {
  std::optional<std::string> layout;  // the resolved layout's id
  std::optional<input::KeyboardLayout> resolved;
  bool follow_client = true;
};
KeyboardLayoutDecision decide_keyboard_layout(const std::optional<std::string>& option);

}  // namespace quorix
