// The multitransport offer decision: the cooldown, the round-trip gate, offers with and
// without a cookie registry, and what happens to a request still recorded as in flight.
#include "server/rdp/server/multitransport.hpp"
#include "tests/session_engine/support.hpp"

namespace {

using namespace kxtest;

class FakeRegistry final : public tessel::CookieRegistry {
 public:
  bool multitransport_suppressed() override { return suppressed; }
  std::shared_ptr<std::atomic<bool>> register_cookie(const std::array<std::uint8_t, 16>& cookie, std::uint32_t,
                                                     runtime::Sender<base::Bytes>) override {
    registered.push_back(cookie);
    return std::make_shared<std::atomic<bool>>(false);
  }
  void remove(const std::array<std::uint8_t, 16>& cookie) override { removed.push_back(cookie); }
  bool suppressed = false;
  std::vector<std::array<std::uint8_t, 16>> registered;
  std::vector<std::array<std::uint8_t, 16>> removed;
};

struct Subject {
  Subject() {
    server = tessel::RdpServerBuilder::create()
                 .with_addr({asio::ip::make_address("127.0.0.1"), 0})
                 .with_no_security()
                 .with_input_handler(std::make_unique<RecordingInput>())
                 .with_display_handler(std::make_unique<FixedDisplay>())
                 .build();
  }
  void decide() {
    tessel::acceptor::Acceptor acc(0, {800, 600}, {}, std::nullopt, std::nullopt);
    server->decide_multitransport_offer(acc);
  }
  CaptureSink sink;
  std::unique_ptr<tessel::RdpServer> server;
};

constexpr const char* kSuppressed = "multitransport offer SUPPRESSED";
constexpr const char* kWithheld = "multitransport offer WITHHELD";

TEST(MultitransportOffer, WithoutAHookNothingHappens) {
  Subject s;
  auto reg = std::make_shared<FakeRegistry>();
  reg->suppressed = true;
  s.server->cookie_registry = reg;
  s.server->link_rtt = std::make_shared<std::atomic<std::uint32_t>>(500);
  s.server->multitransport.protocol = 1;
  s.decide();
  EXPECT_EQ(s.sink.count(kSuppressed) + s.sink.count(kWithheld), 0u);
  EXPECT_EQ(s.server->multitransport.protocol, 1);
  EXPECT_TRUE(reg->removed.empty());
  EXPECT_FALSE(s.server->offered_cookie);
}

TEST(MultitransportOffer, RoundTripGateTable) {
  ASSERT_EQ(tessel::multitransport::offer_max_rtt_ms(), 80u);
  struct Case {
    std::uint32_t rtt;
    bool offered;
  };
  for (auto c : {Case{0, true}, Case{79, true}, Case{80, false}, Case{400, false}}) {
    Subject s;
    s.server->udp_offer = [] { return std::uint16_t{1}; };
    s.server->link_rtt = std::make_shared<std::atomic<std::uint32_t>>(c.rtt);
    s.decide();
    EXPECT_EQ(s.server->offered_cookie.has_value(), c.offered) << c.rtt;
    EXPECT_EQ(s.sink.count(kWithheld), c.offered ? 0u : 1u) << c.rtt;
  }
}

TEST(MultitransportOffer, CooldownWinsOverTheGateAndDropsTheRequestInFlight) {
  Subject s;
  auto reg = std::make_shared<FakeRegistry>();
  reg->suppressed = true;
  s.server->cookie_registry = reg;
  s.server->udp_offer = [] { return std::uint16_t{1}; };
  s.server->link_rtt = std::make_shared<std::atomic<std::uint32_t>>(200);
  s.server->multitransport = tessel::MultitransportRecord{7, {9}, 1, true};
  s.server->tunnel_bound = std::make_shared<std::atomic<bool>>(true);
  s.decide();
  EXPECT_EQ(s.sink.count(kSuppressed), 1u);
  EXPECT_EQ(s.sink.count(kWithheld), 0u);
  ASSERT_EQ(reg->removed.size(), 1u);
  EXPECT_EQ(reg->removed[0][0], 9);
  EXPECT_EQ(s.server->multitransport.protocol, 0);
  EXPECT_EQ(s.server->tunnel_bound, nullptr);
  EXPECT_TRUE(reg->registered.empty());
}

TEST(MultitransportOffer, OfferWithRegistryReplacesTheCookieInFlight) {
  Subject s;
  auto reg = std::make_shared<FakeRegistry>();
  s.server->cookie_registry = reg;
  s.server->udp_offer = [] { return std::uint16_t{2}; };
  s.server->multitransport = tessel::MultitransportRecord{7, {9}, 1, false};
  s.decide();
  ASSERT_EQ(reg->removed.size(), 1u);
  ASSERT_EQ(reg->registered.size(), 1u);
  ASSERT_TRUE(s.server->offered_cookie);
  EXPECT_EQ(*s.server->offered_cookie, reg->registered[0]);
  EXPECT_NE(s.server->tunnel_bound, nullptr);
  EXPECT_TRUE(s.server->tunnel_inbound.has_value());
  EXPECT_EQ(s.server->multitransport.protocol, 1) << "the record itself stays until the session start";
}

TEST(MultitransportOffer, OfferWithoutRegistryRegistersNothing) {
  Subject s;
  s.server->udp_offer = [] { return std::uint16_t{1}; };
  s.decide();
  EXPECT_TRUE(s.server->offered_cookie);
  EXPECT_FALSE(s.server->tunnel_inbound.has_value());
  EXPECT_EQ(s.server->tunnel_bound, nullptr);
}

TEST(MultitransportOffer, RequestIdsGrowByOne) {
  auto a = tessel::multitransport::new_offer(1);
  auto b = tessel::multitransport::new_offer(2);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->request_id, a->request_id + 1);
  EXPECT_EQ(b->requested_protocol, 2);
  EXPECT_NE(a->security_cookie, b->security_cookie);
}

}  // namespace
