// Typing the account password into the lock screen when a client connects while the session
// is locked: keystrokes of the Mac's active layout, at most two Return presses per lock, and
// nothing typed unless the lock probe still reports the lock screen right before.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/platform/command_runner.hpp"
#include "server/platform/event_poster.hpp"
#include "server/platform/input_sources.hpp"
#include "server/platform/session_lock.hpp"
#include "server/src/desktop/secret.hpp"

namespace quorix {

enum class UnlockOutcome : std::uint8_t { NotLocked, Unlocked, Skipped, BudgetExhausted };

struct Keystroke {
  std::uint16_t keycode = 0;
  bool shift = false;
  bool option = false;
  bool operator==(const Keystroke&) const = default;
};

inline constexpr std::uint64_t kFlagShift = 0x20000;
inline constexpr std::uint64_t kFlagOption = 0x80000;
inline constexpr std::uint64_t kFlagCapsLock = 0x10000;
inline constexpr std::uint16_t kKeyDelete = 51;
inline constexpr std::uint16_t kKeyReturn = 36;
inline constexpr std::uint16_t kKeyLeftShift = 56;

struct UnlockPlatform {
  platform::SessionLock* lock = nullptr;
  platform::EventPoster* poster = nullptr;
  platform::InputSources* sources = nullptr;
  platform::CommandRunner* runner = nullptr;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Raised while the attempt types; the client's own input is dropped meanwhile.
  std::atomic<int>* input_paused = nullptr;
};
UnlockPlatform process_unlock_platform();

// Character → keystroke of a layout: modifier pairs (none, shift, option, both), keycodes 0 to
// 50 without Return and Tab, first entry wins; dead keys and multi-character keys are left out.
std::map<char32_t, Keystroke> build_keystroke_map(const platform::LayoutData& layout,
                                                  std::uint32_t keyboard_type);

// Posts a flags-changed event (left Shift, `flags`) from the session source, then from the
// hardware source.
void post_modifier_flags(platform::EventPoster& poster, std::uint64_t flags);

UnlockOutcome try_auto_unlock(const UnlockPlatform& p, std::string_view password);
// The thread body: one attempt, its report, and on a spent budget the sound and notification.
void auto_unlock_worker(const UnlockPlatform& p, std::shared_ptr<const LockedSecret> password,
                        std::string label);
void notify_auto_unlock_failure(platform::CommandRunner& runner);

}  // namespace quorix
