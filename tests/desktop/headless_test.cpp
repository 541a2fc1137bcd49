// The three headless mechanisms on the sim display configuration: the recorded transactions
// of each engage and restore, their retries and roll-backs, and the re-blanking count.
#include <gtest/gtest.h>

#include "tests/credentials/log_capture.hpp"
#include "tests/desktop/rig.hpp"

namespace {

using Log = std::vector<std::string>;
using Op = quorix::platform::SimDisplayConfiguration::Op;
namespace vdm = quorix::virtual_display;

TEST(Detach, EngageMovesThenSwitchesOffAndTheDropBringsEverythingBack) {
  kx_test::CapturingSink sink;
  kx_test::HeadlessRig rig;
  ASSERT_EQ(rig.vd_id(), 2u);
  rig.cfg.take_log();
  {
    auto g = vdm::detach_physical_displays(rig.platform(), 2);
    ASSERT_TRUE(g) << g.error().to_string();
    EXPECT_EQ(rig.cfg.take_log(),
              (Log{"begin", "origin 2 0,0", "origin 1 1920,0", "complete app-only", "sleep 200",
                   "begin", "enabled 1 false", "complete app-only"}));
    EXPECT_EQ(rig.cfg.disabled(), (std::set<std::uint32_t>{1}));
    EXPECT_EQ(rig.vds.main_display(), 2u);
    EXPECT_TRUE(sink.contains("physical displays detached detached_count=1"));
  }
  EXPECT_EQ(rig.cfg.take_log(),
            (Log{"begin", "enabled 1 true", "complete app-only", "sleep 200", "begin",
                 "origin 1 0,0", "origin 2 1512,0", "complete app-only"}));
  EXPECT_TRUE(rig.cfg.disabled().empty());
  EXPECT_EQ(rig.vds.bounds(1).x, 0);
  EXPECT_EQ(rig.vds.bounds(2).x, 1512);
  EXPECT_TRUE(sink.contains("re-enabled detached displays and restored layout detached_count=1"));
  EXPECT_FALSE(vdm::DETACH_RESTORE_STUCK.load());
}

TEST(Detach, SecondPhysicalDisplayStandsRightOfTheFirst) {
  kx_test::HeadlessRig rig({{0, 0, 1512, 982}, {1512, 0, 1920, 1080}}, 1280, 720);
  rig.cfg.take_log();
  auto g = vdm::detach_physical_displays(rig.platform(), 3);
  ASSERT_TRUE(g);
  auto log = rig.cfg.take_log();
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(Log(log.begin(), log.begin() + 5), (Log{"begin", "origin 3 0,0", "origin 1 1280,0",
                                                    "origin 2 2792,0", "complete app-only"}));
}

TEST(Detach, ThreeEnableAttemptsTwoSecondsApartThenTheStuckReport) {
  kx_test::CapturingSink sink;
  kx_test::HeadlessRig rig;
  auto g = vdm::detach_physical_displays(rig.platform(), 2);
  ASSERT_TRUE(g);
  rig.cfg.stick(1);
  rig.cfg.take_log();
  vdm::DETACH_RESTORE_STUCK.store(false);
  { auto gone = std::move(g).value(); }
  EXPECT_EQ(rig.cfg.take_log(),
            (Log{"begin", "enabled 1 true", "complete app-only -> 1000", "sleep 2000", "begin",
                 "enabled 1 true", "complete app-only -> 1000", "sleep 2000", "begin",
                 "enabled 1 true", "complete app-only -> 1000"}));
  EXPECT_TRUE(vdm::DETACH_RESTORE_STUCK.exchange(false));
  EXPECT_EQ(sink.count("enable-tx complete failed (CGError 1000)"), 3u);
  EXPECT_TRUE(sink.contains("exhausted enable-tx retries"));
  EXPECT_FALSE(sink.contains("restored layout"));
  EXPECT_EQ(rig.cfg.disabled(), (std::set<std::uint32_t>{1}));
}

TEST(Detach, RestoreThatSucceedsOnTheThirdAttempt) {
  kx_test::CapturingSink sink;
  kx_test::HeadlessRig rig;
  auto g = vdm::detach_physical_displays(rig.platform(), 2);
  ASSERT_TRUE(g);
  rig.cfg.fail(Op::Begin, 1001, 1);
  rig.cfg.fail(Op::Complete, 1000, 1);
  rig.cfg.take_log();
  { auto gone = std::move(g).value(); }
  EXPECT_EQ(rig.cfg.take_log(), (Log{"begin -> 1001", "sleep 2000", "begin", "enabled 1 true",
                                     "complete app-only -> 1000", "sleep 2000", "begin",
                                     "enabled 1 true", "complete app-only", "sleep 200", "begin",
                                     "origin 1 0,0", "origin 2 1512,0", "complete app-only"}));
  EXPECT_TRUE(
      sink.contains("could not begin enable-tx during detach restore (CGError 1001) attempt=1"));
  EXPECT_TRUE(sink.contains("enable-tx succeeded on retry attempt=3"));
  EXPECT_FALSE(vdm::DETACH_RESTORE_STUCK.load());
}

TEST(Detach, AFailingEnableCallDoesNotFailTheAttempt) {
  kx_test::CapturingSink sink;
  kx_test::HeadlessRig rig;
  auto g = vdm::detach_physical_displays(rig.platform(), 2);
  ASSERT_TRUE(g);
  rig.cfg.fail(Op::Enabled, 1003, 1, 1);
  { auto gone = std::move(g).value(); }
  EXPECT_TRUE(sink.contains(
      "could not queue enable for display 1 (CGSConfigureDisplayEnabled(display=1, enabled=true) "
      "returned CGError 1003) attempt=1"));
  EXPECT_TRUE(sink.contains("re-enabled detached displays and restored layout"));
}

TEST(Detach, FailedDisableTransactionPutsTheArrangementBack) {
  kx_test::HeadlessRig rig;
  rig.cfg.fail(Op::Enabled, 1003);
  rig.cfg.take_log();
  auto g = vdm::detach_physical_displays(rig.platform(), 2);
  ASSERT_FALSE(g);
  EXPECT_EQ(rig.cfg.take_log(),
            (Log{"begin", "origin 2 0,0", "origin 1 1920,0", "complete app-only", "sleep 200",
                 "begin", "enabled 1 false -> 1003", "begin", "origin 1 0,0", "origin 2 1512,0",
                 "complete app-only"}));
  EXPECT_EQ(rig.vds.bounds(2).x, 1512);
  EXPECT_TRUE(rig.cfg.disabled().empty());
}

TEST(Detach, PanelLeftOffByAnEarlierRunIsTreatedAsDetached) {
  kx_test::CapturingSink sink;
  kx_test::HeadlessRig rig;
  rig.cfg.set_disabled(1, true);
  rig.cfg.take_log();
  {
    auto g = vdm::detach_physical_displays(rig.platform(), 2);
    ASSERT_TRUE(g);
    EXPECT_EQ(rig.cfg.take_log(), (Log{"begin", "origin 2 0,0", "complete app-only", "sleep 200",
                                       "begin", "complete app-only"}));
    EXPECT_TRUE(sink.contains("treating as already-detached stuck_count=1"));
  }
  auto log = rig.cfg.take_log();
  EXPECT_EQ(log[1], "enabled 1 true");
  EXPECT_NE(std::find(log.begin(), log.end(), "origin 1 0,0"), log.end());
  EXPECT_TRUE(rig.cfg.disabled().empty());
}

TEST(Detach, EngageErrors) {
  struct Case {
    const char* name;
    std::function<void(kx_test::HeadlessRig&)> setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"private call missing", [](auto& r) { r.cfg.remove_configure_enabled(); },
       "loading CGSConfigureDisplayEnabled private symbol: private CoreGraphics symbol "
       "`CGSConfigureDisplayEnabled` not found — display detach is unavailable on this macOS"},
      {"active list", [](auto& r) { r.cfg.fail(Op::ActiveList, 1001); },
       "CGGetActiveDisplayList: CGError 1001"},
      {"move begin", [](auto& r) { r.cfg.fail(Op::Begin, 1001); },
       "CGBeginDisplayConfiguration (move-tx): CGError 1001"},
      {"move physical", [](auto& r) { r.cfg.fail(Op::Origin, 1004, 1, 1); },
       "CGConfigureDisplayOrigin(physical 1, 1920, 0): CGError 1004"},
      {"disable call", [](auto& r) { r.cfg.fail(Op::Enabled, 1003); },
       "CGSConfigureDisplayEnabled(display=1, enabled=false) returned CGError 1003"},
  };
  for (const auto& c : cases) {
    kx_test::HeadlessRig rig;
    c.setup(rig);
    auto g = vdm::detach_physical_displays(rig.platform(), 2);
    ASSERT_FALSE(g) << c.name;
    EXPECT_EQ(g.error().to_string(), c.error) << c.name;
  }
  // Only the virtual display is online.
  kx_test::HeadlessRig alone(std::vector<quorix::platform::DisplayRect>{});
  auto g = vdm::detach_physical_displays(alone.platform(), alone.vd_id());
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().to_string(),
            "no physical display to detach — the virtual display is the only active one already");
}

TEST(Capture, EngageCapturesAndBlanksAndTheDropRestoresGammaFirst) {
  kx_test::CapturingSink sink;
  kx_test::HeadlessRig rig;
  rig.cfg.take_log();
  {
    auto g = vdm::capture_physical_displays(rig.platform(), 2);
    ASSERT_TRUE(g) << g.error().to_string();
    EXPECT_EQ(rig.cfg.take_log(), (Log{"begin", "origin 2 0,0", "origin 1 1920,0",
                                       "complete session", "sleep 200", "capture 1", "blank 1"}));
    EXPECT_TRUE(sink.contains("physical displays captured + gamma-blanked captured_count=1"));
    EXPECT_TRUE(sink.contains("SECURITY: while --capture-primary is engaged"));
    // A re-mode resets gamma: re-blanking counts its failures.
    EXPECT_EQ(vdm::reassert_blanking(rig.platform(), g->captured()), 0u);
    rig.cfg.fail(Op::Blank, 1001, 1, 1);
    EXPECT_EQ(vdm::reassert_blanking(rig.platform(), g->captured()), 1u);
    EXPECT_EQ(vdm::reassert_blanking(rig.platform(), {}), 0u);
    rig.cfg.take_log();
  }
  EXPECT_EQ(rig.cfg.take_log(), (Log{"restore-colorsync", "release 1", "sleep 200", "begin",
                                     "origin 1 0,0", "origin 2 1512,0", "complete session"}));
  EXPECT_TRUE(rig.cfg.captured().empty());
  EXPECT_TRUE(sink.contains("released captured displays and restored layout captured_count=1"));
}

TEST(Capture, SecondCaptureFailsReleasesTheFirstAndKeepsTheArrangement) {
  kx_test::HeadlessRig rig({{0, 0, 1512, 982}, {1512, 0, 1920, 1080}}, 1280, 720);
  rig.cfg.fail(Op::Capture, 1005, 1, 2);
  rig.cfg.take_log();
  auto g = vdm::capture_physical_displays(rig.platform(), 3);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().to_string(),
            "CGDisplayCapture(display=2) returned CGError 1005 — another process may already hold "
            "this display");
  auto log = rig.cfg.take_log();
  // The first display is released and the half-done engage puts the arrangement back.
  EXPECT_EQ(Log(log.begin() + 5, log.end()),
            (Log{"sleep 200", "capture 1", "capture 2 -> 1005", "release 1", "begin",
                 "origin 1 0,0", "origin 2 1512,0", "origin 3 3432,0", "complete session"}));
  EXPECT_TRUE(rig.cfg.captured().empty());
  EXPECT_EQ(rig.vds.bounds(3).x, 3432);
}

TEST(Capture, GammaFailureOnlyWarns) {
  kx_test::CapturingSink sink;
  kx_test::HeadlessRig rig;
  rig.cfg.fail(Op::Blank, 1001, 1, 1);
  auto g = vdm::capture_physical_displays(rig.platform(), 2);
  ASSERT_TRUE(g);
  EXPECT_TRUE(sink.contains("CGSetDisplayTransferByFormula(display=1) returned CGError 1001"));
  kx_test::HeadlessRig alone;
  alone.cfg.set_disabled(1, true);
  auto none = vdm::capture_physical_displays(alone.platform(), 2);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            "no physical display to capture — the virtual display is the only active one already");
}

TEST(Shield, KeepsThePhysicalMainByDefaultAndTheDropLowers) {
  kx_test::CapturingSink sink;
  kx_test::HeadlessRig rig;
  rig.replies = {std::uint16_t{1}, std::uint16_t{0}};
  rig.cfg.take_log();
  {
    auto g = vdm::shield_physical_displays(rig.platform(), 2);
    ASSERT_TRUE(g) << g.error().to_string();
    EXPECT_EQ(rig.cfg.take_log(), (Log{"helper SHOW"}));
    EXPECT_FALSE(g->arrangement_moved());
    EXPECT_TRUE(sink.contains("physical displays shielded with black windows shielded_count=1"));
  }
  EXPECT_EQ(rig.cfg.take_log(), (Log{"helper LOWER"}));
  EXPECT_TRUE(sink.contains("lowered shields (no arrangement was moved)"));
}

TEST(Shield, UnreachableHelperSevenAttemptsOnTheScheduleThenLowerAndRefuse) {
  kx_test::CapturingSink sink;
  kx_test::HeadlessRig rig;
  rig.cfg.take_log();
  auto g = vdm::shield_physical_displays(rig.platform(), 2);
  ASSERT_FALSE(g);
  EXPECT_EQ(rig.cfg.take_log(),
            (Log{"helper SHOW", "sleep 300", "helper SHOW", "sleep 500", "helper SHOW", "sleep 800",
                 "helper SHOW", "sleep 1200", "helper SHOW", "sleep 1600", "helper SHOW",
                 "sleep 2000", "helper SHOW", "helper LOWER"}));
  EXPECT_EQ(g.error().to_string(),
            "could not raise the shield windows over every physical display — refusing to engage "
            "--shield-primary rather than leave one visible: connection refused");
  EXPECT_EQ(sink.count("shield SHOW not acknowledged yet — retrying"), 7u);
}

TEST(Shield, HelperCoveringTooFewDisplaysFailsEveryAttempt) {
  kx_test::HeadlessRig rig({{0, 0, 1512, 982}, {1512, 0, 1920, 1080}}, 1280, 720);
  for (int i = 0; i < 7; ++i) rig.replies.push_back(std::uint16_t{1});
  auto g = vdm::shield_physical_displays(rig.platform(), 3);
  ASSERT_FALSE(g);
  EXPECT_NE(g.error().to_string().find("shield helper covered only 1 of 2 display(s)"),
            std::string::npos);
}

TEST(Shield, LidClosedEngagesWithAnEmptyShieldEvenWithoutAHelper) {
  kx_test::HeadlessRig rig(std::vector<quorix::platform::DisplayRect>{});
  auto g = vdm::shield_physical_displays(rig.platform(), rig.vd_id());
  ASSERT_TRUE(g) << g.error().to_string();
  rig.cfg.take_log();
  { auto gone = std::move(g).value(); }
  EXPECT_EQ(rig.cfg.take_log(), (Log{"helper LOWER"}));
}

TEST(Shield, MirroredPanelIsUnmirroredDisplacedGatheredAndReMirrored) {
  kx_test::CapturingSink sink;
  kx_test::HeadlessRig rig;
  rig.cfg.set_mirror(1, 2);
  rig.replies = {std::uint16_t{1}};
  rig.cfg.take_log();
  {
    auto g = vdm::shield_physical_displays(rig.platform(), 2);
    ASSERT_TRUE(g) << g.error().to_string();
    EXPECT_EQ(rig.cfg.take_log(), (Log{"begin", "mirror 1 none", "complete app-only", "begin",
                                       "origin 2 0,0", "origin 1 1920,0", "complete session",
                                       "sleep 600", "helper SHOW", "spawn gather-after-displace"}));
    EXPECT_EQ(g->unmirrored(), (std::vector<std::uint32_t>{1}));
    EXPECT_TRUE(sink.contains("mirrored_count=1"));
  }
  EXPECT_EQ(rig.cfg.take_log(),
            (Log{"helper LOWER", "begin", "mirror 1 of 2", "complete app-only"}));
  EXPECT_EQ(rig.cfg.mirrors_display(1), 2u);
  EXPECT_TRUE(sink.contains("restored the vd→physical mirror remirrored_count=1"));
}

TEST(Shield, MirroredPanelAndNoHelperUndoesEverythingBeforeRefusing) {
  kx_test::HeadlessRig rig;
  rig.cfg.set_mirror(1, 2);
  rig.cfg.take_log();
  auto g = vdm::shield_physical_displays(rig.platform(), 2);
  ASSERT_FALSE(g);
  auto log = rig.cfg.take_log();
  EXPECT_EQ(Log(log.end() - 9, log.end()),
            (Log{"helper SHOW", "helper LOWER", "begin", "mirror 1 of 2", "complete app-only",
                 "begin", "origin 1 0,0", "origin 2 1512,0", "complete session"}));
  EXPECT_EQ(rig.cfg.mirrors_display(1), 2u);
  EXPECT_EQ(rig.vds.bounds(2).x, 1512);
}

TEST(Shield, VirtualDisplayAsMainMovesAndRefitsAndTheDropRepositions) {
  kx_test::HeadlessRig rig;
  rig.keep_main = false;
  rig.replies = {std::uint16_t{1}, std::uint16_t{1}, std::uint16_t{0}};
  rig.cfg.take_log();
  {
    auto g = vdm::shield_physical_displays(rig.platform(), 2);
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->arrangement_moved());
    EXPECT_EQ(rig.cfg.take_log(), (Log{"helper SHOW", "begin", "origin 2 0,0", "origin 1 1920,0",
                                       "complete session", "sleep 200", "helper SHOW"}));
  }
  EXPECT_EQ(rig.cfg.take_log(),
            (Log{"helper LOWER", "begin", "origin 1 0,0", "origin 2 1512,0", "complete session"}));
}

TEST(Shield, FailedMoveAfterShowLowersAndRefuses) {
  kx_test::CapturingSink sink;
  kx_test::HeadlessRig rig;
  rig.keep_main = false;
  rig.replies = {std::uint16_t{1}, std::uint16_t{0}};
  rig.cfg.fail(Op::Complete, 1000);
  rig.cfg.take_log();
  auto g = vdm::shield_physical_displays(rig.platform(), 2);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().to_string(), "CGCompleteDisplayConfiguration (move-tx): CGError 1000");
  // Lowered, then the half-done move is put back.
  EXPECT_EQ(rig.cfg.take_log(), (Log{"helper SHOW", "begin", "origin 2 0,0", "origin 1 1920,0",
                                     "complete session -> 1000", "helper LOWER", "begin",
                                     "origin 1 0,0", "origin 2 1512,0", "complete session"}));
  EXPECT_TRUE(sink.contains("arrangement transaction failed after the shields were raised"));
  EXPECT_TRUE(sink.contains("engage failed after the arrangement changed — displays put back"));
}

TEST(Shield, KeepPhysicalMainKnob) {
  EXPECT_TRUE(vdm::keep_physical_main_from(std::nullopt));
  for (const char* off : {"", "0", "false", "FALSE", "False"})
    EXPECT_FALSE(vdm::keep_physical_main_from(std::string(off))) << off;
  for (const char* on : {"1", "no", "yes", " 0"})
    EXPECT_TRUE(vdm::keep_physical_main_from(std::string(on))) << on;
}

TEST(Rounding, HalfAwayFromZero) {
  EXPECT_EQ(vdm::round_coord(2.5), 3);
  EXPECT_EQ(vdm::round_coord(-2.5), -3);
  EXPECT_EQ(vdm::round_coord(1511.4), 1511);
}

}  // namespace
