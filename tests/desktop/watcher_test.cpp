// The headless-mode watcher as scenario tables on a manual clock: a timeline of live-session
// counts, the tracker's single pending wake-up, and a record of engages, restores (with their
// times in ms) and follow-up threads.
#include "server/src/desktop/watcher.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/src/virtual_display/headless.hpp"
#include "tests/credentials/log_capture.hpp"

namespace {

using namespace std::chrono_literals;

struct Rec {
  std::vector<std::string> trace;
};

// Records its restore with the clock's time.
struct FakeGuard {
  Rec* rec;
  const base::ManualClock* clock;
  base::MonoTime t0;
  bool stuck = false;
  bool live = true;
  FakeGuard(Rec* r, const base::ManualClock* c, base::MonoTime t, bool s)
      : rec(r), clock(c), t0(t), stuck(s) {}
  FakeGuard(FakeGuard&& o) noexcept
      : rec(o.rec), clock(o.clock), t0(o.t0), stuck(o.stuck), live(o.live) {
    o.live = false;
  }
  ~FakeGuard() {
    if (!live) return;
    rec->trace.push_back(fmt::format(
        "restore@{}",
        std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - t0).count()));
    if (stuck) quorix::virtual_display::DETACH_RESTORE_STUCK.store(true);
  }
};

struct Scenario {
  const char* name;
  std::vector<std::pair<int, std::uint64_t>> counts;  // (ms, count from then on)
  std::vector<std::string> trace;
  std::vector<std::string> logs;         // must appear
  std::vector<std::string> absent = {};  // must not appear
  bool engage_fails = false;
  bool stuck = false;
  std::optional<std::string> knob = std::nullopt;
  bool terminal = false;
  bool spawn_fails = false;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class WatcherScenario : public ::testing::TestWithParam<Scenario> {};

void run(const Scenario& s, kx_test::CapturingSink& sink, Rec& rec) {
  base::ManualClock clock;
  const base::MonoTime t0 = clock.now();
  auto ms_now = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - t0).count();
  };
  long long last_wait = -1;
  auto count_at = [&](long long t) {
    std::uint64_t c = 0;
    for (auto [at, n] : s.counts)
      if (at <= t) c = n;
    return c;
  };
  quorix::WatcherEnv env;
  env.clock = &clock;
  env.count = [&] { return count_at(ms_now()); };
  env.sleep = [&](std::chrono::milliseconds d) { clock.advance(d); };
  env.wait_wake = [&] {
    const long long now = ms_now();
    // A change since the last wait is a pending wake-up (at most one).
    for (auto [at, n] : s.counts) {
      if (at > last_wait && at <= now) {
        last_wait = now;
        return true;
      }
    }
    for (auto [at, n] : s.counts) {
      if (at > now) {
        clock.advance(std::chrono::milliseconds(at - now));
        last_wait = at;
        return true;
      }
    }
    return false;
  };
  env.spawn = [&](std::string what, std::function<void()>) {
    rec.trace.push_back("spawn " + what);
    return !s.spawn_fails;
  };
  env.stdout_is_terminal = s.terminal;
  env.restart_knob = s.knob;
  env.exit = [&](int status) { rec.trace.push_back(fmt::format("exit {}", status)); };

  quorix::WatcherConfig c;
  c.label = "detach";
  c.cell = std::make_shared<quorix::GuardSlot>("detach");
  c.vd = 2;
  c.home = 1;
  c.restore_windows = true;
  c.auto_unlock = true;
  c.activity = std::make_shared<quorix::ConnectionActivity>(clock);
  c.engage = [&](std::uint32_t, quorix::GuardSlot& cell) -> base::Status {
    rec.trace.push_back(fmt::format("engage@{}", ms_now()));
    if (s.engage_fails) return base::Error("CGBeginDisplayConfiguration (move-tx): CGError 1001");
    cell.put(FakeGuard(&rec, &clock, t0, s.stuck));
    return {};
  };
  quorix::virtual_display::DETACH_RESTORE_STUCK.store(false);
  quorix::headless_overlay_watcher(c, env);
  // A guard still in the cell (engaged at the end) restores when the cell goes.
  rec.trace.push_back("end");
  (void)sink;
}

TEST_P(WatcherScenario, Runs) {
  const auto& s = GetParam();
  kx_test::CapturingSink sink;
  Rec rec;
  run(s, sink, rec);
  auto want = s.trace;
  if (std::find(want.begin(), want.end(), "end") == want.end()) want.push_back("end");
  EXPECT_EQ(rec.trace, want);
  for (const auto& l : s.logs) EXPECT_TRUE(sink.contains(l)) << l;
  for (const auto& l : s.absent) EXPECT_FALSE(sink.contains(l)) << l;
}

const std::string kConnected = "RDP client connected — Mac is now headless via the virtual display";
const std::string kLast = "last RDP client disconnected";

INSTANTIATE_TEST_SUITE_P(
    Table, WatcherScenario,
    ::testing::Values(
        // Connect, then disconnect 10 s later: 750 ms debounce, 2.5 s grace in 75 ms polls.
        Scenario{"connect_disconnect",
                 {{0, 1}, {10000, 0}},
                 {"engage@750", "spawn gather", "spawn unlock", "restore@12550", "spawn sweep",
                  "spawn lock"},
                 {kConnected, kLast,
                  "overlay watcher woke label=detach was_zero=true now_zero=false count=1"}},
        Scenario{"debounce_flap",
                 {{0, 1}, {500, 0}},
                 {},
                 {"connection flapped during debounce — skipping install"},
                 {kConnected}},
        Scenario{"grace_flap",
                 {{0, 1}, {5000, 0}, {6000, 1}},
                 {"engage@750", "spawn gather", "spawn unlock", "end", "restore@6050"},
                 {"session flapped during grace (reactivation) — keeping headless overlay engaged"},
                 {kLast}},
        // Ends 0.2 s after the engage: the restore waits until 3 s after it.
        Scenario{"settle",
                 {{0, 1}, {950, 0}},
                 {"engage@750", "spawn gather", "spawn unlock", "restore@3750", "spawn sweep",
                  "spawn lock"},
                 {"waiting for WindowServer to settle before disengaging label=detach wait=250ms"}},
        // A new session during the settle: restore, then the pending wake-up engages again.
        Scenario{
            "reconnect_during_settle",
            {{0, 1}, {950, 0}, {3600, 1}},
            {"engage@750", "spawn gather", "spawn unlock", "restore@3750", "spawn sweep",
             "spawn lock", "engage@4500", "spawn gather", "spawn unlock", "end", "restore@4500"},
            {}},
        Scenario{
            "engage_error",
            {{0, 1}, {5000, 0}},
            {"engage@750"},
            {"could not engage headless overlay on client connect: CGBeginDisplayConfiguration "
             "(move-tx): CGError 1001"},
            {kLast, kConnected},
            true},
        // Engage error: later wake-ups with sessions are ignored until the count returns to 0.
        Scenario{"engage_error_no_retry",
                 {{0, 1}, {2000, 2}, {5000, 0}, {9000, 1}},
                 {"engage@750", "engage@9750"},
                 {},
                 {kLast},
                 true},
        Scenario{"stuck_restore_exits_69",
                 {{0, 1}, {10000, 0}},
                 {"engage@750", "spawn gather", "spawn unlock", "restore@12550", "exit 69", "end"},
                 {"exiting so launchd restarts a fresh process"},
                 {},
                 false,
                 true},
        Scenario{"stuck_restore_knob_off_carries_on",
                 {{0, 1}, {10000, 0}},
                 {"engage@750", "spawn gather", "spawn unlock", "restore@12550", "spawn sweep",
                  "spawn lock"},
                 {"restart-on-stuck is off"},
                 {"exiting so launchd"},
                 false,
                 true,
                 std::string(" No ")},
        Scenario{"stuck_restore_terminal_unknown_knob",
                 {{0, 1}, {10000, 0}},
                 {"engage@750", "spawn gather", "spawn unlock", "restore@12550", "spawn sweep",
                  "spawn lock"},
                 {"restart-on-stuck is off"},
                 {},
                 false,
                 true,
                 std::string("2"),
                 true},
        // A follow-up thread that cannot be created ends the watcher.
        Scenario{"spawn_failure_ends_the_watcher",
                 {{0, 1}, {10000, 0}},
                 {"engage@750", "spawn gather", "end", "restore@750"},
                 {"ERROR quorix failed to spawn thread label=detach"},
                 {kLast},
                 false,
                 false,
                 std::nullopt,
                 false,
                 true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(DetachRestartOnStuck, Rule) {
  struct Case {
    bool terminal;
    std::optional<std::string> v;
    bool want;
  };
  const Case cases[] = {
      {false, std::nullopt, true}, {true, std::nullopt, false}, {true, "  ", false},
      {false, "", true},           {true, "1", true},           {true, "ON", true},
      {true, " yes ", true},       {true, "True", true},        {false, "0", false},
      {false, " No ", false},      {false, "off", false},       {false, "FALSE", false},
      {true, "2", false},          {false, "2", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quorix::detach_restart_on_stuck(c.terminal, c.v), c.want)
        << c.terminal << " '" << c.v.value_or("<unset>") << "'";
}

TEST(WatcherLockGeneration, EachDisconnectStartsANewerWorker) {
  const auto before = quorix::LOCK_GENERATION.load();
  kx_test::CapturingSink sink;
  Rec rec;
  run(Scenario{"two", {{0, 1}, {10000, 0}, {20000, 1}, {30000, 0}}, {}, {}}, sink, rec);
  EXPECT_EQ(quorix::LOCK_GENERATION.load(), before + 2);
}

}  // namespace
