// Control-to-Command remapping support: whether the frontmost application is excluded (the
// built-in terminals and the --no-remap-apps list), and how the server follows the frontmost
// application (activation notifications and the element under the pointer at each click).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/src/input/context.hpp"

namespace quorix::input {

// The terminal applications whose Control keys stay Control.
const std::vector<std::string>& builtin_no_remap_apps();

// B equals E, or begins with E and a full stop; byte-wise, case-sensitive.
bool bundle_matches(std::string_view bundle, std::string_view entry);

// True when the frontmost application (the recorded front bundle, else the accessibility
// focus, else the head of the recently-used order) is excluded.
bool remap_excluded(InputContext& ctx);

// An application was activated (its bundle identifier, when it has one).
void on_app_activated(InputContext& ctx, const std::optional<std::string>& bundle);

// A button press at (x, y): the application under the pointer becomes the front bundle.
void click_focus(InputContext& ctx, double x, double y);

}  // namespace quorix::input
