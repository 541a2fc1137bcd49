// The cookie registry: binding by cookie and request id, one take per cookie, replacement and
// removal, the offer cooldown, offers and the env switches.
#include "server/rdp/server/multitransport/cookies.hpp"

#include <gtest/gtest.h>

#include "common/base/env.hpp"
#include "server/rdp/server/multitransport.hpp"
#include "server/rdp/server/multitransport/listener.hpp"

using namespace tessel::multitransport;

namespace {
Cookie cookie(std::uint8_t v) {
  Cookie c{};
  c.fill(v);
  return c;
}
}  // namespace

TEST(CookieRegistry, TakeNeedsCookieAndRequestIdAndHappensOnce) {
  CookieRegistry reg;
  auto [tx, rx] = runtime::unbounded_channel<base::Bytes>();
  auto flag = reg.register_cookie(cookie(1), 7, tx);
  EXPECT_FALSE(flag->load());
  EXPECT_FALSE(reg.take(cookie(2), 7)) << "unknown cookie";
  EXPECT_FALSE(reg.take(cookie(1), 8)) << "right cookie, wrong request id";
  EXPECT_EQ(reg.size(), 1u) << "a wrong request id leaves the entry";
  auto taken = reg.take(cookie(1), 7);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->bound->load());
  EXPECT_TRUE(flag->load()) << "the session's copy reads true too";
  EXPECT_FALSE(reg.take(cookie(1), 7)) << "a replayed cookie finds nothing";
  ASSERT_TRUE(taken->inbound.send(base::Bytes{1, 2}));
  EXPECT_EQ(rx.try_recv().value(), (base::Bytes{1, 2}));
}

TEST(CookieRegistry, ReRegisterReplacesAndRemoveDrops) {
  CookieRegistry reg;
  auto [tx1, rx1] = runtime::unbounded_channel<base::Bytes>();
  auto [tx2, rx2] = runtime::unbounded_channel<base::Bytes>();
  reg.register_cookie(cookie(3), 1, std::move(tx1));
  reg.register_cookie(cookie(3), 2, std::move(tx2));
  EXPECT_TRUE(rx1.is_closed()) << "the first entry's sender is dropped";
  EXPECT_FALSE(reg.take(cookie(3), 1));
  reg.remove(cookie(3));
  EXPECT_TRUE(rx2.is_closed());
  EXPECT_FALSE(reg.take(cookie(3), 2));
}

TEST(CookieRegistry, CooldownOnlyExtends) {
  CookieRegistry reg;
  EXPECT_FALSE(reg.multitransport_suppressed());
  reg.suppress_multitransport(std::chrono::seconds(600));
  reg.suppress_multitransport(std::chrono::seconds(0));
  EXPECT_TRUE(reg.multitransport_suppressed()) << "a shorter cooldown does not cut the longer one";
  CookieRegistry huge;
  huge.suppress_multitransport(std::chrono::seconds::max());
  EXPECT_TRUE(huge.multitransport_suppressed()) << "a cooldown past the clock's range saturates";
  CookieRegistry brief;
  brief.suppress_multitransport(std::chrono::seconds(0));
  EXPECT_FALSE(brief.multitransport_suppressed());
}

TEST(Offers, RequestIdsCountUpAndCookiesDiffer) {
  auto a = new_offer(1);
  auto b = new_offer(2);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->request_id, a->request_id + 1);
  EXPECT_EQ(b->requested_protocol, 2);
  EXPECT_NE(a->security_cookie, b->security_cookie);
}

TEST(Offers, LossyOfferSwitch) {
  base::env::set("QUORIX_UDP_OFFER_FECL", " On ");
  EXPECT_EQ(requested_protocol_knob(), 2);
  base::env::set("QUORIX_UDP_OFFER_FECL", "off");
  EXPECT_EQ(requested_protocol_knob(), 1);
  base::env::clear_overlay();
  EXPECT_EQ(requested_protocol_knob(), 1);
}

// The cooldown knob at 0, at the largest signed count of seconds and beyond: it saturates, so
// a large value is a long cooldown, never a negative one that suppresses nothing.
TEST(CookieRegistry, CooldownKnobSaturates) {
  constexpr std::uint64_t kMax = 9223372036854775807ull;
  struct Case {
    const char* value;
    std::uint64_t secs;
  } cases[] = {
      {"0", 0},
      {"600", 600},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"18446744073709551615", kMax},
  };
  for (const auto& c : cases) {
    base::env::set_overlay({{"QUORIX_UDP_MT_COOLDOWN_SECS", c.value}});
    auto knobs = ListenerKnobs::from_env();
    base::env::clear_overlay();
    EXPECT_EQ(knobs.cooldown_secs, c.secs) << c.value;
    CookieRegistry reg;
    if (knobs.cooldown_secs) reg.suppress_multitransport(std::chrono::seconds(knobs.cooldown_secs));
    EXPECT_EQ(reg.multitransport_suppressed(), c.secs != 0) << c.value;
  }
}
