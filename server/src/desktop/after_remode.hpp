// The follow-up of a live re-mode of the virtual display: the display configuration keeps
// settling for a moment, so the engaged headless mode is re-asserted three times over about two
// seconds and windows left outside the resized display are gathered back twice.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "server/platform/displays.hpp"

namespace quorix {

struct RemodeFollowUp {
  std::function<void(std::chrono::milliseconds)> sleep;
  // Moves stranded windows onto the display; how many it moved. May be empty.
  std::function<std::size_t(platform::DisplayId)> gather;
  // One re-assertion pass of the engaged headless mode. May be empty (detach mode).
  std::function<void()> reassert;
};

// The thread body: 700 ms, gather and re-assert; 1 s, gather and re-assert; 400 ms, re-assert;
// then one INFO line when either sweep moved a window.
void reassert_after_remode(const RemodeFollowUp& f, platform::DisplayId display);

// Starts reassert_after_remode on a detached thread; false when no thread could be started.
bool start_reassert_after_remode(RemodeFollowUp f, platform::DisplayId display);

}  // namespace quorix
