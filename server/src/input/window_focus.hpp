// Window focus through accessibility: bringing an application to the front and raising one of
// its windows, cycling the front application's windows, gathering stray windows onto a
// display, and the rule that prefers the server's own record of the last activated process
// while the workspace still reports a stale front application.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/src/input/context.hpp"

namespace quorix::input {

// The front process to act on; clears both records when the workspace's report is not stale.
Pid effective_front_pid(InputContext& ctx, Pid workspace_front_pid,
                        const std::function<bool(Pid)>& alive);

// Raises one window and makes it main; a minimised window only when `allowed`.
void ax_raise_main(InputContext& ctx, platform::WindowRef window, bool allowed, bool& unminimised);

// Brings the application to the front and raises a window; the error code of the frontmost
// call (kAxIllegalArgument without an application element). `commit` is the final activation
// of a switch: it allows un-minimising, re-activates 420 ms later after an un-minimise, and
// reopens a windowless application through "open -b".
std::int32_t ax_make_frontmost(const std::shared_ptr<InputContext>& ctx, Pid pid, bool unminimize,
                               bool commit);

// Raises the next (or previous) window of the front application.
void ax_cycle_windows_of_front(InputContext& ctx, bool reverse);

// Moves every regular application's window that is less than half visible on the display to
// 40 points inside its top-left corner; the number moved.
std::size_t ax_app_windows(InputContext& ctx, platform::DisplayId display_id);

// Starts a program in the background and reaps it when it ends, without waiting here.
base::Status spawn_detached(platform::CommandRunner& runner, const std::vector<std::string>& argv);

}  // namespace quorix::input
