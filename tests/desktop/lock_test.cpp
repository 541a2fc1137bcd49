// Lock on disconnect on a manual clock: the safety buffer, the generation and came-back tests,
// the reconnect hold (authenticated clients only, capped), and the lock confirmed by the probe.
#include "server/src/desktop/lock.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "tests/credentials/log_capture.hpp"
#include "tests/desktop/fakes.hpp"

namespace {

using namespace std::chrono_literals;
using quorix::LockOutcome;
using quorix::platform::LockState;

struct Timeline {
  base::ManualClock clock;
  std::shared_ptr<quorix::ConnectionActivity> activity =
      std::make_shared<quorix::ConnectionActivity>(clock);
  quorix::platform::SimSessionLock lock;
  kx_test::RecordingRunner runner;
  // Things that happen at a time (ms since the record's epoch): run when a sleep passes them.
  std::multimap<std::uint64_t, std::function<void()>> at;
  std::uint64_t sessions = 0;
  std::vector<std::uint64_t> open_at;  // when `open` ran

  std::uint64_t now() const { return activity->now_ms(); }
  void sleep(std::chrono::milliseconds d) {
    const std::uint64_t end = now() + static_cast<std::uint64_t>(d.count());
    while (!at.empty() && at.begin()->first <= end) {
      auto [t, fn] = *at.begin();
      at.erase(at.begin());
      if (t > now()) clock.advance(std::chrono::milliseconds(t - now()));
      fn();
    }
    if (end > now()) clock.advance(std::chrono::milliseconds(end - now()));
  }
  quorix::LockPlatform platform() {
    quorix::LockPlatform p;
    p.lock = &lock;
    p.runner = &runner;
    p.sleep = [this](std::chrono::milliseconds d) { sleep(d); };
    runner.answer = [this](const std::vector<std::string>& argv) -> base::Result<int> {
      if (argv.at(0) == "open") {
        open_at.push_back(now());
        lock.set_state(LockState::Locked);
      }
      return 0;
    };
    return p;
  }
  LockOutcome run(std::uint64_t disconnect_ms, std::uint64_t delay_ms = 22500) {
    clock.advance(std::chrono::milliseconds(disconnect_ms));
    quorix::LockWorkerInputs in;
    in.activity = activity;
    in.label = "detach";
    in.live_sessions = [this] { return sessions; };
    in.generation = quorix::LOCK_GENERATION.fetch_add(1) + 1;
    in.disconnect_ms = now();
    in.delay_ms = delay_ms;
    return quorix::lock_on_disconnect_worker(in, platform());
  }
};

TEST(LockOnDisconnect, LocksAfterTheBufferAndTheProbeConfirms) {
  kx_test::CapturingSink sink;
  Timeline t;
  ASSERT_EQ(t.run(10000), LockOutcome::Locked);
  EXPECT_EQ(t.open_at, (std::vector<std::uint64_t>{32500}));
  EXPECT_EQ(t.runner.calls(), (std::vector<std::vector<std::string>>{
                                  {"open", "/System/Library/CoreServices/ScreenSaverEngine.app"}}));
  EXPECT_TRUE(sink.contains("lock-on-disconnect: locking the local session label=detach"));
  EXPECT_TRUE(sink.contains("the lock probe reports the session locked"));
}

TEST(LockOnDisconnect, HoldTimelines) {
  struct Case {
    const char* name;
    std::function<void(Timeline&)> script;  // disconnect at 10000, buffer ends at 32500
    LockOutcome outcome;
    std::vector<std::uint64_t> open_at;
    bool hold_logged;
  };
  const std::vector<Case> cases = {
      // Authenticated 3 s before the buffer end, no session: lock 30 s after the auth.
      {"auth_3s_before_end",
       [](Timeline& t) {
         t.at.emplace(29500, [&t] { t.activity->stamp(t.activity->last_auth_ms); });
       },
       LockOutcome::Locked,
       {59500},
       true},
      // Connected (never authenticated) 5 s before the end: an unauthenticated peer holds nothing.
      {"unauthenticated_connect_does_not_hold",
       [](Timeline& t) {
         t.at.emplace(27500, [&t] { t.activity->stamp(t.activity->last_connect_ms); });
       },
       LockOutcome::Locked,
       {32500},
       false},
      // Keeps authenticating every 5 s without a session: the hold is capped 30 s after the end.
      {"keeps_reconnecting_capped",
       [](Timeline& t) {
         for (std::uint64_t ms = 30000; ms < 100000; ms += 5000)
           t.at.emplace(ms, [&t] { t.activity->stamp(t.activity->last_auth_ms); });
       },
       LockOutcome::Locked,
       {62500},
       true},
      // A session starts during the hold: no lock.
      {"session_starts_during_hold",
       [](Timeline& t) {
         t.at.emplace(31000, [&t] { t.activity->stamp(t.activity->last_auth_ms); });
         t.at.emplace(40000, [&t] { t.sessions = 1; });
       },
       LockOutcome::CameBack,
       {},
       true},
      // Back within the buffer.
      {"came_back",
       [](Timeline& t) { t.at.emplace(20000, [&t] { t.sessions = 1; }); },
       LockOutcome::CameBack,
       {},
       false},
      // A later disconnect supersedes this worker.
      {"superseded",
       [](Timeline& t) { t.at.emplace(20000, [] { quorix::LOCK_GENERATION++; }); },
       LockOutcome::Superseded,
       {},
       false},
  };
  for (const auto& c : cases) {
    kx_test::CapturingSink sink;
    Timeline t;
    c.script(t);
    EXPECT_EQ(t.run(10000), c.outcome) << c.name;
    EXPECT_EQ(t.open_at, c.open_at) << c.name;
    EXPECT_EQ(sink.contains("a client is reconnecting — holding the lock"), c.hold_logged)
        << c.name;
  }
}

TEST(LockOnDisconnect, ActivityAtOrBeforeTheDisconnectNeverHolds) {
  Timeline t;
  t.clock.advance(5000ms);
  t.activity->stamp(t.activity->last_auth_ms);
  ASSERT_EQ(t.run(0, 100), LockOutcome::Locked);
  EXPECT_EQ(t.open_at, (std::vector<std::uint64_t>{5100}));
}

TEST(LockOnDisconnect, UnconfirmedLockRetriesThenReportsTheFailure) {
  kx_test::CapturingSink sink;
  Timeline t;
  auto p = t.platform();
  t.runner.answer = [&t](const std::vector<std::string>&) -> base::Result<int> {
    t.open_at.push_back(t.now());
    return 0;  // the screen saver starts but the session is never locked
  };
  quorix::LockWorkerInputs in;
  in.activity = t.activity;
  in.label = "shield";
  in.live_sessions = [] { return std::uint64_t{0}; };
  in.generation = quorix::LOCK_GENERATION.fetch_add(1) + 1;
  in.disconnect_ms = t.now();
  in.delay_ms = 0;
  EXPECT_EQ(quorix::lock_on_disconnect_worker(in, p), LockOutcome::Failed);
  EXPECT_EQ(t.open_at.size(), 3u);
  EXPECT_EQ(sink.count("the screen saver started but the session does not report locked"), 3u);
  EXPECT_TRUE(sink.contains("lock-on-disconnect: failed to lock the session (see warning above)"));

  // open exits 1; the screen saver missing.
  kx_test::CapturingSink sink2;
  t.runner.answer = [](const std::vector<std::string>&) -> base::Result<int> { return 1; };
  in.generation = quorix::LOCK_GENERATION.fetch_add(1) + 1;
  EXPECT_EQ(quorix::lock_on_disconnect_worker(in, p), LockOutcome::Failed);
  EXPECT_EQ(sink2.count("open ScreenSaverEngine.app exited non-zero status=1"), 3u);
  t.lock.set_screen_saver(false);
  in.generation = quorix::LOCK_GENERATION.fetch_add(1) + 1;
  const auto calls = t.runner.calls().size();
  EXPECT_EQ(quorix::lock_on_disconnect_worker(in, p), LockOutcome::Failed);
  EXPECT_EQ(t.runner.calls().size(), calls);
  EXPECT_TRUE(sink2.contains("ScreenSaverEngine not found — cannot lock the screen"));
}

TEST(LockOnDisconnect, UnlockedScreenRefillsTheUnlockBudgetUnknownLeavesIt) {
  for (auto [state, reset] : {std::pair{LockState::Unlocked, true},
                              {LockState::Unknown, false},
                              {LockState::Locked, false}}) {
    Timeline t;
    t.lock.set_state(state);
    quorix::UNLOCK_SUBMISSIONS = 2;
    quorix::UNLOCK_GAVE_UP = true;
    t.run(0, 0);
    EXPECT_EQ(quorix::UNLOCK_SUBMISSIONS.load() == 0, reset);
    EXPECT_EQ(!quorix::UNLOCK_GAVE_UP.load(), reset);
  }
}

TEST(LockOnDisconnect, DelayKnob) {
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
      {std::nullopt, 22500},
      {"abc", 22500},
      {"-5", 22500},
      {"+1500", 1500},
      {" 1500 ", 1500},
      {"0", 0},
      {"+", 22500},
      {"", 22500},
      {"12a", 22500},
      {"18446744073709551616", 22500},
      {"18446744073709551615", 18446744073709551615ull}};
  for (const auto& [v, want] : cases)
    EXPECT_EQ(quorix::lock_on_disconnect_delay_from(v), want) << v.value_or("<unset>");
}

}  // namespace
