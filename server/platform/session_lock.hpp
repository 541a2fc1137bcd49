// SessionLock: the login session's lock state as the window server reports it, whether the
// screen saver that locks it is installed, the keyboard's hardware modifier state and the
// active keyboard layout — what locking on disconnect and typing into the lock screen ask of
// the system. `sim` is a model the tests drive, optionally backed by a state file that the
// recording fakes of the lock commands write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace quorix::platform {

enum class LockState : std::uint8_t { Locked, Unlocked, Unknown };

class SessionLock {
 public:
  virtual ~SessionLock() = default;
  virtual LockState probe() = 0;
  virtual bool screen_saver_present() = 0;
  // The hardware (HID) event source's current modifier flags (Caps Lock is 0x10000).
  virtual std::uint64_t hid_flags() = 0;
  // The active keyboard layout's input-source id; nothing when it cannot be read.
  virtual std::optional<std::string> current_layout_id() = 0;
};

// The model. With a state file, probe() reads it: "locked" or "unlocked" (white space
// trimmed), anything else or a missing file is unknown; set_state() writes it.
class SimSessionLock final : public SessionLock {
 public:
  SimSessionLock() = default;
  explicit SimSessionLock(std::filesystem::path state_file) : file_(std::move(state_file)) {}

  LockState probe() override;
  bool screen_saver_present() override;
  std::uint64_t hid_flags() override;
  std::optional<std::string> current_layout_id() override;

  void set_state(LockState s);
  void set_screen_saver(bool present);
  void set_hid_flags(std::uint64_t flags);
  void set_layout(std::optional<std::string> id);
  // Called on every probe (before the state is read), with the number of probes so far.
  void on_probe(std::function<void(int)> hook);
  int probes() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::filesystem::path> file_;
  LockState state_ = LockState::Unlocked;
  bool saver_ = true;
  std::uint64_t flags_ = 0;
  std::optional<std::string> layout_ = "com.apple.keylayout.US";
  std::function<void(int)> hook_;
  int probes_ = 0;
};

// The process's lock: the sim model, backed by QUORIX_SIM_LOCK_FILE when it is set. The active
// layout is QUORIX_SIM_KEYBOARD_LAYOUT (default com.apple.keylayout.US).
SessionLock& session_lock();

}  // namespace quorix::platform
