// The health watchdog with short settings: blocked workers (or a runtime that drops the probe
// tasks) end the process with status 70; answered probes keep it alive and a miss streak ends
// with the next answer.
#include "server/src/health.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/base/env.hpp"
#include "common/runtime/pool.hpp"
#include "tests/auth_guard/capture_sink.hpp"

namespace quorix::health {
namespace {

using namespace std::chrono_literals;

TEST(HealthDeathTest, BlockedWorkersEndTheProcessWith70) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        runtime::WorkerPool pool(runtime::PoolOptions{1, "wedged", {}});
        std::promise<void> never;
        auto f = never.get_future();
        pool.post([&f] { f.wait(); });  // the only worker never comes back
        WatchdogSettings s;
        s.spawn = [&pool](std::function<void()> job) { pool.post(std::move(job)); };
        s.interval = 20ms;
        s.timeout = 50ms;
        s.failures = 2;
        watchdog(std::move(s));
        _exit(0);
      },
      ::testing::ExitedWithCode(kWatchdogExitCode), "");
}

TEST(HealthDeathTest, ShortKnobsArmTheThreadThatEndsAWedgedRuntime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        base::env::set("QUORIX_HEALTHCHECK", "1");
        base::env::set("QUORIX_HEALTHCHECK_INTERVAL_SECS", "1");
        base::env::set("QUORIX_HEALTHCHECK_TIMEOUT_SECS", "1");
        base::env::set("QUORIX_HEALTHCHECK_FAILURES", "1");
        runtime::WorkerPool pool(runtime::PoolOptions{2, "wedged", {}});
        std::promise<void> never;
        auto f = never.get_future().share();
        for (int i = 0; i < 2; ++i) pool.post([f] { f.wait(); });  // every worker blocked
        start_watchdog([&pool](std::function<void()> job) { pool.post(std::move(job)); }, true);
        std::this_thread::sleep_for(std::chrono::seconds(20));
        _exit(0);
      },
      ::testing::ExitedWithCode(kWatchdogExitCode), "");
}

TEST(HealthDeathTest, DroppedProbeCountsAsMiss) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        WatchdogSettings s;
        s.spawn = [](std::function<void()>) {};  // a runtime that has shut down
        s.interval = 10ms;
        s.timeout = 10s;
        s.failures = 1;
        watchdog(std::move(s));
        _exit(0);
      },
      ::testing::ExitedWithCode(kWatchdogExitCode), "");
}

TEST(Health, MissThenAnswerResetsTheStreak) {
  kx_test::CaptureSink sink;
  base::log::set_sink(&sink);
  runtime::WorkerPool pool(runtime::PoolOptions{1, "probe", {}});
  std::atomic<int> probe{0};
  std::atomic<int> exit_code{-1};
  WatchdogSettings s;
  // Probes 1 and 3 are dropped, the others answered; the second miss is again the first.
  s.spawn = [&](std::function<void()> job) {
    int n = ++probe;
    if (n == 1 || n == 3) return;
    if (n >= 5) {
      exit_code = 0;  // enough: end the loop through the exit hook
      throw std::runtime_error("stop");
    }
    pool.post(std::move(job));
  };
  s.interval = 5ms;
  s.timeout = 2s;
  s.failures = 2;
  s.exit = [&](int code) { exit_code = code; };
  try {
    watchdog(std::move(s));
  } catch (const std::runtime_error&) {
  }
  base::log::set_sink(nullptr);
  EXPECT_EQ(exit_code.load(), 0);
  std::vector<std::pair<base::log::Level, std::int64_t>> misses;
  int responsive = 0;
  for (auto& e : sink.take()) {
    if (e.level == base::log::Level::Warn) misses.emplace_back(e.level, e.number("miss"));
    if (e.level == base::log::Level::Info && e.message.rfind("health-check watchdog: ", 0) == 0)
      ++responsive;
    EXPECT_NE(e.level, base::log::Level::Error);
  }
  ASSERT_EQ(misses.size(), 2u);
  EXPECT_EQ(misses[0].second, 1);
  EXPECT_EQ(misses[1].second, 1);
  EXPECT_EQ(responsive, 2);
}

TEST(Health, ArmedByKnobOrByStdoutNotATerminal) {
  struct Case {
    std::optional<std::string> knob;
    bool terminal;
    bool armed;
  };
  auto answer = [](std::function<void()> job) { job(); };
  for (const auto& c : std::vector<Case>{{std::nullopt, true, false},
                                         {std::nullopt, false, true},
                                         {" YES ", true, true},
                                         {"Off", false, false},
                                         {"maybe", true, false},
                                         {"maybe", false, true}}) {
    base::env::clear_overlay();
    if (c.knob) base::env::set("QUORIX_HEALTHCHECK", *c.knob);
    kx_test::CaptureSink sink;
    base::log::set_sink(&sink);
    EXPECT_EQ(start_watchdog(answer, c.terminal), c.armed)
        << c.knob.value_or("<unset>") << c.terminal;
    base::log::set_sink(nullptr);
    auto events = sink.take();
    EXPECT_EQ(events.size(), c.armed ? 1u : 0u);
    if (c.armed) {
      EXPECT_EQ(events[0].message, "health-check watchdog armed");
      EXPECT_EQ(events[0].number("interval_secs"), 15);
      EXPECT_EQ(events[0].number("timeout_secs"), 30);
      EXPECT_EQ(events[0].number("failures"), 2);
    }
  }
  base::env::clear_overlay();
}

}  // namespace
}  // namespace quorix::health
