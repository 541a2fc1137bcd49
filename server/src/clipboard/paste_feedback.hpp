// What the user notices when an eager paste has arrived: the completion sound, played in the
// background, and the paste into Finder when Finder is the frontmost application. Both are best
// effort: a program that is missing or fails is logged at debug level and skipped.
#pragma once

#include <string_view>

#include "server/platform/command_runner.hpp"

namespace quorix::clipboard {

inline constexpr std::string_view kPasteSound = "/System/Library/Sounds/Glass.aiff";
// The script handed to osascript: types Command-V when Finder is frontmost.
inline constexpr std::string_view kAutoPasteScript =
    "\n"
    "        tell application \"System Events\"\n"
    "            set frontApp to name of first application process whose frontmost is true\n"
    "            if frontApp is \"Finder\" then\n"
    "                keystroke \"v\" using command down\n"
    "            end if\n"
    "        end tell\n"
    "    ";

// Starts afplay with the sound without waiting for it, then runs osascript with the script and
// waits for it (bounded, so a hung script cannot hold the next paste back for ever).
void finish_eager_paste(platform::CommandRunner& runner);

}  // namespace quorix::clipboard
