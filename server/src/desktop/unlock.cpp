#include "server/src/desktop/unlock.hpp"

#include <thread>
#include <vector>

#include "common/base/log.hpp"
#include "server/src/desktop/lock.hpp"
#include "server/src/input/context.hpp"

namespace quorix {
namespace {

using base::log::kv;
using platform::KeyEvent;
using platform::KeyEventKind;
using platform::LockState;
constexpr std::string_view kTarget = "quorix";

// UTF-8 → scalars; nothing for malformed text.
std::optional<std::u32string> decode_utf8(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + static_cast<std::size_t>(n) > s.size()) return std::nullopt;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < n; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((cb >> 6) != 2) return std::nullopt;
      c = (c << 6) | (cb & 0x3F);
    }
    out.push_back(c);
    i += static_cast<std::size_t>(n);
  }
  return out;
}

// The one scalar a UTF-16 text holds, or nothing.
std::optional<char32_t> single_scalar(const std::u16string& t) {
  if (t.size() == 1 && (t[0] < 0xD800 || t[0] > 0xDFFF)) return t[0];
  if (t.size() == 2 && t[0] >= 0xD800 && t[0] <= 0xDBFF && t[1] >= 0xDC00 && t[1] <= 0xDFFF)
    return 0x10000 + ((char32_t(t[0]) - 0xD800) << 10) + (char32_t(t[1]) - 0xDC00);
  return std::nullopt;
}

std::uint64_t mask_of(bool shift, bool option) {
  return (shift ? kFlagShift : 0) | (option ? kFlagOption : 0);
}

void press(platform::EventPoster& poster, std::uint16_t keycode, std::uint64_t flags) {
  KeyEvent down{KeyEventKind::Down, keycode, flags, {}, platform::EventSource::CombinedSession};
  KeyEvent up = down;
  up.kind = KeyEventKind::Up;
  (void)poster.post_key(down);
  (void)poster.post_key(up);
}

void reset_budget() {
  UNLOCK_SUBMISSIONS.store(0, std::memory_order_release);
  UNLOCK_GAVE_UP.store(false, std::memory_order_release);
}

// Spends one submission unless the budget is gone.
bool take_submission() {
  std::uint32_t cur = UNLOCK_SUBMISSIONS.load(std::memory_order_acquire);
  do {
    if (cur >= MAX_UNLOCK_SUBMISSIONS) return false;
  } while (!UNLOCK_SUBMISSIONS.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel));
  return true;
}

struct PauseInput {
  std::atomic<int>* flag;
  explicit PauseInput(std::atomic<int>* f) : flag(f) {
    if (flag) flag->fetch_add(1, std::memory_order_acq_rel);
  }
  ~PauseInput() {
    if (flag) flag->fetch_sub(1, std::memory_order_acq_rel);
  }
};

// Right before a keystroke goes out: the lock screen must still be in front. Nothing when it
// is, else the outcome that ends the attempt.
std::optional<UnlockOutcome> still_locked(const UnlockPlatform& p, std::string_view before) {
  switch (p.lock->probe()) {
    case LockState::Locked:
      return std::nullopt;
    case LockState::Unlocked:
      reset_budget();
      KX_INFO(kTarget, "auto-unlock: the screen unlocked during the attempt — stopping",
              kv("before", before));
      return UnlockOutcome::NotLocked;
    case LockState::Unknown:
      break;
  }
  KX_WARN(kTarget,
          "auto-unlock: could not confirm the lock screen is still in front — stopping the attempt",
          kv("before", before));
  return UnlockOutcome::Skipped;
}

}  // namespace

UnlockPlatform process_unlock_platform() {
  auto ctx = input::process_context();
  UnlockPlatform p;
  p.lock = &platform::session_lock();
  p.poster = ctx->platform.poster;
  p.sources = ctx->platform.sources;
  p.runner = &platform::system_command_runner();
  p.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  // The context lives for the process (process_context keeps it), so the flag does too.
  p.input_paused = &ctx->state.injection_paused;
  return p;
}

std::map<char32_t, Keystroke> build_keystroke_map(const platform::LayoutData& layout,
                                                  std::uint32_t keyboard_type) {
  std::map<char32_t, Keystroke> map;
  static constexpr std::pair<bool, bool> kPairs[] = {
      {false, false}, {true, false}, {false, true}, {true, true}};
  for (auto [shift, option] : kPairs) {
    for (std::uint16_t k = 0; k <= 50; ++k) {
      if (k == 36 || k == 48) continue;
      std::uint32_t mods =
          (shift ? platform::kTranslateShift : 0) | (option ? platform::kTranslateOption : 0);
      std::uint32_t dead = 0;
      auto text = layout.translate(k, mods, keyboard_type, dead);
      if (!text || dead != 0) continue;
      if (auto c = single_scalar(*text)) map.emplace(*c, Keystroke{k, shift, option});
    }
  }
  return map;
}

void post_modifier_flags(platform::EventPoster& poster, std::uint64_t flags) {
  for (auto source : {platform::EventSource::CombinedSession, platform::EventSource::HidSystem}) {
    KeyEvent e{KeyEventKind::FlagsChanged, kKeyLeftShift, flags, {}, source};
    (void)poster.post_key(e);
  }
}

UnlockOutcome try_auto_unlock(const UnlockPlatform& p, std::string_view password) {
  switch (p.lock->probe()) {
    case LockState::Unlocked:
      reset_budget();
      return UnlockOutcome::NotLocked;
    case LockState::Unknown:
      KX_WARN(kTarget,
              "auto-unlock: could not determine whether the screen is locked — skipping this "
              "attempt");
      return UnlockOutcome::Skipped;
    case LockState::Locked:
      break;
  }
  if (UNLOCK_SUBMISSIONS.load(std::memory_order_acquire) >= MAX_UNLOCK_SUBMISSIONS)
    return UnlockOutcome::BudgetExhausted;
  if (p.lock->hid_flags() & kFlagCapsLock) {
    KX_WARN(kTarget,
            "auto-unlock: Caps Lock is on — skipping the attempt rather than risking an "
            "inverted-case password");
    return UnlockOutcome::Skipped;
  }
  std::shared_ptr<const platform::LayoutData> layout;
  if (auto id = p.lock->current_layout_id()) layout = p.sources->source_by_id(*id);
  if (!layout) {
    KX_WARN(kTarget, "auto-unlock: could not read the Mac's active keyboard layout — skipping");
    return UnlockOutcome::Skipped;
  }
  const auto map = build_keystroke_map(*layout, p.sources->keyboard_type());
  auto chars = decode_utf8(password);
  std::vector<Keystroke> keys;
  bool complete = chars.has_value() && !map.empty();
  if (complete) {
    for (char32_t c : *chars) {
      auto it = map.find(c);
      if (it == map.end()) {
        complete = false;
        break;
      }
      keys.push_back(it->second);
    }
  }
  if (!complete) {
    KX_WARN(kTarget,
            "auto-unlock: a password character has no keystroke on the Mac's active keyboard "
            "layout — skipping the attempt rather than submitting an incomplete password");
    return UnlockOutcome::Skipped;
  }
  // From here on the server types: the client's own keys and clicks wait.
  PauseInput pause(p.input_paused);
  if (auto stop = still_locked(p, "clearing the field")) return *stop;
  post_modifier_flags(*p.poster, kFlagShift);
  post_modifier_flags(*p.poster, 0);
  p.sleep(std::chrono::milliseconds(250));
  const std::size_t deletes = std::min<std::size_t>(chars->size(), 60) + 4;
  for (std::size_t i = 0; i < deletes; ++i) {
    press(*p.poster, kKeyDelete, 0);
    p.sleep(std::chrono::milliseconds(8));
  }
  p.sleep(std::chrono::milliseconds(150));
  if (auto stop = still_locked(p, "typing")) return *stop;
  bool shift = false, option = false;
  for (const auto& k : keys) {
    const std::uint64_t mask = mask_of(k.shift, k.option);
    if (k.shift != shift || k.option != option) {
      post_modifier_flags(*p.poster, mask);
      p.sleep(std::chrono::milliseconds(15));
      shift = k.shift;
      option = k.option;
    }
    press(*p.poster, k.keycode, mask);
    p.sleep(std::chrono::milliseconds(25));
  }
  if (shift || option) post_modifier_flags(*p.poster, 0);
  p.sleep(std::chrono::milliseconds(150));
  for (;;) {
    if (auto stop = still_locked(p, "return")) return *stop;
    if (!take_submission()) {
      KX_DEBUG(kTarget,
               "auto-unlock: submission budget exhausted — stopping without a further "
               "Return");
      return UnlockOutcome::BudgetExhausted;
    }
    press(*p.poster, kKeyReturn, 0);
    for (int i = 0; i < 30; ++i) {
      p.sleep(std::chrono::milliseconds(100));
      if (p.lock->probe() == LockState::Unlocked) {
        reset_budget();
        return UnlockOutcome::Unlocked;
      }
    }
    KX_DEBUG(kTarget, "auto-unlock: Return not acknowledged yet — retrying");
  }
}

void notify_auto_unlock_failure(platform::CommandRunner& runner) {
  (void)runner.run({"afplay", "/System/Library/Sounds/Basso.aiff"});
  (void)runner.run({"osascript", "-e",
                    "display notification \"auto-unlock stopped after repeated failures — the "
                    "screen may need to be unlocked manually\" with title \"quorix\" sound name "
                    "\"Basso\""});
}

void auto_unlock_worker(const UnlockPlatform& p, std::shared_ptr<const LockedSecret> password,
                        std::string label) {
  const auto outcome = try_auto_unlock(p, password ? password->view() : std::string_view());
  switch (outcome) {
    case UnlockOutcome::NotLocked:
    case UnlockOutcome::Skipped:
      return;
    case UnlockOutcome::Unlocked:
      KX_INFO(kTarget, "auto-unlock: succeeded", kv("label", label));
      return;
    case UnlockOutcome::BudgetExhausted:
      break;
  }
  if (!UNLOCK_GAVE_UP.exchange(true, std::memory_order_acq_rel)) {
    KX_ERROR(kTarget,
             "auto-unlock: exhausted its submission budget for this lock without unlocking the "
             "screen — giving up until it's unlocked another way (or quorix restarts), to avoid "
             "tripping macOS's password-retry lockout",
             kv("label", label), kv("max", MAX_UNLOCK_SUBMISSIONS));
    notify_auto_unlock_failure(*p.runner);
  } else {
    KX_WARN(kTarget, "auto-unlock: still locked and out of submission budget for this lock",
            kv("label", label));
  }
}

}  // namespace quorix
