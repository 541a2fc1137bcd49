// What the input path shares: the platform facilities it calls (event posting, accessibility,
// layouts, displays, commands, clocks, the run-loop and overlay queues), the switches, and the
// process-wide state of app switching and focus tracking. Start-up makes one for the process;
// tests make their own so each starts from a clean state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/base/clock.hpp"
#include "server/platform/accessibility.hpp"
#include "server/platform/command_runner.hpp"
#include "server/platform/displays.hpp"
#include "server/platform/event_poster.hpp"
#include "server/platform/input_sources.hpp"
#include "server/src/helpers.hpp"
#include "server/src/input/switcher_hud.hpp"

namespace quorix::input {

using platform::Pid;

inline constexpr std::string_view kNoBundleId = "<no-bundle-id>";

struct SwitchEntry {
  std::string bundle;
  std::string name;
  Pid pid = 0;
  bool operator==(const SwitchEntry&) const = default;
};

struct SwitchSession {
  std::vector<SwitchEntry> order;
  base::MonoTime stamp;
  std::uint64_t epoch = 0;
  Pid target_pid = 0;
};

struct InputPlatform {
  platform::EventPoster* poster = nullptr;
  platform::Accessibility* ax = nullptr;
  platform::InputSources* sources = nullptr;
  platform::Displays* displays = nullptr;
  platform::CommandRunner* runner = nullptr;
  const base::Clock* clock = nullptr;
  // Queues a job on the run-loop thread without waiting for it.
  std::function<void(std::function<void()>)> run_on_loop;
  // Hands an overlay message to the overlay link.
  std::function<void(switcher_hud::HudMessage)> hud;
};

// The state every connection shares for the life of the process.
struct InputState {
  explicit InputState(base::MonoTime base) : time_base(base) {}
  const base::MonoTime time_base;
  // Milliseconds from the time base to the latest client input; max until the first.
  std::atomic<std::uint64_t> last_input_ms{std::numeric_limits<std::uint64_t>::max()};
  std::atomic<bool> video_resync_requested{false};
  std::atomic<bool> audio_resync_requested{false};
  // Above 0 while the server itself types into the lock screen: the client's keyboard and
  // mouse events are dropped so they cannot mix into the password.
  std::atomic<int> injection_paused{0};

  std::atomic<std::uint64_t> switch_epoch{0};
  std::mutex switch_mutex;  // before mru_mutex, never the reverse
  std::optional<SwitchSession> switch_session;

  std::mutex mru_mutex;
  std::vector<std::string> mru_bundles;
  std::mutex mru_pids_mutex;
  std::map<std::string, Pid> mru_pids;

  std::mutex front_mutex;
  std::optional<std::string> front_bundle;

  std::mutex lie_mutex;  // before last_ax_mutex
  std::optional<Pid> workspace_lie_front;
  std::mutex last_ax_mutex;
  std::optional<Pid> last_ax_activated_pid;

  // The focus poller's memory.
  Pid poller_last_pid = 0;
};

struct InputContext {
  InputPlatform platform;
  InputSwitches switches;
  // The bundle identifiers given with --no-remap-apps.
  std::vector<std::string> no_remap_apps;
  // The display the overlay appears on.
  std::uint32_t hud_display_id = 0;
  // Idle gap after which held modifiers count as stale (0: off).
  std::uint64_t mods_resync_idle_ms = 10000;
  InputState state;

  explicit InputContext(InputPlatform p) : platform(std::move(p)), state(platform.clock->now()) {}

  std::uint64_t ms_since_base() const;
};

// The process's context: the selected platform's poster, the accessibility model, xkb layouts,
// the system's displays and commands, the run-loop thread and the overlay link, with the
// switches start-up wrote.
std::shared_ptr<InputContext> process_context();

// QUORIX_MODS_RESYNC_IDLE_MS: trimmed decimal with an optional "+"; 10000 otherwise.
std::uint64_t mods_resync_idle_from(const std::optional<std::string>& value);

}  // namespace quorix::input
