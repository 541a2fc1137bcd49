// The audit events of the connection guard as the logging facade receives them: names, levels,
// field order and types, sanitised client texts, and the peer each event concerns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/env.hpp"
#include "common/base/log.hpp"
#include "server/src/auth_guard.hpp"
#include "tests/auth_guard/capture_sink.hpp"

namespace quorix::auth_guard {
namespace {

using namespace std::chrono_literals;
using base::log::Level;
using kx_test::CapturedEvent;
using tessel::ConnectDecision;
using tessel::PeerAddress;

PeerAddress peer(std::string_view text, std::uint16_t port) {
  return {tessel::IpAddress::parse(text).value_or(tessel::IpAddress{}), port};
}

using Names = std::vector<std::string>;
const Names kCommon = {"schema_version", "quorix_version", "host", "event"};
Names with_common(const Names& rest) {
  Names n = kCommon;
  n.insert(n.end(), rest.begin(), rest.end());
  return n;
}

void expect_common(const CapturedEvent& e, const std::string& event) {
  EXPECT_EQ(e.target, "quorix::audit");
  EXPECT_EQ(e.message, "");
  EXPECT_EQ(e.number("schema_version"), 1);
  EXPECT_EQ(e.text("quorix_version"), "0.9.11");
  EXPECT_EQ(e.text("host"), host_name());
  EXPECT_EQ(e.text("event"), event);
}

class AuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::env::clear_overlay();
    base::log::set_sink(&sink);
  }
  void TearDown() override {
    base::log::set_sink(nullptr);
    base::env::clear_overlay();
  }
  base::ManualClock clock;
  kx_test::CaptureSink sink;
};

TEST_F(AuditTest, EveryEventWithItsFieldsInOrder) {
  GuardLimits l;
  l.max_attempts = 1;
  AuthGuard g(l, clock);
  const PeerAddress p = peer("192.0.2.1", 50123);

  ASSERT_EQ(g.on_connect(p), ConnectDecision::Accept);
  g.on_auth(p, {true, std::nullopt});
  g.on_fingerprint(p, {"WORKSTATION", 0x00080004, 22631, "WINDOWS/WINDOWS_NT"});
  base::Error err("connection reset");
  g.on_disconnect(p, 1234567891ns, &err);
  g.on_auth(p, {false, "[Credssp server error]\tcustom error\n"});
  ASSERT_EQ(g.on_connect(p), ConnectDecision::Refuse);  // rate limited (max 1)

  auto ev = sink.take();
  ASSERT_EQ(ev.size(), 6u);

  expect_common(ev[0], "accept");
  EXPECT_EQ(ev[0].level, Level::Info);
  EXPECT_EQ(ev[0].names(), with_common({"src_ip", "src_port"}));
  EXPECT_EQ(ev[0].text("src_ip"), "192.0.2.1");
  EXPECT_EQ(ev[0].number("src_port"), 50123);

  expect_common(ev[1], "auth");
  EXPECT_EQ(ev[1].level, Level::Info);
  EXPECT_EQ(ev[1].names(), with_common({"src_ip", "src_port", "outcome"}));
  EXPECT_EQ(ev[1].text("outcome"), "success");

  expect_common(ev[2], "fingerprint");
  EXPECT_EQ(ev[2].level, Level::Info);
  EXPECT_EQ(ev[2].names(), with_common({"src_ip", "src_port", "client_name", "rdp_version",
                                        "client_build", "platform"}));
  EXPECT_EQ(ev[2].text("client_name"), "WORKSTATION");
  EXPECT_EQ(ev[2].text("rdp_version"), "0x80004");
  EXPECT_EQ(ev[2].number("client_build"), 22631);
  EXPECT_EQ(ev[2].text("platform"), "WINDOWS/WINDOWS_NT");

  expect_common(ev[3], "disconnect");
  EXPECT_EQ(ev[3].level, Level::Info);
  EXPECT_EQ(ev[3].names(), with_common({"src_ip", "src_port", "duration_ms", "outcome"}));
  EXPECT_EQ(ev[3].number("duration_ms"), 1234);
  EXPECT_EQ(ev[3].text("outcome"), "failure");

  expect_common(ev[4], "auth");
  EXPECT_EQ(ev[4].level, Level::Warn);
  EXPECT_EQ(ev[4].names(), with_common({"src_ip", "src_port", "outcome", "reason"}));
  EXPECT_EQ(ev[4].text("outcome"), "did_not_complete");
  EXPECT_EQ(ev[4].text("reason"), "[Credssp server error] custom error ");

  expect_common(ev[5], "reject");
  EXPECT_EQ(ev[5].level, Level::Warn);
  EXPECT_EQ(ev[5].names(), with_common({"reason", "src_ip", "window_attempts"}));
  EXPECT_EQ(ev[5].text("reason"), "rate_limit");
  EXPECT_EQ(ev[5].number("window_attempts"), 1);
}

TEST_F(AuditTest, LockoutRejectCarriesRetryAfterAndNoPort) {
  AuthGuard g(GuardLimits{}, clock);
  const PeerAddress p = peer("2001:db8::5", 6000);
  for (int i = 0; i < 5; ++i) g.record_outcome(clock.now(), p.ip, true);
  clock.advance(500ms);
  (void)sink.take();
  ASSERT_EQ(g.on_connect(p), ConnectDecision::Refuse);
  auto ev = sink.take();
  ASSERT_EQ(ev.size(), 1u);
  expect_common(ev[0], "reject");
  EXPECT_EQ(ev[0].names(), with_common({"reason", "src_ip", "retry_after_secs"}));
  EXPECT_EQ(ev[0].text("reason"), "lockout");
  EXPECT_EQ(ev[0].text("src_ip"), "2001:db8::5");
  EXPECT_EQ(ev[0].number("retry_after_secs"), 29);
}

TEST_F(AuditTest, DisconnectOutcomeAndDuration) {
  struct Case {
    std::chrono::nanoseconds lasted;
    bool error;
    std::int64_t ms;
    const char* outcome;
  };
  const std::vector<Case> cases = {{0ns, true, 0, "failure"},
                                   {999999ns, true, 0, "failure"},
                                   {2999999999ns, true, 2999, "failure"},
                                   {3s, true, 3000, "success"},
                                   {100ms, false, 100, "success"},
                                   {3723004005006ns, false, 3723004, "success"}};
  for (const Case& c : cases) {
    AuthGuard g(GuardLimits{}, clock);
    const PeerAddress p = peer("::ffff:192.0.2.9", 1);
    ASSERT_EQ(g.on_connect(p), ConnectDecision::Accept);
    base::Error err("boom");
    (void)sink.take();
    g.on_disconnect(p, c.lasted, c.error ? &err : nullptr);
    auto ev = sink.take();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].text("src_ip"), "::ffff:192.0.2.9");  // mapped peers keep their form
    EXPECT_EQ(ev[0].number("duration_ms"), c.ms) << c.lasted.count();
    EXPECT_EQ(ev[0].text("outcome"), c.outcome) << c.lasted.count();
  }
}

TEST_F(AuditTest, ADisconnectAfterAFailedAuthenticationIsAFailureHoweverLate) {
  AuthGuard g(GuardLimits{}, clock);
  const PeerAddress p = peer("192.0.2.10", 4000);
  ASSERT_EQ(g.on_connect(p), ConnectDecision::Accept);
  g.on_auth(p, {false, "[X.224] general error"});
  base::Error err("no connection request");
  (void)sink.take();
  g.on_disconnect(p, 3s, &err);
  auto ev = sink.take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].text("outcome"), "failure");
  EXPECT_EQ(g.peer(p.ip)->failures, 1u) << "counted once, by the authentication";
}

TEST_F(AuditTest, ClientTextsAreSanitised) {
  AuthGuard g(GuardLimits{}, clock);
  const PeerAddress p = peer("192.0.2.2", 2);
  g.on_fingerprint(p, {std::string(250, 'n') + "\n", 0x000A0007, 1, "UNKNOWN/UNKNOWN"});
  g.on_fingerprint(p, {std::nullopt, 0x00080001, 2, "unknown"});
  g.on_fingerprint(p, {"evil\n{\"event\":\"accept\"}", 0, 3, "MACINTOSH/UNSPECIFIED"});
  g.on_auth(p, {false, std::nullopt});
  auto ev = sink.take();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].text("client_name"), std::string(200, 'n'));
  EXPECT_EQ(ev[0].text("rdp_version"), "0xa0007");
  EXPECT_EQ(ev[1].text("client_name"), "unknown");
  EXPECT_EQ(ev[1].text("rdp_version"), "0x80001");
  EXPECT_EQ(ev[2].text("client_name"), "evil {\"event\":\"accept\"}");
  EXPECT_EQ(ev[2].text("rdp_version"), "0x0");
  EXPECT_EQ(ev[3].text("reason"), "unknown");
}

TEST_F(AuditTest, AuthAndFingerprintCarryThePeerOfTheirConnection) {
  AuthGuard g(GuardLimits{}, clock);
  const PeerAddress live = peer("198.51.100.1", 1111);
  const PeerAddress cand = peer("203.0.113.9", 2222);
  ASSERT_EQ(g.on_connect(live), ConnectDecision::Accept);
  ASSERT_EQ(g.on_connect(cand), ConnectDecision::Accept);  // arrives while live sets up
  (void)sink.take();
  g.on_auth(live, {true, std::nullopt});
  g.on_fingerprint(live, {"LIVE", 0x80004, 1, "unknown"});
  g.on_auth(cand, {false, "[Credssp server error] custom error"});
  auto ev = sink.take();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].text("src_ip"), "198.51.100.1");
  EXPECT_EQ(ev[0].number("src_port"), 1111);
  EXPECT_EQ(ev[1].text("src_ip"), "198.51.100.1");
  EXPECT_EQ(ev[1].number("src_port"), 1111);
  EXPECT_EQ(ev[2].text("src_ip"), "203.0.113.9");
  EXPECT_EQ(ev[2].number("src_port"), 2222);
  // The failure counted for the candidate's address, not the live one.
  EXPECT_EQ(g.peer(cand.ip)->failures, 1u);
  EXPECT_EQ(g.peer(live.ip)->failures, 0u);
}

TEST_F(AuditTest, AuditSwitchOffSilencesEventsButNotDecisions) {
  base::env::set_overlay({{"QUORIX_AUDIT_LOG", "0"}});
  GuardLimits l;
  l.max_attempts = 2;
  AuthGuard g(l, clock);
  const PeerAddress p = peer("192.0.2.3", 3);
  EXPECT_EQ(g.on_connect(p), ConnectDecision::Accept);
  g.on_auth(p, {false, "x"});
  g.on_fingerprint(p, {"c", 1, 1, "unknown"});
  g.on_disconnect(p, 1s, nullptr);
  EXPECT_EQ(g.on_connect(p), ConnectDecision::Accept);
  EXPECT_EQ(g.on_connect(p), ConnectDecision::Refuse);
  EXPECT_TRUE(sink.take().empty());
  // Read afresh before each event: switching it back on takes effect at once.
  base::env::set_overlay({{"QUORIX_AUDIT_LOG", "yes"}});
  EXPECT_EQ(g.on_connect(p), ConnectDecision::Refuse);
  EXPECT_EQ(sink.take().size(), 1u);
}

}  // namespace
}  // namespace quorix::auth_guard
