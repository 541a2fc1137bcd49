// The Spotlight and screenshot hotkeys: Command-Space clicks Spotlight's menu-bar item through
// accessibility (or asks System Events to type the shortcut), Command-Shift-3/4 run
// screencapture into a file on the Desktop, Command-Shift-5 opens the Screenshot application.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "server/src/input/context.hpp"

namespace quorix::input {

inline constexpr std::string_view kSpotlightScript =
    "tell application \"System Events\" to key code 49 using {command down}";

void invoke_spotlight(const std::shared_ptr<InputContext>& ctx);
bool ax_press_spotlight(InputContext& ctx);
// `option` is "-x" (whole screen) or "-i" (interactive selection).
void take_screenshot(InputContext& ctx, std::string_view option);
void open_screenshot_app(InputContext& ctx);

// "Screenshot 2025-03-07 at 09.05.02.png" for that local time; `counter` > 0 appends " (n)"
// before the extension, for a second screenshot within one second.
std::string screenshot_file_name(const std::tm& local, unsigned counter);

}  // namespace quorix::input
