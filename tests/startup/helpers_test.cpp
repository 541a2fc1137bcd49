// Helper processes and sleep prevention with a recording runner: where helpers are found, how
// they are started, what their absence costs; caffeinate's arguments; the input switches and
// the keyboard-layout decision.
#include "server/src/helpers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/base/env.hpp"
#include "server/src/knobs.hpp"
#include "server/src/runloop_thread.hpp"
#include "tests/auth_guard/capture_sink.hpp"

namespace quorix {
namespace {

namespace fs = std::filesystem;

class FakeChild final : public platform::Child {
 public:
  int pid() const override { return 4242; }
  bool running() override { return true; }
  void terminate() override {}
};

class RecordingRunner final : public platform::CommandRunner {
 public:
  bool fail_spawn = false;
  std::vector<std::vector<std::string>> spawned;
  base::Result<platform::CommandOutput> run(const std::vector<std::string>&,
                                            const platform::CommandOptions&) override {
    return base::Error("not used");
  }
  base::Result<std::unique_ptr<platform::Child>> spawn(
      const std::vector<std::string>& argv) override {
    spawned.push_back(argv);
    if (fail_spawn)
      return base::Error(argv.front() == "env" ? argv.back() + ": cannot run"
                                               : argv.front() + ": not found on PATH");
    return std::unique_ptr<platform::Child>(std::make_unique<FakeChild>());
  }
};

class Helpers : public ::testing::Test {
 protected:
  void SetUp() override {
    base::env::clear_overlay();
    char tmpl[] = "/tmp/kx-helpers-XXXXXX";
    root_ = mkdtemp(tmpl);
    exe_ = root_ / "target" / "release" / "kx-rdpd";
    fs::create_directories(exe_.parent_path());
    std::ofstream(exe_) << "";
    base::log::set_sink(&sink_);
  }
  void TearDown() override {
    base::log::set_sink(nullptr);
    base::env::clear_overlay();
    fs::remove_all(root_);
  }
  fs::path touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    return p;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (auto& e : sink_.take()) out.push_back(e.message);
    return out;
  }
  fs::path root_;
  fs::path exe_;
  kx_test::CaptureSink sink_;
};

TEST_F(Helpers, FindHelperSearchOrder) {
  EXPECT_FALSE(find_helper(knobs::read_helper_knobs().shield_helper, "vuvizoruziro", exe_));
  fs::path dev = touch(root_ / "gui" / ".build" / "release" / "vuvizoruziro");
  EXPECT_EQ(find_helper(knobs::read_helper_knobs().shield_helper, "vuvizoruziro", exe_), dev);
  fs::path bundle = touch(exe_.parent_path() / ".." / "Resources" / "vuvizoruziro");
  EXPECT_EQ(find_helper(knobs::read_helper_knobs().shield_helper, "vuvizoruziro", exe_), bundle);
  // A locator naming a directory or a missing file is ignored.
  base::env::set("QUORIX_SHIELD_HELPER", root_.string());
  EXPECT_EQ(find_helper(knobs::read_helper_knobs().shield_helper, "vuvizoruziro", exe_), bundle);
  base::env::set("QUORIX_SHIELD_HELPER", (root_ / "missing").string());
  EXPECT_EQ(find_helper(knobs::read_helper_knobs().shield_helper, "vuvizoruziro", exe_), bundle);
  fs::path named = touch(root_ / "elsewhere" / "shield");
  base::env::set("QUORIX_SHIELD_HELPER", named.string());
  EXPECT_EQ(find_helper(knobs::read_helper_knobs().shield_helper, "vuvizoruziro", exe_), named);
  EXPECT_EQ(find_helper(knobs::read_helper_knobs().shield_helper, "vuvizoruziro", std::nullopt),
            named);
  base::env::clear_overlay();
  EXPECT_FALSE(find_helper(knobs::read_helper_knobs().shield_helper, "vuvizoruziro", std::nullopt));
}

TEST_F(Helpers, ShieldHelperMissingIsFatal) {
  RecordingRunner runner;
  Args a;
  a.shield_primary = true;
  auto r = start_helpers(a, runner, 7, exe_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind(
                "--shield-primary needs the quorixshield helper, which was not found.", 0),
            0u);
  EXPECT_TRUE(runner.spawned.empty());
}

TEST_F(Helpers, ShieldHelperStartedWithItsVariables) {
  fs::path helper = touch(root_ / "gui" / ".build" / "release" / "vuvizoruziro");
  base::env::set("QUORIX_SHIELD_PORT", "41000");
  RecordingRunner runner;
  Args a;
  a.shield_primary = true;
  auto r = start_helpers(a, runner, 7, exe_);
  ASSERT_TRUE(r);
  ASSERT_EQ(runner.spawned.size(), 1u);
  EXPECT_EQ(runner.spawned[0],
            (std::vector<std::string>{"env", "QUORIX_SHIELD_PARENT=" + std::to_string(getpid()),
                                      "QUORIX_SHIELD_PORT=41000", helper.string()}));
  EXPECT_EQ(messages(), (std::vector<std::string>{"shield helper spawned"}));
  runner.fail_spawn = true;
  auto failed = start_helpers(a, runner, 7, exe_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "spawning the shield helper " + helper.string());
}

TEST_F(Helpers, OverlayHelperAbsenceOnlyWarns) {
  RecordingRunner runner;
  Args a;
  a.app_switcher_hud = true;
  ASSERT_TRUE(start_helpers(a, runner, 9, exe_));
  EXPECT_EQ(input::overlay_display(), 9u);
  auto m = messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].rfind("--app-switcher-hud set but the quorixhud helper was not found", 0), 0u);
  fs::path hud = touch(root_ / "gui" / ".build" / "release" / "quorixhud");
  runner.fail_spawn = true;
  ASSERT_TRUE(start_helpers(a, runner, 9, exe_));
  m = messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].rfind("could not spawn app-switcher HUD helper " + hud.string() + ": ", 0), 0u);
  runner.fail_spawn = false;
  ASSERT_TRUE(start_helpers(a, runner, 9, exe_));
  EXPECT_EQ(messages(), (std::vector<std::string>{"app-switcher HUD helper spawned"}));
  EXPECT_EQ(runner.spawned.back()[1], "QUORIX_HUD_PARENT=" + std::to_string(getpid()));
}

TEST_F(Helpers, Caffeinate) {
  RecordingRunner runner;
  spawn_caffeinate(runner);
  ASSERT_EQ(runner.spawned.size(), 1u);
  EXPECT_EQ(runner.spawned[0],
            (std::vector<std::string>{"caffeinate", "-dimsu", "-w", std::to_string(getpid())}));
  EXPECT_EQ(messages(), (std::vector<std::string>{"preventing sleep / auto-lock"}));
  runner.fail_spawn = true;
  spawn_caffeinate(runner);
  auto m = messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0], "could not spawn caffeinate to prevent sleep: caffeinate: not found on PATH");
}

TEST_F(Helpers, KeyboardLayoutDecision) {
  struct Case {
    std::optional<std::string> option;
    bool follow;
    size_t warnings;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, true, 0},
                                         {" none ", false, 0},
                                         {"off", false, 0},
                                         {"", false, 0},
                                         {"NONE", false, 1},
                                         {"0x0418", false, 1},
                                         {"com.apple.keylayout.Klingon", false, 1}}) {
    auto d = decide_keyboard_layout(c.option);
    EXPECT_EQ(d.follow_client, c.follow) << c.option.value_or("<absent>");
    EXPECT_FALSE(d.layout);
    size_t warns = 0;
    for (auto& e : sink_.take()) warns += e.level == base::log::Level::Warn;
    EXPECT_EQ(warns, c.warnings) << c.option.value_or("<absent>");
  }
  // An installed layout is resolved, by id or by short name, without a warning.
  for (std::string option : {"com.apple.keylayout.German", " de "}) {
    auto d = decide_keyboard_layout(option);
    EXPECT_FALSE(d.follow_client);
    ASSERT_TRUE(d.layout) << option;
    EXPECT_EQ(*d.layout, "com.apple.keylayout.German");
    ASSERT_TRUE(d.resolved);
    size_t warns = 0;
    for (auto& e : sink_.take()) warns += e.level == base::log::Level::Warn;
    EXPECT_EQ(warns, 0u) << option;
  }
}

TEST_F(Helpers, InputSwitchesAndRunLoopJob) {
  Args a;
  a.alt_tab_switch = true;
  a.unminimize_on_switch = true;
  a.no_remap_apps = {"Terminal", "iTerm2"};
  apply_input_switches(a);
  EXPECT_TRUE(input::input_switches().alt_tab_switch);
  EXPECT_TRUE(input::input_switches().unminimize_on_switch);
  EXPECT_FALSE(input::input_switches().map_ctrl_to_cmd);
  EXPECT_EQ(input::no_remap_apps(), (std::vector<std::string>{"Terminal", "iTerm2"}));
  EXPECT_FALSE(runloop_thread::started());  // untouched without --map-ctrl-to-cmd
  a.map_ctrl_to_cmd = true;
  a.no_remap_apps = {"Other"};
  apply_input_switches(a);
  EXPECT_EQ(input::no_remap_apps(), (std::vector<std::string>{"Terminal", "iTerm2"}));  // set once
  EXPECT_TRUE(runloop_thread::started());
  EXPECT_EQ(
      messages(),
      (std::vector<std::string>{"Ctrl→Cmd Windows-shortcut remap enabled (--map-ctrl-to-cmd)"}));
}

}  // namespace
}  // namespace quorix
