// The keyboard path on the recording platform: positional keys and modifiers, Caps Lock and
// its synchronisation, the hotkey table, the stale-modifier rule, Control-to-Command, and the
// client's layout; and that no key identity reaches the log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include "common/base/env.hpp"
#include "server/src/input/app_switcher.hpp"
#include "server/src/input/input_handler.hpp"
#include "server/src/input/mac_hotkeys.hpp"
#include "server/src/input/remap.hpp"
#include "tests/input/support.hpp"

namespace quorix::input {
namespace {

using platform::KeyEvent;
using platform::KeyEventKind;
using Kind = KeyEventKind;

constexpr std::uint8_t kLCtrl = 0x1D, kLShift = 0x2A, kLAlt = 0x38, kCaps = 0x3A, kWin = 0x5B;

KeyEvent key(Kind kind, std::uint16_t vk, std::uint64_t flags,
             platform::EventSource source = platform::EventSource::CombinedSession) {
  return KeyEvent{kind, vk, flags, {}, source};
}
KeyEvent text(std::u16string t) { return KeyEvent{Kind::Down, 0, 0, std::move(t), {}}; }

class Keyboard : public ::testing::Test {
 protected:
  void make(InputHandlerConfig config = {}) {
    config.input_reset = reset;
    config.client_layout = klid;
    h = std::make_unique<MacInputHandler>(rig.ctx, std::move(config));
  }
  void press(std::uint8_t sc, bool ext = false) { h->keyboard(tessel::KeyPressed{sc, ext}); }
  void release(std::uint8_t sc, bool ext = false) { h->keyboard(tessel::KeyReleased{sc, ext}); }
  void tap(std::uint8_t sc, bool ext = false) {
    press(sc, ext);
    release(sc, ext);
  }
  std::vector<KeyEvent> keys() {
    std::vector<KeyEvent> out;
    for (auto& e : rig.poster.take())
      if (auto* k = std::get_if<KeyEvent>(&e)) out.push_back(*k);
    return out;
  }
  kx_test::ScopedSink log;
  kx_test::InputRig rig;
  std::shared_ptr<std::atomic<bool>> reset = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint32_t>> klid =
      std::make_shared<std::atomic<std::uint32_t>>(0);
  std::unique_ptr<MacInputHandler> h;
};

TEST_F(Keyboard, PositionalKeysAndModifiers) {
  make();
  tap(0x1E);  // A
  press(kLShift);
  tap(0x1E);
  release(kLShift);
  tap(0x4C);        // keypad 5
  tap(0x48, true);  // Up
  EXPECT_EQ(keys(),
            (std::vector<KeyEvent>{
                key(Kind::Down, 0, 0), key(Kind::Up, 0, 0), key(Kind::FlagsChanged, 56, 0x20002),
                key(Kind::Down, 0, 0x20002), key(Kind::Up, 0, 0x20002),
                key(Kind::FlagsChanged, 56, 0), key(Kind::Down, 87, 0x200000),
                key(Kind::Up, 87, 0x200000), key(Kind::Down, 126, 0), key(Kind::Up, 126, 0)}));
  // A repeated press of a held modifier changes nothing and posts nothing.
  press(0x36);
  press(0x36);
  EXPECT_EQ(keys(), (std::vector<KeyEvent>{key(Kind::FlagsChanged, 60, 0x20004)}));
}

TEST_F(Keyboard, UnmappedKeysPostNothingAndLogNoIdentity) {
  make();
  tap(0x45);  // Num Lock
  tap(0x54);
  tap(0x5D, true);
  EXPECT_TRUE(keys().empty());
  tap(0x1E);
  h->keyboard(tessel::UnicodePressed{u'é'});
  h->keyboard(tessel::UnicodeReleased{u'é'});
  EXPECT_EQ(keys().size(), 3u);
  std::size_t unmapped = 0;
  for (const auto& e : log.sink.take()) {
    unmapped += e.message == "unmapped scancode";
    for (const auto& name : e.names()) {
      EXPECT_NE(name, "scancode") << e.message;
      EXPECT_NE(name, "vk") << e.message;
      EXPECT_NE(name, "text") << e.message;
    }
  }
  EXPECT_EQ(unmapped, 6u);
}

TEST_F(Keyboard, UnicodeKeys) {
  make();
  h->keyboard(tessel::UnicodePressed{0x20AC});
  h->keyboard(tessel::UnicodeReleased{0x20AC});
  EXPECT_EQ(keys(), (std::vector<KeyEvent>{text(u"€")}));
  rig.poster.fail_creation(true);
  h->keyboard(tessel::UnicodePressed{0x20AC});
  auto events = log.sink.take();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](auto& e) {
    return e.level == base::log::Level::Warn && e.message == "unicode CGEvent create failed";
  }));
}

TEST_F(Keyboard, CapsLockKeyAndSynchronize) {
  make();
  press(kCaps);
  release(kCaps);
  EXPECT_EQ(keys(), (std::vector<KeyEvent>{key(Kind::FlagsChanged, 57, 0x10000)}));
  tap(0x1E);
  EXPECT_EQ(keys(),
            (std::vector<KeyEvent>{key(Kind::Down, 0, 0x10000), key(Kind::Up, 0, 0x10000)}));
  tap(kCaps);
  EXPECT_EQ(keys(), (std::vector<KeyEvent>{key(Kind::FlagsChanged, 57, 0)}));
  // Synchronize follows the client's Caps Lock only, once per change.
  h->keyboard(tessel::KeySynchronize{0x04 | 0x02});
  h->keyboard(tessel::KeySynchronize{0x04});
  EXPECT_EQ(keys(), (std::vector<KeyEvent>{key(Kind::FlagsChanged, 57, 0x10000)}));
  h->keyboard(tessel::KeySynchronize{0x02 | 0x01});
  EXPECT_EQ(keys(), (std::vector<KeyEvent>{key(Kind::FlagsChanged, 57, 0)}));
  EXPECT_FALSE(h->modifiers().caps_lock);
}

TEST_F(Keyboard, GatherAndResyncHotkeys) {
  make();
  // Control+Option+G without a target display is an ordinary key.
  press(kLCtrl);
  press(kLAlt);
  tap(0x22);
  auto k = keys();
  ASSERT_EQ(k.size(), 4u);
  EXPECT_EQ(k[2], key(Kind::Down, 5, 0xC0021));
  // Control+Option+Shift+R raises both resync flags and posts nothing, not even the release.
  press(kLShift);
  keys();
  tap(0x13);
  EXPECT_TRUE(keys().empty());
  EXPECT_TRUE(rig.ctx->state.video_resync_requested.load());
  EXPECT_TRUE(rig.ctx->state.audio_resync_requested.load());

  std::atomic<int> gathered{0};
  std::atomic<std::uint32_t> where{0};
  InputHandlerConfig config;
  config.target_display = 7;
  config.gather_windows = [&](platform::DisplayId d) {
    where = d;
    ++gathered;
  };
  make(std::move(config));
  press(kLCtrl);
  press(kLAlt);
  keys();
  tap(0x22);
  EXPECT_TRUE(keys().empty());
  for (int i = 0; i < 200 && gathered == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(gathered.load(), 1);
  EXPECT_EQ(where.load(), 7u);
}

TEST_F(Keyboard, ScreenshotHotkeys) {
  auto home =
      std::filesystem::temp_directory_path() / ("kx-input-home-" + std::to_string(getpid()));
  std::filesystem::create_directories(home / "Desktop");
  base::env::set("HOME", home.string());
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 1;
  t.tm_mday = 1;
  t.tm_hour = 14;
  t.tm_min = 3;
  t.tm_sec = 9;
  rig.clock.set_wall(std::chrono::system_clock::from_time_t(::timegm(&t)));
  make();
  press(kWin, true);
  press(kLShift);
  keys();
  tap(0x04);  // 3
  tap(0x04);  // 3 again within the same second
  tap(0x05);  // 4
  tap(0x06);  // 5
  EXPECT_TRUE(keys().empty());
  std::string desktop = (home / "Desktop").string() + "/";
  EXPECT_EQ(
      rig.runner.spawned(),
      (std::vector<std::vector<std::string>>{
          {"/usr/sbin/screencapture", "-x", desktop + "Screenshot 2026-02-01 at 14.03.09.png"},
          {"/usr/sbin/screencapture", "-x", desktop + "Screenshot 2026-02-01 at 14.03.09 (1).png"},
          {"/usr/sbin/screencapture", "-i", desktop + "Screenshot 2026-02-01 at 14.03.09 (2).png"},
          {"/usr/bin/open", "-a", "/System/Applications/Utilities/Screenshot.app"}}));
  base::env::clear_overlay();
  std::filesystem::remove_all(home);
}

TEST_F(Keyboard, ScreenshotFileName) {
  std::tm t{};
  t.tm_year = 2025 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 2;
  EXPECT_EQ(screenshot_file_name(t, 0), "Screenshot 2025-03-07 at 09.05.02.png");
  EXPECT_EQ(screenshot_file_name(t, 3), "Screenshot 2025-03-07 at 09.05.02 (3).png");
}

TEST_F(Keyboard, SpotlightThroughMenuItemOrScript) {
  make();
  press(kWin, true);
  keys();
  tap(0x39);  // Space: Spotlight is not running, so the script runs
  for (int i = 0; i < 200 && rig.runner.ran().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(rig.runner.ran(),
            (std::vector<std::vector<std::string>>{
                {"/usr/bin/osascript", "-e",
                 "tell application \"System Events\" to key code 49 using {command down}"}}));
  EXPECT_EQ(std::string(kSpotlightScript).size(), 68u);
  EXPECT_TRUE(keys().empty());

  platform::SimAccessibility::App spotlight;
  spotlight.pid = 300;
  spotlight.info.bundle = "com.apple.Spotlight";
  spotlight.info.policy = 1;
  spotlight.menu_items = {{platform::AxPoint{1000, 2}, platform::AxSize{30, 20}}};
  rig.ax.add(spotlight);
  tap(0x39);
  auto events = rig.poster.take();
  using platform::MouseEvent;
  using T = platform::MouseEventType;
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<MouseEvent>(events[0]), (MouseEvent{T::Moved, 1015, 12, 0, 0, 0}));
  EXPECT_EQ(std::get<MouseEvent>(events[1]), (MouseEvent{T::LeftDown, 1015, 12, 0, 1, 0}));
  EXPECT_EQ(std::get<MouseEvent>(events[2]), (MouseEvent{T::LeftUp, 1015, 12, 0, 1, 0}));
  EXPECT_EQ(rig.runner.ran().size(), 1u);
}

TEST_F(Keyboard, StaleModifiersAfterIdleGap) {
  make();
  press(kLShift);
  keys();
  rig.clock.advance(std::chrono::milliseconds(10001));
  tap(0x1E);
  EXPECT_EQ(keys(), (std::vector<KeyEvent>{key(Kind::FlagsChanged, 55, 0), key(Kind::Down, 0, 0),
                                           key(Kind::Up, 0, 0)}));
  bool logged = false;
  for (const auto& e : log.sink.take())
    if (e.message == "clearing stale held modifiers") {
      logged = true;
      EXPECT_EQ(e.text("reason"), "idle gap");
      EXPECT_EQ(e.text("stuck_flags"), "0x00020002");
    }
  EXPECT_TRUE(logged);
  // A shorter gap keeps the modifier.
  press(kLShift);
  keys();
  rig.clock.advance(std::chrono::milliseconds(9999));
  tap(0x1E);
  EXPECT_EQ(keys()[0], key(Kind::Down, 0, 0x20002));
}

TEST_F(Keyboard, IdleRuleOffStillClearsForNewConnection) {
  rig.ctx->mods_resync_idle_ms = 0;
  make();
  press(kLCtrl);
  keys();
  rig.clock.advance(std::chrono::minutes(5));
  tap(0x1E);
  EXPECT_EQ(keys()[0], key(Kind::Down, 0, 0x40001));
  reset->store(true);
  tap(0x1E);
  EXPECT_EQ(keys(), (std::vector<KeyEvent>{key(Kind::FlagsChanged, 55, 0), key(Kind::Down, 0, 0),
                                           key(Kind::Up, 0, 0)}));
  EXPECT_FALSE(reset->load());
}

TEST(ModsResyncKnob, Parsing) {
  EXPECT_EQ(mods_resync_idle_from(std::nullopt), 10000u);
  EXPECT_EQ(mods_resync_idle_from(" 2500 "), 2500u);
  EXPECT_EQ(mods_resync_idle_from("+0"), 0u);
  EXPECT_EQ(mods_resync_idle_from(""), 10000u);
  EXPECT_EQ(mods_resync_idle_from("abc"), 10000u);
  EXPECT_EQ(mods_resync_idle_from("-5"), 10000u);
  // Zero, the largest number and past it: what does not fit gives the default, never wraps.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"0", 0},
      {"18446744073709551610", 18446744073709551610ull},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 10000},
      {"99999999999999999999", 10000},
      {"-18446744073709551616", 10000},
  };
  for (const auto& c : cases) EXPECT_EQ(mods_resync_idle_from(c.first), c.second) << c.first;
}

TEST_F(Keyboard, ControlToCommand) {
  rig.ctx->switches.map_ctrl_to_cmd = true;
  rig.ctx->state.front_bundle = "com.apple.Safari";
  make();
  press(kLCtrl);
  press(0x2E);  // C
  release(kLCtrl);
  release(0x2E);
  using S = platform::EventSource;
  EXPECT_EQ(keys(),
            (std::vector<KeyEvent>{key(Kind::FlagsChanged, 59, 0x40001),
                                   key(Kind::FlagsChanged, 55, 0x100008, S::CombinedSession),
                                   key(Kind::FlagsChanged, 55, 0x100008, S::HidSystem),
                                   key(Kind::Down, 8, 0x100008), key(Kind::FlagsChanged, 59, 0),
                                   key(Kind::Up, 8, 0x100008), key(Kind::FlagsChanged, 55, 0)}));
  // Shift and Caps Lock travel along; a key outside the set stays Control.
  press(kCaps);
  press(kLCtrl);
  press(kLShift);
  keys();
  press(0x2F);  // V
  EXPECT_EQ(keys().back(), key(Kind::Down, 9, 0x100008 | 0x20002 | 0x10000));
  press(0x17);  // I is not remapped
  EXPECT_EQ(keys().back(), key(Kind::Down, 34, 0x40001 | 0x20002 | 0x10000));
}

TEST_F(Keyboard, ControlStaysControlInTerminals) {
  rig.ctx->switches.map_ctrl_to_cmd = true;
  rig.ctx->state.front_bundle = "com.apple.Terminal";
  make();
  press(kLCtrl);
  keys();
  press(0x2E);
  EXPECT_EQ(keys(), (std::vector<KeyEvent>{key(Kind::Down, 8, 0x40001)}));
  // Without the switch nothing is remapped anywhere.
  rig.ctx->switches.map_ctrl_to_cmd = false;
  rig.ctx->state.front_bundle = "com.apple.Safari";
  press(0x2F);
  EXPECT_EQ(keys(), (std::vector<KeyEvent>{key(Kind::Down, 9, 0x40001)}));
}

TEST(RemapExclusion, Matching) {
  EXPECT_TRUE(bundle_matches("com.apple.Terminal", "com.apple.Terminal"));
  EXPECT_TRUE(bundle_matches("com.apple.Terminal.helper", "com.apple.Terminal"));
  EXPECT_FALSE(bundle_matches("com.apple.TerminalX", "com.apple.Terminal"));
  EXPECT_FALSE(bundle_matches("com.apple.terminal", "com.apple.Terminal"));
  EXPECT_FALSE(bundle_matches("com.apple", "com.apple.Terminal"));
  EXPECT_EQ(builtin_no_remap_apps().size(), 8u);
  EXPECT_EQ(builtin_no_remap_apps().front(), "com.apple.Terminal");
}

TEST(RemapExclusion, FallbacksAndUserList) {
  kx_test::InputRig rig;
  auto& ctx = *rig.ctx;
  EXPECT_FALSE(remap_excluded(ctx));  // nothing known: not excluded
  {
    std::lock_guard lock(ctx.state.mru_mutex);
    ctx.state.mru_bundles = {"com.googlecode.iterm2", "com.apple.Safari"};
  }
  EXPECT_TRUE(remap_excluded(ctx));  // the head of the recently-used order
  platform::SimAccessibility::App safari;
  safari.pid = 50;
  safari.info.bundle = "com.apple.Safari";
  rig.ax.add(safari);
  rig.ax.set_focused(50);
  EXPECT_FALSE(remap_excluded(ctx));  // the accessibility focus before the order
  ctx.no_remap_apps = {"com.apple.Safari"};
  EXPECT_TRUE(remap_excluded(ctx));
  on_app_activated(ctx, std::string("org.mozilla.firefox"));
  EXPECT_FALSE(remap_excluded(ctx));  // the recorded front bundle first
  on_app_activated(ctx, std::string(""));
  EXPECT_EQ(ctx.state.front_bundle, "org.mozilla.firefox");
  on_app_activated(ctx, std::nullopt);
  EXPECT_EQ(ctx.state.front_bundle, "org.mozilla.firefox");
}

TEST_F(Keyboard, ClientLayoutAutoSelection) {
  make();
  klid->store(0x0407);
  tap(0x15);  // the Y position types z
  press(kLShift);
  tap(0x15);
  release(kLShift);
  tap(0x28);  // ä
  tap(0x1C);  // Return stays positional
  EXPECT_EQ(keys(), (std::vector<KeyEvent>{text(u"z"), key(Kind::FlagsChanged, 56, 0x20002),
                                           text(u"Z"), key(Kind::FlagsChanged, 56, 0), text(u"ä"),
                                           key(Kind::Down, 36, 0), key(Kind::Up, 36, 0)}));
  // Command shortcuts stay positional.
  press(kWin, true);
  keys();
  tap(0x15);
  EXPECT_EQ(keys(),
            (std::vector<KeyEvent>{key(Kind::Down, 16, 0x100008), key(Kind::Up, 16, 0x100008)}));
  release(kWin, true);
  // A dead key followed by a vowel.
  keys();
  tap(0x0D);  // acute accent
  tap(0x12);  // e
  EXPECT_EQ(keys(), (std::vector<KeyEvent>{text(u"é")}));
  // The ISO key left of Z: < alone, > with Shift, | with AltGr (Option).
  tap(0x56);
  press(kLShift);
  tap(0x56);
  release(kLShift);
  press(kLAlt, true);
  tap(0x56);
  release(kLAlt, true);
  auto iso = keys();
  std::u16string typed;
  for (const auto& e : iso)
    if (e.kind == Kind::Down) typed += e.text;
  EXPECT_EQ(typed, u"<>|");
  auto events = log.sink.take();
  auto it = std::find_if(events.begin(), events.end(), [](auto& e) {
    return e.message == "auto-selected the client's keyboard layout";
  });
  ASSERT_NE(it, events.end());
  EXPECT_EQ(it->text("klid"), "0x0407");
  EXPECT_EQ(it->text("layout"), "com.apple.keylayout.German");
  // US and 0 are positional, without a log line.
  klid->store(0x0409);
  tap(0x15);
  EXPECT_EQ(keys(), (std::vector<KeyEvent>{key(Kind::Down, 16, 0), key(Kind::Up, 16, 0)}));
  EXPECT_FALSE(h->layout());
  klid->store(0x00010407);
  tap(0x15);
  EXPECT_EQ(keys(), (std::vector<KeyEvent>{text(u"z")}));
  klid->store(0x0418);
  tap(0x15);
  EXPECT_EQ(keys().size(), 2u);
  events = log.sink.take();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](auto& e) {
    return e.level == base::log::Level::Warn && e.text("klid") == "0x0418";
  }));
  EXPECT_FALSE(std::any_of(events.begin(), events.end(), [](auto& e) {
    return e.message == "auto-selected the client's keyboard layout" && e.text("klid") != "0x10407";
  }));
}

TEST_F(Keyboard, ForcedLayoutIgnoresTheClient) {
  InputHandlerConfig config;
  config.layout = resolve_layout("fr", platform::input_sources());
  config.auto_layout = false;
  make(std::move(config));
  klid->store(0x0407);
  tap(0x10);  // the Q position types a on French
  EXPECT_EQ(keys(), (std::vector<KeyEvent>{text(u"a")}));
}

}  // namespace
}  // namespace quorix::input
