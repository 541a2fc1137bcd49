#include "server/platform/session_lock.hpp"

#include <fstream>
#include <memory>
#include <sstream>

#include "common/base/env.hpp"

namespace quorix::platform {

LockState SimSessionLock::probe() {
  std::function<void(int)> hook;
  int n = 0;
  {
    std::lock_guard lock(mu_);
    n = ++probes_;
    hook = hook_;
  }
  if (hook) hook(n);
  std::lock_guard lock(mu_);
  if (!file_) return state_;
  std::ifstream in(*file_);
  if (!in) return LockState::Unknown;
  std::string word;
  in >> word;
  if (word == "locked") return LockState::Locked;
  if (word == "unlocked") return LockState::Unlocked;
  return LockState::Unknown;
}

bool SimSessionLock::screen_saver_present() {
  std::lock_guard lock(mu_);
  return saver_;
}

std::uint64_t SimSessionLock::hid_flags() {
  std::lock_guard lock(mu_);
  return flags_;
}

std::optional<std::string> SimSessionLock::current_layout_id() {
  std::lock_guard lock(mu_);
  return layout_;
}

void SimSessionLock::set_state(LockState s) {
  std::lock_guard lock(mu_);
  state_ = s;
  if (file_) {
    std::ofstream out(*file_, std::ios::trunc);
    out << (s == LockState::Locked ? "locked\n" : s == LockState::Unlocked ? "unlocked\n" : "?\n");
  }
}

void SimSessionLock::set_screen_saver(bool present) {
  std::lock_guard lock(mu_);
  saver_ = present;
}
void SimSessionLock::set_hid_flags(std::uint64_t flags) {
  std::lock_guard lock(mu_);
  flags_ = flags;
}
void SimSessionLock::set_layout(std::optional<std::string> id) {
  std::lock_guard lock(mu_);
  layout_ = std::move(id);
}
void SimSessionLock::on_probe(std::function<void(int)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}
int SimSessionLock::probes() const {
  std::lock_guard lock(mu_);
  return probes_;
}

SessionLock& session_lock() {
  static std::unique_ptr<SimSessionLock> lock = [] {
    auto file = base::env::get("QUORIX_SIM_LOCK_FILE");
    auto l = file && !file->empty() ? std::make_unique<SimSessionLock>(std::filesystem::path(*file))
                                    : std::make_unique<SimSessionLock>();
    l->set_layout(base::env::get("QUORIX_SIM_KEYBOARD_LAYOUT").value_or("com.apple.keylayout.US"));
    return l;
  }();
  return *lock;
}

}  // namespace quorix::platform
