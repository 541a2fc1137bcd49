// The option checks of start-up: the fatal headless-mode table in its order, the warnings and
// their conditions, the pairs that must come together, the extra usage errors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "server/src/startup.hpp"
#include "server/src/startup_checks.hpp"
#include "tests/auth_guard/capture_sink.hpp"

namespace quorix {
namespace {

// A runner that answers the screen-lock probe with a fixed outcome.
class FakeRunner final : public platform::CommandRunner {
 public:
  std::optional<platform::CommandOutput> answer;
  std::vector<std::vector<std::string>> calls;
  base::Result<platform::CommandOutput> run(const std::vector<std::string>& argv,
                                            const platform::CommandOptions&) override {
    calls.push_back(argv);
    if (!answer) return base::Error("No such file or directory");
    return *answer;
  }
  base::Result<std::unique_ptr<platform::Child>> spawn(const std::vector<std::string>&) override {
    return base::Error("not here");
  }
};

Args with(std::initializer_list<bool Args::*> flags) {
  Args a;
  for (auto f : flags) a.*f = true;
  return a;
}

TEST(HeadlessChecks, FirstApplicableMessageWins) {
  struct Case {
    std::vector<bool Args::*> flags;
    std::optional<std::string_view> message;
  };
  const std::string_view make =
      "--make-primary requires --virtual-display (it promotes the virtual display to be the "
      "system's primary)";
  const std::string_view cap_det =
      "--capture-primary and --detach-primary are mutually exclusive (pick one mechanism for going "
      "headless)";
  const std::string_view sh_cap =
      "--shield-primary and --capture-primary are mutually exclusive (pick one mechanism for going "
      "headless)";
  const std::string_view sh_det =
      "--shield-primary and --detach-primary are mutually exclusive (pick one mechanism for going "
      "headless)";
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{&Args::make_primary}, make},
      {{&Args::make_primary, &Args::detach_primary}, make},
      {{&Args::detach_primary},
       "--detach-primary requires --virtual-display (you'd be left with no usable display "
       "otherwise)"},
      {{&Args::capture_primary},
       "--capture-primary requires --virtual-display (you'd be left with no usable display "
       "otherwise)"},
      {{&Args::shield_primary},
       "--shield-primary requires --virtual-display (you'd be left with no usable display "
       "otherwise)"},
      {{&Args::virtual_display, &Args::capture_primary, &Args::detach_primary}, cap_det},
      {{&Args::virtual_display, &Args::capture_primary, &Args::shield_primary,
        &Args::detach_primary},
       cap_det},
      {{&Args::virtual_display, &Args::capture_primary, &Args::shield_primary}, sh_cap},
      {{&Args::virtual_display, &Args::shield_primary, &Args::detach_primary}, sh_det},
      {{&Args::virtual_display, &Args::make_primary, &Args::shield_primary}, std::nullopt},
      {{&Args::virtual_display, &Args::detach_primary}, std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Args a;
    for (auto f : cases[i].flags) a.*f = true;
    EXPECT_EQ(headless_option_error(a), cases[i].message) << "case " << i;
  }
}

TEST(HeadlessWarnings, NoEffectWarningAndScreenLockCheck) {
  struct Case {
    Args args;
    std::optional<platform::CommandOutput> probe;  // nothing: the command cannot run
    std::vector<std::string_view> warnings;
    bool probed;
  };
  platform::CommandOutput immediate{0, 0, "screenLock delay is immediate\n", "", false};
  platform::CommandOutput delayed{0, 0, "", "screenLock delay is 300 seconds\n", false};
  platform::CommandOutput blank{0, 0, " \n", "\t", false};
  platform::CommandOutput failed{1, 0, "immediate", "", false};
  Args lock = with({&Args::lock_on_disconnect});
  Args lock_headless =
      with({&Args::lock_on_disconnect, &Args::virtual_display, &Args::detach_primary});
  const std::vector<Case> cases = {
      {Args{}, std::nullopt, {}, false},
      {with({&Args::restore_windows_on_disconnect}),
       std::nullopt,
       {kHeadlessNoEffectWarning},
       false},
      {with({&Args::auto_unlock}), std::nullopt, {kHeadlessNoEffectWarning}, false},
      {lock, immediate, {kHeadlessNoEffectWarning}, true},
      {lock, delayed, {kHeadlessNoEffectWarning, kScreenLockNotImmediateWarning}, true},
      {lock, std::nullopt, {kHeadlessNoEffectWarning, kScreenLockUnknownWarning}, true},
      {lock, blank, {kHeadlessNoEffectWarning, kScreenLockUnknownWarning}, true},
      {lock, failed, {kHeadlessNoEffectWarning, kScreenLockUnknownWarning}, true},
      {lock_headless, immediate, {}, true},
      {lock_headless, delayed, {kScreenLockNotImmediateWarning}, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    kx_test::CaptureSink sink;
    base::log::set_sink(&sink);
    FakeRunner runner;
    runner.answer = cases[i].probe;
    log_headless_warnings(cases[i].args, runner);
    base::log::set_sink(nullptr);
    std::vector<std::string> got;
    for (auto& e : sink.take()) {
      EXPECT_EQ(e.level, base::log::Level::Warn);
      EXPECT_EQ(e.target, "quorix");
      got.push_back(e.message);
    }
    std::vector<std::string> want(cases[i].warnings.begin(), cases[i].warnings.end());
    EXPECT_EQ(got, want) << "case " << i;
    EXPECT_EQ(!runner.calls.empty(), cases[i].probed) << "case " << i;
    if (!runner.calls.empty()) {
      EXPECT_EQ(runner.calls[0],
                (std::vector<std::string>{"/usr/sbin/sysadminctl", "-screenLock", "status"}));
    }
  }
}

TEST(OptionPairs, VirtualDisplaySizeAndCertKey) {
  Args a;
  EXPECT_TRUE(check_virtual_display_size(a).ok());
  a.virtual_display = true;
  EXPECT_EQ(check_virtual_display_size(a).error().message(), "--virtual-display requires --width");
  a.width = 1920;
  EXPECT_EQ(check_virtual_display_size(a).error().message(), "--virtual-display requires --height");
  a.height = 1080;
  EXPECT_TRUE(check_virtual_display_size(a).ok());

  Args c;
  EXPECT_TRUE(check_cert_key_pair(c).ok());
  c.cert = "/x/cert.pem";
  EXPECT_EQ(check_cert_key_pair(c).error().message(), kCertKeyError);
  c.key = "/x/key.pem";
  EXPECT_TRUE(check_cert_key_pair(c).ok());
  c.cert.reset();
  EXPECT_FALSE(check_cert_key_pair(c).ok());
}

TEST(OptionPairs, LossyAudioNeedsAacAndH264) {
  struct Case {
    bool lossy, aac, h264, warn;
  };
  for (auto c : std::vector<Case>{{false, false, false, false},
                                  {true, false, false, true},
                                  {true, true, false, true},
                                  {true, false, true, true},
                                  {true, true, true, false}}) {
    Args a;
    a.enable_lossy_audio = c.lossy;
    a.enable_aac = c.aac;
    a.enable_h264 = c.h264;
    EXPECT_EQ(lossy_audio_incomplete(a), c.warn);
  }
}

TEST(Permissions, GrantedAndMissing) {
  struct Case {
    bool screen, access;
    std::vector<base::log::Level> levels;
    int requests;
  };
  for (auto c :
       std::vector<Case>{{true, true, {base::log::Level::Info, base::log::Level::Info}, 0},
                         {false, true, {base::log::Level::Warn, base::log::Level::Info}, 1},
                         {true, false, {base::log::Level::Info, base::log::Level::Warn}, 0}}) {
    platform::SimPermissions p;
    p.screen_capture = c.screen;
    p.accessibility = c.access;
    kx_test::CaptureSink sink;
    base::log::set_sink(&sink);
    check_permissions(p);
    base::log::set_sink(nullptr);
    auto events = sink.take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, c.levels[0]);
    EXPECT_EQ(events[1].level, c.levels[1]);
    EXPECT_EQ(p.screen_capture_requests, c.requests);
    EXPECT_TRUE(p.last_prompt);
    if (c.screen) {
      EXPECT_EQ(events[0].message, "Screen Recording permission already granted");
    }
    if (c.access) {
      EXPECT_EQ(events[1].message, "Accessibility permission already granted");
    }
  }
  EXPECT_TRUE(platform::permissions().screen_capture_granted());
  EXPECT_TRUE(platform::permissions().accessibility_trusted(true));
}

TEST(UsageErrors, FpsZeroAndBadFloats) {
  Args a;
  EXPECT_FALSE(extra_usage_error(a));
  a.fps = 1;
  EXPECT_FALSE(extra_usage_error(a));
  a.fps = 0;
  ASSERT_TRUE(extra_usage_error(a));
  EXPECT_NE(extra_usage_error(a)->find("'--fps <FPS>'"), std::string::npos);
  for (double bad : {-1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    Args b;
    b.cursor_scale = bad;
    ASSERT_TRUE(extra_usage_error(b));
    EXPECT_NE(extra_usage_error(b)->find("--cursor-scale"), std::string::npos);
  }
  for (float bad : {-0.5f, std::numeric_limits<float>::infinity(), std::nanf("")}) {
    Args b;
    b.keyframe_interval = bad;
    ASSERT_TRUE(extra_usage_error(b));
    EXPECT_NE(extra_usage_error(b)->find("--keyframe-interval"), std::string::npos);
  }
}

}  // namespace
}  // namespace quorix
