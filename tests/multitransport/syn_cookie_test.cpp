// The stateless SYN answer: the number proves the address, port and SYN it was issued for, only
// within its period and the next, and only to one of the client's first data datagrams; the MTU,
// version and delivery mode it promised come back from it. Then through the listener: a client's
// smaller MTU and older version survive the stateless handshake.
#include "server/rdp/server/multitransport/syn_cookie.hpp"

#include <gtest/gtest.h>

#include "server/rdp/server/multitransport/listener.hpp"
#include "tests/support/tls_test_context.hpp"
#include "tests/support/udp_initiator.hpp"

using namespace tessel::multitransport;
namespace u = rdp::rdpeudp;
using base::Bytes;

namespace {

Address at(const char* ip, std::uint16_t port) { return Address(asio::ip::make_address(ip), port); }

}  // namespace

TEST(SynCookies, AnsweredMtuIsTheClientsRoundedDownWithinTheProtocolRange) {
  struct Case {
    std::uint16_t ours, up, down, answered;
  };
  for (Case k :
       {Case{1232, 1232, 1232, 1232}, Case{1232, 1200, 1232, 1200}, Case{1232, 1210, 1210, 1200},
        Case{1232, 1190, 1300, 1182}, Case{1232, 1500, 1500, 1232}, Case{1232, 500, 500, 1132},
        Case{1232, 0, 0, 1132}, Case{1200, 1232, 1232, 1200}, Case{1100, 1232, 1232, 1100}})
    EXPECT_EQ(SynCookies::answer_mtu(k.ours, k.up, k.down), k.answered)
        << k.ours << " " << k.up << " " << k.down;
}

TEST(SynCookies, ANumberProvesOnlyItsOwnHandshake) {
  const auto cookies = SynCookies::create();
  ASSERT_TRUE(cookies);
  const Address from = at("127.0.0.7", 40000);
  for (std::uint32_t client_isn : {0x00C0FFEEu, 0xFFFFFFFEu, 0u}) {
    for (SynParams params :
         {SynParams{1232, u::UdpVersion::V2, false}, SynParams{1200, u::UdpVersion::V1, true},
          SynParams{1132, u::UdpVersion::V2, true}}) {
      const std::uint64_t issued_at = 3 * SynCookies::kPeriodMs + 100;
      const std::uint32_t isn = cookies->issue(from, client_isn, params, issued_at);
      // Its first data datagrams prove it, in this period and the next, with what it promised.
      for (std::uint32_t k = 1; k <= SynCookies::kFirstDatagrams; ++k) {
        for (std::uint64_t later : {std::uint64_t{0}, SynCookies::kPeriodMs}) {
          auto v = cookies->verify(from, isn, client_isn + k, 1232, issued_at + later);
          ASSERT_TRUE(v) << k << " " << later;
          EXPECT_EQ(v->local_isn, isn);
          EXPECT_EQ(v->client_isn, client_isn);
          EXPECT_EQ(v->params, params);
        }
      }
      struct Miss {
        const char* name;
        Address from;
        std::uint32_t acked, seq;
        std::uint64_t now;
      };
      const Miss misses[] = {
          {"another port", at("127.0.0.7", 40001), isn, client_isn + 1, issued_at},
          {"another address", at("127.0.0.8", 40000), isn, client_isn + 1, issued_at},
          {"the same as an IPv6 address", at("::ffff:127.0.0.9", 40000), isn, client_isn + 1,
           issued_at},
          {"a number off by one", from, isn + 1, client_isn + 1, issued_at},
          {"another promised MTU", from, isn ^ 1u, client_isn + 1, issued_at},
          {"another delivery mode", from, isn ^ 8u, client_isn + 1, issued_at},
          {"a datagram past the first few", from, isn, client_isn + SynCookies::kFirstDatagrams + 1,
           issued_at},
          {"the SYN's own number", from, isn, client_isn, issued_at},
          {"two periods later", from, isn, client_isn + 1, issued_at + 2 * SynCookies::kPeriodMs},
          {"a period earlier", from, isn, client_isn + 1, issued_at - SynCookies::kPeriodMs},
      };
      for (const auto& m : misses)
        EXPECT_FALSE(cookies->verify(m.from, m.acked, m.seq, 1232, m.now)) << m.name;
    }
  }
  // Another key (another process) gives other numbers.
  const auto other = SynCookies::create();
  ASSERT_TRUE(other);
  EXPECT_NE(cookies->issue(from, 1, {}, 0), other->issue(from, 1, {}, 0));
}

// Through the listener: the SYN+ACK promises the client's MTU (rounded down) and the version
// both speak, and the peer the proving datagram creates keeps to that MTU.
TEST(SynCookies, ClientMtuAndVersionSurviveTheStatelessHandshake) {
  struct Case {
    std::uint16_t client_mtu;
    bool synex;
    std::uint16_t mtu, version;
  };
  for (Case k : {Case{1232, true, 1232, 0x0002}, Case{1200, false, 1200, 0x0001},
                 Case{1150, true, 1132, 0x0002}}) {
    CookieRegistry registry;
    Cookie cookie{};
    cookie.fill(0x61);
    auto [tx, rx] = runtime::unbounded_channel<Bytes>();
    auto bound = registry.register_cookie(cookie, 5, std::move(tx));
    ListenerCore core({}, {}, kx_test::make_tls_server_context(), registry, nullptr);
    kx_test::TunnelClient c(cookie, 5, 0x4242, k.client_mtu);
    const Address a = at("127.0.0.20", 5555);
    size_t largest = 0;
    auto route = [&](std::vector<Outgoing> out) {
      std::deque<Outgoing> q(out.begin(), out.end());
      while (!q.empty()) {
        largest = std::max(largest, q.front().datagram.size());
        std::vector<Outgoing> more;
        for (const auto& d : c.on_datagram(q.front().datagram, 0)) core.on_datagram(a, d, 0, more);
        q.pop_front();
        q.insert(q.end(), more.begin(), more.end());
      }
    };
    std::vector<Outgoing> out;
    core.on_datagram(a, c.syn(k.synex), 0, out);
    ASSERT_EQ(out.size(), 1u);
    route(out);
    EXPECT_EQ(c.flow().server_mtu(), k.mtu) << k.client_mtu;
    EXPECT_EQ(c.flow().server_version(), k.version) << k.client_mtu;
    ASSERT_TRUE(c.create_response()) << k.client_mtu;
    largest = 0;
    out.clear();
    core.on_outbound({cookie, Bytes(6000, 0x77)}, 0, out);
    route(out);
    EXPECT_EQ(largest, k.mtu) << "tunnel data fills datagrams of the promised MTU";
    ASSERT_EQ(c.received().size(), 1u);
    EXPECT_EQ(c.received()[0], Bytes(6000, 0x77));
  }
}
