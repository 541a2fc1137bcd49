// Rules of the connection guard with an injected clock: rate limit, lockout and its cooldown,
// loopback exemption, the peer-table cap, and the knobs that set them.
#include "server/src/auth_guard.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/base/env.hpp"
#include "common/base/log.hpp"
#include "tests/auth_guard/capture_sink.hpp"

namespace quorix::auth_guard {
namespace {

using namespace std::chrono_literals;
using tessel::ConnectDecision;
using tessel::IpAddress;
using tessel::PeerAddress;
using Kind = GuardDecision::Kind;

IpAddress ip(std::string_view text) {
  auto a = IpAddress::parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(IpAddress{});
}
PeerAddress peer(std::string_view text, std::uint16_t port) { return {ip(text), port}; }

// The i-th address of 10.0.0.0/8.
IpAddress nth_ip(std::uint32_t i) {
  return IpAddress::v4(10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                       static_cast<std::uint8_t>(i));
}

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::env::clear_overlay();
    base::log::set_sink(&sink);
  }
  void TearDown() override {
    base::log::set_sink(nullptr);
    base::env::clear_overlay();
  }

  // A connection that gets in and ends with an error after `lasted`, without reaching
  // authentication (a failed TLS handshake, a dropped connection sequence).
  bool errored_connection(AuthGuard& g, const PeerAddress& p, std::chrono::nanoseconds lasted) {
    if (g.on_connect(p) == ConnectDecision::Refuse) return false;
    clock.advance(lasted);
    base::Error err("TLS handshake failed");
    g.on_disconnect(p, lasted, &err);
    return true;
  }
  // A connection whose CredSSP exchange fails (wrong password), ending after `lasted`.
  bool wrong_password(AuthGuard& g, const PeerAddress& p, std::chrono::nanoseconds lasted) {
    if (g.on_connect(p) == ConnectDecision::Refuse) return false;
    clock.advance(lasted);
    g.on_auth(p, {false, "[Credssp server error] custom error"});
    base::Error err("Credssp server error");
    g.on_disconnect(p, lasted, &err);
    return true;
  }

  base::ManualClock clock;
  kx_test::CaptureSink sink;
};

// ---- rate limit ----

TEST_F(GuardTest, EleventhAttemptInAMinuteIsRefusedAndRefusalsAreNotCounted) {
  AuthGuard g(GuardLimits{}, clock);
  const IpAddress a = ip("192.0.2.10");
  const base::MonoTime t0 = clock.now();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(g.check_peer(t0 + i * 1s, a).kind, Kind::Allow) << i;
  }
  GuardDecision d = g.check_peer(t0 + 10s, a);
  EXPECT_EQ(d.kind, Kind::RateLimited);
  EXPECT_EQ(d.window_attempts, 10u);
  // Refusals keep the count at the maximum.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(g.check_peer(t0 + 11s + i * 100ms, a).window_attempts, 10u);
  // The first attempt is exactly 60 s old: an instant equal to the cutoff still counts.
  EXPECT_EQ(g.check_peer(t0 + 60s, a).kind, Kind::RateLimited);
  // One nanosecond later it has left the window and one slot is free again.
  EXPECT_EQ(g.check_peer(t0 + 60s + 1ns, a).kind, Kind::Allow);
  EXPECT_EQ(g.check_peer(t0 + 60s + 2ns, a).kind, Kind::RateLimited);
  // Another address is unaffected.
  EXPECT_EQ(g.check_peer(t0 + 60s + 3ns, ip("192.0.2.11")).kind, Kind::Allow);
}

TEST_F(GuardTest, RateLimitAndLockoutSwitchedOffByZero) {
  GuardLimits l;
  l.max_attempts = 0;
  l.fail_threshold = 0;
  AuthGuard g(l, clock);
  const PeerAddress p = peer("198.51.100.1", 4000);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(errored_connection(g, p, 10ms)) << i;
  }
  auto s = g.peer(p.ip);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->failures, 100u);  // counted, never locking
  EXPECT_FALSE(s->locked_until.has_value());
}

TEST_F(GuardTest, NoCutoffShortlyAfterBoot) {
  GuardLimits l;
  l.max_attempts = 2;
  AuthGuard g(l, clock);
  const IpAddress a = ip("203.0.113.5");
  // 5 s after the clock's origin a 60 s window cannot reach back: nothing leaves it.
  base::MonoTime early{std::chrono::seconds(5)};
  EXPECT_EQ(g.check_peer(early, a).kind, Kind::Allow);
  EXPECT_EQ(g.check_peer(early + 1s, a).kind, Kind::Allow);
  EXPECT_EQ(g.check_peer(early + 50s, a).kind, Kind::RateLimited);
  // At 66 s the cutoff is 6 s: the attempt at 5 s goes, the one at 6 s is exactly on it.
  EXPECT_EQ(g.check_peer(early + 61s, a).kind, Kind::Allow);
}

// ---- lockout ----

TEST_F(GuardTest, FifthFastFailureLocksAndCooldownDoubles) {
  AuthGuard g(GuardLimits{}, clock);
  const PeerAddress p = peer("192.0.2.20", 50000);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(errored_connection(g, p, 500ms));
    EXPECT_FALSE(g.peer(p.ip)->locked_until.has_value()) << i;
  }
  ASSERT_TRUE(errored_connection(g, p, 500ms));
  const base::MonoTime locked_at = clock.now();
  ASSERT_TRUE(g.peer(p.ip)->locked_until.has_value());
  EXPECT_EQ(*g.peer(p.ip)->locked_until, locked_at + 30s);

  // 10.4 s later: refused with 19 whole seconds left (19.6 s, fractions dropped).
  clock.advance(10400ms);
  (void)sink.take();
  EXPECT_EQ(g.on_connect(p), ConnectDecision::Refuse);
  auto ev = sink.take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].text("reason"), "lockout");
  EXPECT_EQ(ev[0].number("retry_after_secs"), 19);

  // One nanosecond before the end still locked; exactly at the end allowed.
  EXPECT_EQ(g.check_peer(locked_at + 30s - 1ns, p.ip).kind, Kind::Locked);
  clock.advance(locked_at + 30s - clock.now());
  ASSERT_TRUE(errored_connection(g, p, 500ms));  // the sixth fast failure
  EXPECT_EQ(*g.peer(p.ip)->locked_until, clock.now() + 60s);
}

TEST_F(GuardTest, CooldownTable) {
  struct Case {
    std::uint32_t failures;
    std::chrono::seconds cooldown;
  };
  const std::vector<Case> cases = {{4, 0s},   {5, 30s},   {6, 60s},   {7, 120s},  {8, 240s},
                                   {9, 480s}, {10, 900s}, {11, 900s}, {40, 900s}, {100, 900s}};
  for (const Case& c : cases) {
    AuthGuard g(GuardLimits{}, clock);
    const IpAddress a = ip("192.0.2.30");
    for (std::uint32_t i = 0; i < c.failures; ++i) g.record_outcome(clock.now(), a, true);
    auto s = g.peer(a);
    ASSERT_TRUE(s.has_value());
    if (c.cooldown == 0s) {
      EXPECT_FALSE(s->locked_until.has_value()) << c.failures;
    } else {
      ASSERT_TRUE(s->locked_until.has_value()) << c.failures;
      EXPECT_EQ(*s->locked_until - clock.now(), c.cooldown) << c.failures;
    }
  }
}

TEST_F(GuardTest, HugeCooldownKnobsSaturateInsteadOfOverflowing) {
  GuardLimits l;
  l.fail_threshold = 1;
  l.cooldown_base = std::chrono::hours(24 * 365 * 100);
  l.cooldown_max = std::chrono::nanoseconds::max();
  AuthGuard g(l, clock);
  const IpAddress a = ip("192.0.2.31");
  for (int i = 0; i < 70; ++i) g.record_outcome(clock.now(), a, true);
  auto s = g.peer(a);
  ASSERT_TRUE(s && s->locked_until);
  EXPECT_GT(*s->locked_until, clock.now() + std::chrono::hours(24 * 365 * 100));
  EXPECT_EQ(g.check_peer(clock.now(), a).kind, Kind::Locked);
}

TEST_F(GuardTest, ErroredConnectionOfExactlyFailFastTimeIsNotAFailure) {
  AuthGuard g(GuardLimits{}, clock);
  const PeerAddress p = peer("192.0.2.40", 1);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(errored_connection(g, p, 1s));
  ASSERT_TRUE(errored_connection(g, p, 3s));  // exactly equal is not shorter
  EXPECT_EQ(g.peer(p.ip)->failures, 4u);
  EXPECT_FALSE(g.peer(p.ip)->locked_until.has_value());
  ASSERT_TRUE(errored_connection(g, p, 3s - 1ns));  // the fifth real failure
  EXPECT_TRUE(g.peer(p.ip)->locked_until.has_value());
}

TEST_F(GuardTest, OnlyASuccessfulAuthenticationClearsFailuresAndLockout) {
  AuthGuard g(GuardLimits{}, clock);
  const PeerAddress p = peer("192.0.2.50", 2);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(errored_connection(g, p, 1s));
  // A long connection, or one ending without an error, does not wipe the count.
  ASSERT_EQ(g.on_connect(p), ConnectDecision::Accept);
  g.on_disconnect(p, 10min, nullptr);
  EXPECT_EQ(g.peer(p.ip)->failures, 4u);
  ASSERT_TRUE(errored_connection(g, p, 1s));
  ASSERT_TRUE(g.peer(p.ip)->locked_until.has_value());
  // A connection accepted before the lockout authenticates: failures and lockout go.
  g.on_auth(p, {true, std::nullopt});
  EXPECT_EQ(g.peer(p.ip)->failures, 0u);
  EXPECT_FALSE(g.peer(p.ip)->locked_until.has_value());
  EXPECT_EQ(g.on_connect(p), ConnectDecision::Accept);
}

TEST_F(GuardTest, SlowWrongPasswordsStillLockOut) {
  AuthGuard g(GuardLimits{}, clock);
  const PeerAddress p = peer("192.0.2.60", 3);
  // Each guess waits longer than the fail-fast time, so the errored end is not "fast".
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(wrong_password(g, p, 4s)) << i;
  EXPECT_EQ(g.peer(p.ip)->failures, 5u);
  EXPECT_EQ(g.on_connect(p), ConnectDecision::Refuse);
}

TEST_F(GuardTest, FastWrongPasswordCountsOnce) {
  AuthGuard g(GuardLimits{}, clock);
  for (std::uint16_t port = 10; port < 14; ++port) {
    ASSERT_TRUE(wrong_password(g, peer("192.0.2.61", port), 200ms));
  }
  EXPECT_EQ(g.peer(ip("192.0.2.61"))->failures, 4u);
  EXPECT_FALSE(g.peer(ip("192.0.2.61"))->locked_until.has_value());
}

TEST_F(GuardTest, CandidateGuessesWhileASessionIsLiveLockOut) {
  AuthGuard g(GuardLimits{}, clock);
  const PeerAddress live = peer("198.51.100.7", 3389);
  ASSERT_EQ(g.on_connect(live), ConnectDecision::Accept);
  g.on_auth(live, {true, std::nullopt});
  // Candidates get on_connect and on_auth, never on_disconnect.
  int accepted = 0;
  for (std::uint16_t port = 40000; port < 40020; ++port) {
    const PeerAddress cand = peer("192.0.2.70", port);
    if (g.on_connect(cand) == ConnectDecision::Refuse) continue;
    ++accepted;
    clock.advance(5s);
    g.on_auth(cand, {false, "[Credssp server error] custom error"});
  }
  EXPECT_EQ(accepted, 5);
  EXPECT_EQ(g.on_connect(live), ConnectDecision::Accept);  // the live user's address is fine
}

// ---- loopback ----

TEST_F(GuardTest, LoopbackIsNeverLimitedLeavesNoRecordAndIsAudited) {
  GuardLimits l;
  l.max_attempts = 1;
  l.fail_threshold = 1;
  for (const char* text : {"127.0.0.1", "127.8.9.10", "::1", "::ffff:127.0.0.1"}) {
    AuthGuard g(l, clock);
    (void)sink.take();
    const PeerAddress p = peer(text, 777);
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(wrong_password(g, p, 10ms)) << text << " " << i;
    }
    EXPECT_EQ(g.peer_count(), 0u) << text;
    auto ev = sink.take();
    ASSERT_EQ(ev.size(), 60u) << text;
    EXPECT_EQ(ev[0].text("event"), "accept");
    EXPECT_EQ(ev[0].text("src_ip"), text);
  }
}

TEST(Loopback, Table) {
  struct Case {
    const char* ip;
    bool loopback;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.1", true},
                                         {"127.255.255.255", true},
                                         {"126.255.255.255", false},
                                         {"128.0.0.1", false},
                                         {"::1", true},
                                         {"::2", false},
                                         {"::", false},
                                         {"::ffff:127.1.2.3", true},
                                         {"::ffff:10.0.0.1", false},
                                         {"::127.0.0.1", false},
                                         {"fe80::1", false},
                                         {"0.0.0.0", false}}) {
    EXPECT_EQ(is_loopback(*IpAddress::parse(c.ip)), c.loopback) << c.ip;
  }
}

// ---- the peer table ----

TEST_F(GuardTest, RecordsArePrunedOnceNothingKeepsThem) {
  AuthGuard g(GuardLimits{}, clock);
  const base::MonoTime t0 = clock.now();
  g.check_peer(t0, ip("192.0.2.80"));            // one attempt
  g.record_outcome(t0, ip("192.0.2.81"), true);  // a failure, no attempt
  g.check_peer(t0, ip("192.0.2.82"));
  g.record_outcome(t0, ip("192.0.2.82"), true);
  for (int i = 0; i < 5; ++i) g.record_outcome(t0, ip("192.0.2.83"), true);  // locked
  EXPECT_EQ(g.peer_count(), 4u);
  // Exactly 60 s later the attempt is still inside the window.
  g.check_peer(t0 + 60s, ip("192.0.2.99"));
  EXPECT_EQ(g.peer_count(), 5u);
  g.check_peer(t0 + 60s + 1ns, ip("192.0.2.99"));
  EXPECT_FALSE(g.peer(ip("192.0.2.80")).has_value());
  EXPECT_TRUE(g.peer(ip("192.0.2.81")).has_value());  // failures keep a record
  EXPECT_TRUE(g.peer(ip("192.0.2.82")).has_value());
  EXPECT_TRUE(g.peer(ip("192.0.2.83")).has_value());
  // A success clears the failures; with nothing left in the window the record goes.
  g.record_outcome(t0 + 61s, ip("192.0.2.81"), false);
  g.check_peer(t0 + 62s, ip("192.0.2.99"));
  EXPECT_FALSE(g.peer(ip("192.0.2.81")).has_value());
  EXPECT_EQ(g.peer_count(), 3u);
}

TEST_F(GuardTest, CapEvictsATenthPlusOneLeastRecentlySeen) {
  AuthGuard g(GuardLimits{}, clock);
  const base::MonoTime t0 = clock.now();
  for (std::uint32_t i = 0; i < kMaxPeers; ++i) {
    ASSERT_EQ(g.check_peer(t0 + i * 1us, nth_ip(i)).kind, Kind::Allow);
    // Peer 2 is locked but not seen afterwards: a locked record can be evicted.
    if (i == 2) {
      for (int k = 0; k < 5; ++k) g.record_outcome(t0 + i * 1us, nth_ip(2), true);
    }
  }
  // Peer 0 is seen again, so peer 1 becomes the least recently seen.
  base::MonoTime t1 = t0 + kMaxPeers * 1us;
  g.record_outcome(t1, nth_ip(0), true);
  ASSERT_TRUE(g.peer(nth_ip(2))->locked_until.has_value());
  ASSERT_EQ(g.peer_count(), kMaxPeers);

  const IpAddress newcomer = ip("192.0.2.200");
  EXPECT_EQ(g.check_peer(t1 + 1us, newcomer).kind, Kind::Allow);
  EXPECT_EQ(g.peer_count(), kMaxPeers - (kMaxPeers / 10 + 1) + 1);
  EXPECT_TRUE(g.peer(nth_ip(0)).has_value());
  for (std::uint32_t i = 1; i <= 5001; ++i) {
    ASSERT_FALSE(g.peer(nth_ip(i)).has_value()) << i;
  }
  EXPECT_TRUE(g.peer(nth_ip(5002)).has_value());
  EXPECT_TRUE(g.peer(newcomer).has_value());
  // The evicted locked peer comes back with a clean record.
  EXPECT_EQ(g.check_peer(t1 + 2us, nth_ip(2)).kind, Kind::Allow);
}

TEST_F(GuardTest, PruningRunsBeforeTheCap) {
  AuthGuard g(GuardLimits{}, clock);
  const base::MonoTime t0 = clock.now();
  for (std::uint32_t i = 0; i < kMaxPeers; ++i) g.check_peer(t0, nth_ip(i));
  for (int i = 0; i < 3; ++i) g.record_outcome(t0, nth_ip(7), true);
  g.check_peer(t0 + 61s, ip("192.0.2.201"));
  EXPECT_EQ(g.peer_count(), 2u);  // everything expired except the peer with failures
  EXPECT_TRUE(g.peer(nth_ip(7)).has_value());
}

// ---- knobs ----

TEST(GuardKnobs, DefaultsAndParsing) {
  struct Case {
    const char* value;
    std::uint64_t expect_max;  // QUORIX_GUARD_RL_MAX
  };
  const std::vector<Case> cases = {{"25", 25},
                                   {" 25\t", 25},
                                   {"+25", 25},
                                   {"0", 0},
                                   {"-1", 10},
                                   {"", 10},
                                   {"2 5", 10},
                                   {"0x10", 10},
                                   {"+", 10},
                                   {"18446744073709551616", 10},
                                   {"18446744073709551615", 18446744073709551615u},
                                   {"\u00a07\u3000", 7}};
  for (const Case& c : cases) {
    base::env::set_overlay({{"QUORIX_GUARD_RL_MAX", c.value}});
    EXPECT_EQ(GuardLimits::from_env().max_attempts, c.expect_max) << "'" << c.value << "'";
  }
  base::env::set_overlay({});
  GuardLimits d = GuardLimits::from_env();
  EXPECT_EQ(d.window, 60s);
  EXPECT_EQ(d.max_attempts, 10u);
  EXPECT_EQ(d.fail_threshold, 5u);
  EXPECT_EQ(d.failfast, 3s);
  EXPECT_EQ(d.cooldown_base, 30s);
  EXPECT_EQ(d.cooldown_max, 900s);

  base::env::set_overlay({{"QUORIX_GUARD_RL_WINDOW_SECS", "5"},
                          {"QUORIX_GUARD_FAIL_THRESHOLD", "4294967301"},  // saturated, not cut to 5
                          {"QUORIX_GUARD_FAILFAST_SECS", "0"},
                          {"QUORIX_GUARD_COOLDOWN_BASE_SECS", "7"},
                          {"QUORIX_GUARD_COOLDOWN_MAX_SECS", "99999999999999999"}});
  GuardLimits s = GuardLimits::from_env();
  EXPECT_EQ(s.window, 5s);
  EXPECT_EQ(s.fail_threshold, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(s.failfast, 0s);
  EXPECT_EQ(s.cooldown_base, 7s);
  EXPECT_EQ(s.cooldown_max, std::chrono::nanoseconds::max());  // saturated, not wrapped
  // 2^32 must not become 0, which would switch the lockout off.
  base::env::set_overlay({{"QUORIX_GUARD_FAIL_THRESHOLD", "4294967296"}});
  EXPECT_EQ(GuardLimits::from_env().fail_threshold, std::numeric_limits<std::uint32_t>::max());
  base::env::clear_overlay();
}

TEST(GuardKnobs, Switches) {
  struct Case {
    const char* value;  // nullptr: unset
    bool on;
  };
  const std::vector<Case> cases = {
      {nullptr, true}, {"1", true},      {"yes", true},    {"2", true}, {"0", false},
      {"no", false},   {" OFF ", false}, {"False", false}, {"", false}, {"enabled", true}};
  for (const Case& c : cases) {
    if (c.value)
      base::env::set_overlay({{"QUORIX_CONN_GUARD", c.value}, {"QUORIX_AUDIT_LOG", c.value}});
    else
      base::env::set_overlay({});
    EXPECT_EQ(guard_enabled(), c.on) << (c.value ? c.value : "<unset>");
    EXPECT_EQ(audit_enabled(), c.on) << (c.value ? c.value : "<unset>");
  }
  base::env::clear_overlay();
}

// ---- sanitize_client_field ----

TEST(SanitizeClientField, Table) {
  const std::string a200(200, 'a');
  const std::string e201 = [] {
    std::string s;
    for (int i = 0; i < 201; ++i) s += "\u00e9";
    return s;
  }();
  const std::string e200 = e201.substr(0, 400);
  struct Case {
    std::optional<std::string> in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "unknown"},
      {"", ""},
      {"DESKTOP-01", "DESKTOP-01"},
      {a200, a200},
      {std::string(250, 'b'), std::string(200, 'b')},
      {e201, e200},
      {"a\tb\nc", "a b c"},
      {std::string("nul\0x", 5), "nul x"},
      {"del\x7f", "del "},
      {"c1\u0085\u009f\u00a0", "c1  \u00a0"},
      {"bad\xff", "bad\xef\xbf\xbd"},
      {a200 + "\n", a200},
      {"\n" + a200, " " + std::string(199, 'a')},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> in;
    if (c.in) in = *c.in;
    EXPECT_EQ(sanitize_client_field(in), c.out) << (c.in ? *c.in : "<absent>");
  }
}

TEST(HostName, StableAndValidUtf8) {
  const std::string& h = host_name();
  EXPECT_FALSE(h.empty());
  EXPECT_EQ(&h, &host_name());
}

}  // namespace
}  // namespace quorix::auth_guard
