// The keyboard app switcher: Command-Tab steps through the regular applications in
// most-recently-used order, showing the walk in the overlay and activating each step's
// application; the held modifier's release commits. Also the recently-used order, the map
// from bundle to the process last used for it, and the focus poller that keeps the order
// current while the client is active.
#pragma once

#include <optional>
#include <string>

#include "server/src/input/context.hpp"

namespace quorix::input {

// The bundle identifier of a process, also for a process inside an application bundle.
std::optional<std::string> bundle_id_for_pid(InputContext& ctx, Pid pid);

// Moves the bundle to the front of the recently-used order (the no-bundle marker is ignored).
void mru_promote(InputContext& ctx, const std::string& bundle);

// One switcher step forwards or backwards.
void cycle_apps(const std::shared_ptr<InputContext>& ctx, bool reverse);

// The switch commit at the release of the held modifier: ends the epoch, takes the session,
// hides the overlay, promotes and records the target, and activates it for good.
void commit_switch(const std::shared_ptr<InputContext>& ctx);

// One round of the focus poller without its sleeps: promotes the focused application when the
// client was active within 60 s, no switch is open and the focus moved. True when it looked.
bool focus_poll_once(InputContext& ctx);
// Starts the "ax-focus-mru-poller" thread once per process.
void start_focus_poller(const std::shared_ptr<InputContext>& ctx);

}  // namespace quorix::input
