// Auto-unlock on the event recorder with the real layouts (US and German): the keystroke
// sequence of the whole attempt, Caps Lock, dead keys, the empty password, the two-Return
// budget, the lock re-checks before typing and before Return, and the paused client input.
#include "server/src/desktop/unlock.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/src/desktop/lock.hpp"
#include "tests/credentials/log_capture.hpp"
#include "tests/desktop/fakes.hpp"

namespace {

using quorix::UnlockOutcome;
using quorix::platform::EventSource;
using quorix::platform::KeyEvent;
using quorix::platform::KeyEventKind;
using quorix::platform::LockState;

// Events as short texts: "flags 20000 S" (session source) / "H" (hardware source), "down 0 0",
// "up 0 0" (keycode, flags in hex).
std::vector<std::string> texts(const std::vector<quorix::platform::PostedEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) {
    const auto& k = std::get<KeyEvent>(e);
    if (k.kind == KeyEventKind::FlagsChanged)
      out.push_back(
          fmt::format("flags {:x} {}", k.flags, k.source == EventSource::HidSystem ? "H" : "S"));
    else
      out.push_back(fmt::format("{} {} {:x}", k.kind == KeyEventKind::Down ? "down" : "up",
                                k.keycode, k.flags));
  }
  return out;
}

struct Expect {
  std::vector<std::string> ev;
  Expect& flags(std::uint64_t f) {
    ev.push_back(fmt::format("flags {:x} S", f));
    ev.push_back(fmt::format("flags {:x} H", f));
    return *this;
  }
  Expect& key(std::uint16_t k, std::uint64_t f = 0) {
    ev.push_back(fmt::format("down {} {:x}", k, f));
    ev.push_back(fmt::format("up {} {:x}", k, f));
    return *this;
  }
  Expect& deletes(int n) {
    for (int i = 0; i < n; ++i) key(51);
    return *this;
  }
  // The nudge and the cleared field for a password of n characters.
  static Expect start(int n) {
    Expect e;
    e.flags(0x20000).flags(0).deletes(std::min(n, 60) + 4);
    return e;
  }
};

struct Rig {
  quorix::platform::SimSessionLock lock;
  quorix::platform::SimEventPoster poster;
  kx_test::RecordingRunner runner;
  std::atomic<int> paused{0};
  quorix::UnlockPlatform platform(const char* layout = "com.apple.keylayout.US") {
    lock.set_layout(std::string(layout));
    quorix::UnlockPlatform p;
    p.lock = &lock;
    p.poster = &poster;
    p.sources = &quorix::platform::input_sources();
    p.runner = &runner;
    p.sleep = [](std::chrono::milliseconds) {};
    p.input_paused = &paused;
    return p;
  }
  // Locked until a Return has been posted `after_returns` times.
  void unlock_after_returns(int n) {
    lock.set_state(LockState::Locked);
    lock.on_probe([this, n](int) {
      int returns = 0;
      for (const auto& t : texts(recorded_so_far())) returns += t == "down 36 0";
      if (returns >= n) lock.set_state(LockState::Unlocked);
    });
  }
  std::vector<quorix::platform::PostedEvent> recorded_so_far() {
    auto evs = poster.take();
    for (const auto& e : evs) kept.push_back(e);
    return kept;
  }
  std::vector<std::string> all() {
    recorded_so_far();
    return texts(kept);
  }
  std::vector<quorix::platform::PostedEvent> kept;
};

void reset_budget() {
  quorix::UNLOCK_SUBMISSIONS = 0;
  quorix::UNLOCK_GAVE_UP = false;
}

TEST(AutoUnlock, UsPasswordKeystrokeSequence) {
  reset_budget();
  kx_test::CapturingSink sink;
  Rig rig;
  rig.unlock_after_returns(1);
  EXPECT_EQ(quorix::try_auto_unlock(rig.platform(), "aB1!z"), UnlockOutcome::Unlocked);
  // a: keycode 0; B: Shift + 11; 1: 18; !: Shift + 18; z: 6.
  auto want = Expect::start(5);
  want.key(0).flags(0x20000).key(11, 0x20000).flags(0).key(18).flags(0x20000).key(18, 0x20000);
  want.flags(0).key(6).key(36);
  EXPECT_EQ(rig.all(), want.ev);
  EXPECT_EQ(quorix::UNLOCK_SUBMISSIONS.load(), 0u);
  for (const auto& l : sink.lines()) EXPECT_EQ(l.find("aB1!z"), std::string::npos) << l;
}

TEST(AutoUnlock, GermanLayoutUsesItsOwnKeys) {
  reset_budget();
  Rig rig;
  rig.unlock_after_returns(1);
  EXPECT_EQ(quorix::try_auto_unlock(rig.platform("com.apple.keylayout.German"), "zyä@Z"),
            UnlockOutcome::Unlocked);
  // German: z on the US Y key (16), y on the US Z key (6), ä on the US ' key (39), @ with
  // Option on Q (12), Z with Shift on 16; Option is released when Shift comes.
  auto want = Expect::start(5);
  want.key(16).key(6).key(39).flags(0x80000).key(12, 0x80000).flags(0x20000).key(16, 0x20000);
  want.flags(0).key(36);
  EXPECT_EQ(rig.all(), want.ev);
}

TEST(AutoUnlock, SkipsWithoutTypingAndKeepsTheBudget) {
  struct Case {
    const char* name;
    const char* layout;
    const char* password;
    std::uint64_t hid_flags;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"caps lock", "com.apple.keylayout.US", "abc", 0x10000,
       "auto-unlock: Caps Lock is on — skipping the attempt"},
      {"dead key on German", "com.apple.keylayout.German", "é", 0,
       "a password character has no keystroke on the Mac's active keyboard layout"},
      {"absent on US", "com.apple.keylayout.US", "aä", 0,
       "a password character has no keystroke on the Mac's active keyboard layout"},
      {"no layout", "com.apple.keylayout.NoSuchLayout", "abc", 0,
       "auto-unlock: could not read the Mac's active keyboard layout — skipping"},
  };
  for (const auto& c : cases) {
    quorix::UNLOCK_SUBMISSIONS = 1;
    kx_test::CapturingSink sink;
    Rig rig;
    rig.lock.set_state(LockState::Locked);
    rig.lock.set_hid_flags(c.hid_flags);
    EXPECT_EQ(quorix::try_auto_unlock(rig.platform(c.layout), c.password), UnlockOutcome::Skipped)
        << c.name;
    EXPECT_TRUE(rig.all().empty()) << c.name;
    EXPECT_EQ(quorix::UNLOCK_SUBMISSIONS.load(), 1u) << c.name;
    EXPECT_TRUE(sink.contains(c.warning)) << c.name;
  }
}

TEST(AutoUnlock, EmptyPasswordNudgesClearsFourAndReturns) {
  reset_budget();
  Rig rig;
  rig.unlock_after_returns(1);
  EXPECT_EQ(quorix::try_auto_unlock(rig.platform(), ""), UnlockOutcome::Unlocked);
  auto want = Expect::start(0);
  want.key(36);
  EXPECT_EQ(rig.all(), want.ev);
}

TEST(AutoUnlock, SeventyCharactersGetSixtyFourDeletes) {
  reset_budget();
  Rig rig;
  rig.unlock_after_returns(1);
  const std::string pw(70, 'k');
  EXPECT_EQ(quorix::try_auto_unlock(rig.platform(), pw), UnlockOutcome::Unlocked);
  auto ev = rig.all();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "down 51 0"), 64);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "down 40 0"), 70);
}

TEST(AutoUnlock, WrongPasswordTwoReturnsThenGivesUpOncePerLock) {
  reset_budget();
  kx_test::CapturingSink sink;
  Rig rig;
  rig.lock.set_state(LockState::Locked);
  auto p = rig.platform();
  quorix::auto_unlock_worker(p, quorix::LockedSecret::copy_of("ab"), "detach");
  auto ev = rig.all();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "down 36 0"), 2);
  EXPECT_EQ(sink.count("auto-unlock: Return not acknowledged yet — retrying"), 2u);
  EXPECT_TRUE(sink.contains(
      "auto-unlock: submission budget exhausted — stopping without a further Return"));
  EXPECT_TRUE(
      sink.contains("ERROR quorix auto-unlock: exhausted its submission budget for this lock"));
  EXPECT_TRUE(sink.contains("max=2"));
  EXPECT_EQ(
      rig.runner.calls(),
      (std::vector<std::vector<std::string>>{
          {"afplay", "/System/Library/Sounds/Basso.aiff"},
          {"osascript", "-e",
           "display notification \"auto-unlock stopped after repeated failures — the screen "
           "may need to be unlocked manually\" with title \"quorix\" sound name \"Basso\""}}));
  // The next connection during the same lock: only the warning, nothing typed.
  quorix::auto_unlock_worker(p, quorix::LockedSecret::copy_of("ab"), "detach");
  EXPECT_TRUE(rig.all().size() == ev.size());
  EXPECT_TRUE(
      sink.contains("auto-unlock: still locked and out of submission budget for this lock"));
  EXPECT_EQ(rig.runner.calls().size(), 2u);
  // Unlocked by hand: the next attempt finds it unlocked and refills the budget.
  rig.lock.set_state(LockState::Unlocked);
  EXPECT_EQ(quorix::try_auto_unlock(p, "ab"), UnlockOutcome::NotLocked);
  EXPECT_EQ(quorix::UNLOCK_SUBMISSIONS.load(), 0u);
  EXPECT_FALSE(quorix::UNLOCK_GAVE_UP.load());
}

TEST(AutoUnlock, StopsWhenTheScreenUnlocksBeforeTypingOrBeforeReturn) {
  // Probe 1: the first check; 2: before clearing; 3: before typing; 4: before Return.
  struct Case {
    int unlock_at_probe;
    std::vector<std::string> want;
  };
  const auto clear = Expect::start(2).ev;
  auto typed = Expect::start(2);
  typed.key(0).key(1);
  const std::vector<Case> cases = {{2, {}}, {3, clear}, {4, typed.ev}};
  for (const auto& c : cases) {
    reset_budget();
    Rig rig;
    rig.lock.set_state(LockState::Locked);
    rig.lock.on_probe([&rig, &c](int n) {
      if (n == c.unlock_at_probe) rig.lock.set_state(LockState::Unlocked);
    });
    EXPECT_EQ(quorix::try_auto_unlock(rig.platform(), "as"), UnlockOutcome::NotLocked)
        << c.unlock_at_probe;
    EXPECT_EQ(rig.all(), c.want) << c.unlock_at_probe;
    EXPECT_EQ(quorix::UNLOCK_SUBMISSIONS.load(), 0u);
  }
}

TEST(AutoUnlock, ClientInputIsPausedWhileTyping) {
  reset_budget();
  Rig rig;
  rig.lock.set_state(LockState::Locked);
  std::vector<int> seen;
  rig.lock.on_probe([&](int n) {
    seen.push_back(rig.paused.load());
    if (n == 4) rig.lock.set_state(LockState::Unlocked);
  });
  auto p = rig.platform();
  EXPECT_EQ(quorix::try_auto_unlock(p, "a"), UnlockOutcome::NotLocked);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 1, 1}));
  EXPECT_EQ(rig.paused.load(), 0);
}

TEST(AutoUnlock, NotLockedOrUnknown) {
  quorix::UNLOCK_SUBMISSIONS = 2;
  kx_test::CapturingSink sink;
  Rig rig;
  rig.lock.set_state(LockState::Unlocked);
  EXPECT_EQ(quorix::try_auto_unlock(rig.platform(), "a"), UnlockOutcome::NotLocked);
  EXPECT_EQ(quorix::UNLOCK_SUBMISSIONS.load(), 0u);
  rig.lock.set_state(LockState::Unknown);
  EXPECT_EQ(quorix::try_auto_unlock(rig.platform(), "a"), UnlockOutcome::Skipped);
  EXPECT_TRUE(sink.contains("could not determine whether the screen is locked"));
  EXPECT_TRUE(rig.all().empty());
}

TEST(LockedSecretBuffer, HoldsTheTextInLockedMemory) {
  auto s = quorix::LockedSecret::copy_of("kx-Secret-9271");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->view(), "kx-Secret-9271");
  auto empty = quorix::LockedSecret::copy_of("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->view(), "");
}

}  // namespace
