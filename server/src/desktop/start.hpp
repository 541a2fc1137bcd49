// Start-up's part of the headless modes: the watcher of the first given mode on a thread of
// its own, with the follow-ups the options ask for, and the re-mode hook of the mode.
#pragma once

#include <functional>
#include <memory>

#include "server/src/args.hpp"
#include "server/src/assembly.hpp"
#include "server/src/capture/mac_display.hpp"
#include "server/src/credentials.hpp"
#include "server/src/shutdown.hpp"

namespace quorix {

struct HeadlessStart {
  // What the display source calls after a re-mode (empty without a mode that needs it).
  std::function<void()> after_remode;
};

// Starts the watcher for --detach-primary, else --capture-primary, else --shield-primary.
HeadlessStart start_headless_watcher(const Args& args, const Credentials& creds,
                                     const GuardSlots& slots, capture::SessionTracker tracker,
                                     std::uint32_t vd, std::uint32_t home,
                                     std::shared_ptr<ConnectionActivity> activity,
                                     const ShutdownHooks& hooks, bool stdout_is_terminal);

}  // namespace quorix
