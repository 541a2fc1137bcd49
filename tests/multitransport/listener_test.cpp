// The UDP multitransport listener driven in memory by an independent RDPEUDP/RDPEMT initiator:
// handshake, TLS over the reliable flow, binding by cookie and request id, tunnel data both
// ways (also across loss), and the attack tables: small spoofed SYNs, data before SYN, wrong and
// replayed cookies, SYN floods and proven-peer hoarding, SYNs on established peers, dead,
// unbound and idle tunnels. One test runs the real socket loop on loopback.
#include "server/rdp/server/multitransport/listener.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <functional>
#include <thread>

#include "tests/multitransport/dtls_client.hpp"
#include "tests/support/tls_test_context.hpp"
#include "tests/support/udp_initiator.hpp"

using namespace tessel::multitransport;
using base::Bytes;
using kx_test::TunnelClient;

namespace {

Cookie cookie(std::uint8_t v) {
  Cookie c{};
  c.fill(v);
  return c;
}

Address addr(int last_octet, std::uint16_t port = 40000) {
  return Address(asio::ip::make_address_v4(0x7F000000u | static_cast<unsigned>(last_octet)), port);
}

struct Session {
  BoundFlag bound;
  runtime::Receiver<Bytes> inbound;
};

struct Harness {
  ListenerConfig config;
  ListenerKnobs knobs;
  CookieRegistry registry;
  RetransmitCounter retransmits = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::unique_ptr<ListenerCore> core;
  std::uint64_t now = 0;
  // Drops a datagram when it returns true (direction: true = client to server).
  std::function<bool(bool, const Bytes&)> drop = [](bool, const Bytes&) { return false; };
  size_t sent_to_clients_bytes = 0;

  Harness() { knobs.dead_ms = 30000; }
  void start() {
    core = std::make_unique<ListenerCore>(config, knobs, kx_test::make_tls_server_context(),
                                          registry, retransmits);
  }

  Session offer(const Cookie& c, std::uint32_t request_id) {
    auto [tx, rx] = runtime::unbounded_channel<Bytes>();
    return {registry.register_cookie(c, request_id, std::move(tx)), std::move(rx)};
  }

  // Delivers client datagrams and the server's answers until nothing moves, then ticks time.
  void exchange(TunnelClient& c, const Address& a, std::vector<Bytes> from_client) {
    std::vector<Outgoing> out;
    std::deque<Bytes> queue(from_client.begin(), from_client.end());
    for (int guard = 0; guard < 100000 && !queue.empty(); ++guard) {
      Bytes d = std::move(queue.front());
      queue.pop_front();
      if (drop(true, d)) continue;
      core->on_datagram(a, d, now, out);
      deliver(c, a, out, queue);
    }
  }
  void deliver(TunnelClient& c, const Address& a, std::vector<Outgoing>& out,
               std::deque<Bytes>& queue) {
    for (auto& o : out) {
      if (o.to != a) continue;
      sent_to_clients_bytes += o.datagram.size();
      if (drop(false, o.datagram)) continue;
      for (auto& r : c.on_datagram(o.datagram, now)) queue.push_back(std::move(r));
    }
    out.clear();
  }
  void tick(TunnelClient& c, const Address& a, std::uint64_t ms) {
    now += ms;

    std::vector<Outgoing> out;
    core->on_tick(now, out);
    std::deque<Bytes> queue;
    deliver(c, a, out, queue);
    auto more = c.tick(now);
    queue.insert(queue.end(), more.begin(), more.end());
    exchange(c, a, std::vector<Bytes>(queue.begin(), queue.end()));
  }
  // Runs the flow until `done` or the time runs out.
  bool run_until(TunnelClient& c, const Address& a, const std::function<bool()>& done,
                 std::uint64_t max_ms = 20000) {
    for (std::uint64_t t = 0; t < max_ms && !done(); t += 25) tick(c, a, 25);
    return done();
  }
  bool connect(TunnelClient& c, const Address& a) {
    exchange(c, a, {c.syn()});
    return run_until(c, a, [&] { return c.create_response().has_value(); });
  }
};

std::vector<Bytes> drain(runtime::Receiver<Bytes>& rx) {
  std::vector<Bytes> out;
  while (auto b = rx.try_recv()) out.push_back(std::move(*b));
  return out;
}

}  // namespace

TEST(UdpListener, TunnelBindsByCookieAndCarriesDataBothWays) {
  Harness h;
  h.start();
  auto s = h.offer(cookie(1), 41);
  TunnelClient c(cookie(1), 41);
  ASSERT_TRUE(h.connect(c, addr(1)));
  EXPECT_EQ(*c.create_response(), 0u);
  EXPECT_EQ(c.flow().server_version(), 0x0002) << "a version-3 SYN is answered with version 2";
  EXPECT_TRUE(s.bound->load());
  EXPECT_TRUE(h.core->tunnel_bound(addr(1)));
  EXPECT_EQ(h.registry.size(), 0u);

  // Client to session: each RDP_TUNNEL_DATA payload arrives as one message.
  std::vector<Bytes> sent;
  for (int i = 0; i < 20; ++i) sent.push_back(Bytes(100 + i * 300, static_cast<std::uint8_t>(i)));
  std::vector<Bytes> dgs;
  for (const auto& p : sent)
    for (auto& d : c.send_data(p, h.now)) dgs.push_back(std::move(d));
  h.exchange(c, addr(1), dgs);
  std::vector<Bytes> got;
  ASSERT_TRUE(h.run_until(c, addr(1), [&] {
    for (auto& b : drain(s.inbound)) got.push_back(std::move(b));
    return got.size() == sent.size();
  }));
  EXPECT_EQ(got, sent);

  // Session to client.
  std::vector<Outgoing> out;
  for (int i = 0; i < 5; ++i)
    h.core->on_outbound({cookie(1), Bytes(2000, static_cast<std::uint8_t>(0x40 + i))}, h.now, out);
  std::deque<Bytes> q;
  h.deliver(c, addr(1), out, q);
  h.exchange(c, addr(1), std::vector<Bytes>(q.begin(), q.end()));
  ASSERT_TRUE(h.run_until(c, addr(1), [&] { return c.received().size() == 5; }));
  EXPECT_EQ(c.received()[4], Bytes(2000, 0x44));
}

TEST(UdpListener, ReliableFlowDeliversEverythingInOrderAcrossLoss) {
  Harness h;
  h.start();
  // About one datagram in seven lost, both ways (pseudo-random: a fixed stride would keep
  // hitting the same retransmission).
  std::uint32_t lcg = 12345;
  h.drop = [&](bool, const Bytes&) {
    lcg = lcg * 1103515245u + 12345u;
    return (lcg >> 16) % 7 == 0;
  };
  auto s = h.offer(cookie(2), 5);
  TunnelClient c(cookie(2), 5);
  ASSERT_TRUE(h.connect(c, addr(2)));
  Bytes all;
  std::vector<Bytes> dgs;
  for (int i = 0; i < 200; ++i) {
    Bytes p(1000);
    for (size_t k = 0; k < p.size(); ++k) p[k] = static_cast<std::uint8_t>(i * 7 + k);
    all.insert(all.end(), p.begin(), p.end());
    for (auto& d : c.send_data(p, h.now)) dgs.push_back(std::move(d));
  }
  h.exchange(c, addr(2), dgs);
  Bytes got;
  ASSERT_TRUE(h.run_until(
      c, addr(2),
      [&] {
        for (auto& b : drain(s.inbound)) got.insert(got.end(), b.begin(), b.end());
        return got.size() >= all.size();
      },
      60000))
      << got.size() << " of " << all.size() << ", client unacked " << c.flow().unacked();
  EXPECT_EQ(got, all);

  // And the other way: the server retransmits what the client did not acknowledge.
  std::vector<Outgoing> out;
  for (int i = 0; i < 100; ++i)
    h.core->on_outbound({cookie(2), Bytes(1500, static_cast<std::uint8_t>(i))}, h.now, out);
  std::deque<Bytes> q;
  h.deliver(c, addr(2), out, q);
  h.exchange(c, addr(2), std::vector<Bytes>(q.begin(), q.end()));
  ASSERT_TRUE(h.run_until(
      c, addr(2), [&] { return c.received().size() == 100; }, 60000))
      << c.received().size();
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(c.received()[i], Bytes(1500, static_cast<std::uint8_t>(i))) << i;
  EXPECT_GT(h.retransmits->load(), 0u) << "the server retransmitted what was lost";
}

TEST(UdpListener, CookieChecks) {
  struct Case {
    const char* name;
    Cookie presented;
    std::uint32_t request_id;
    bool binds;
  };
  const Case cases[] = {
      {"right cookie and request id", cookie(9), 77, true},
      {"unknown cookie", cookie(8), 77, false},
      {"right cookie, another session's request id", cookie(9), 78, false},
  };
  for (const auto& k : cases) {
    Harness h;
    h.start();
    auto s = h.offer(cookie(9), 77);
    TunnelClient c(k.presented, k.request_id);
    h.exchange(c, addr(3), {c.syn()});
    h.run_until(c, addr(3), [&] { return c.tls_up(); });
    h.run_until(
        c, addr(3), [&] { return c.create_response().has_value(); }, 1000);
    EXPECT_EQ(c.create_response().has_value(), k.binds) << k.name;
    EXPECT_EQ(s.bound->load(), k.binds) << k.name;
    if (!k.binds) {
      // A later request with the right cookie on the same peer is still accepted ...
      auto dgs = c.send_create_request(cookie(9), 77, h.now);
      h.exchange(c, addr(3), dgs);
      EXPECT_TRUE(h.run_until(c, addr(3), [&] { return c.create_response().has_value(); }))
          << k.name;
      EXPECT_TRUE(s.bound->load()) << k.name;
    }
  }
  // ... and once bound, a replayed cookie from another address finds nothing.
  Harness h;
  h.start();
  auto s = h.offer(cookie(4), 1);
  TunnelClient first(cookie(4), 1);
  ASSERT_TRUE(h.connect(first, addr(4)));
  TunnelClient replay(cookie(4), 1, 0x5000);
  h.exchange(replay, addr(5), {replay.syn()});
  h.run_until(replay, addr(5), [&] { return replay.tls_up(); });
  h.run_until(
      replay, addr(5), [&] { return replay.create_response().has_value(); }, 1000);
  EXPECT_FALSE(replay.create_response());
  EXPECT_FALSE(h.core->tunnel_bound(addr(5)));
  EXPECT_TRUE(h.core->tunnel_bound(addr(4)));
}

// On the lossy flow a Create Response can be lost, so the client repeats its request: the bound
// peer's own request is answered again; any other changes nothing.
TEST(UdpListener, BoundPeerRepeatingItsCreateRequestIsAnsweredAgain) {
  Harness h;
  h.start();
  auto s = h.offer(cookie(7), 21);
  TunnelClient c(cookie(7), 21);
  ASSERT_TRUE(h.connect(c, addr(7)));
  ASSERT_EQ(c.create_responses(), 1);
  h.exchange(c, addr(7), c.send_create_request(cookie(7), 21, h.now));
  EXPECT_TRUE(h.run_until(c, addr(7), [&] { return c.create_responses() == 2; }));
  EXPECT_EQ(c.create_response(), 0u);
  const struct {
    const char* name;
    Cookie cookie;
    std::uint32_t request_id;
  } others[] = {{"another request id", cookie(7), 22}, {"another cookie", cookie(8), 21}};
  for (const auto& k : others) {
    h.exchange(c, addr(7), c.send_create_request(k.cookie, k.request_id, h.now));
    h.run_until(
        c, addr(7), [] { return false; }, 500);
    EXPECT_EQ(c.create_responses(), 2) << k.name;
  }
  EXPECT_TRUE(s.bound->load());
  EXPECT_TRUE(h.core->tunnel_bound(addr(7)));
  // The binding still carries data to the session.
  h.exchange(c, addr(7), c.send_data(Bytes(10, 3), h.now));
  Bytes got;
  EXPECT_TRUE(h.run_until(c, addr(7), [&] {
    for (auto& b : drain(s.inbound)) got.insert(got.end(), b.begin(), b.end());
    return got.size() == 10;
  }));
}

TEST(UdpListener, TunnelDataBeforeBindingIsDroppedAndMalformedTunnelGivesUp) {
  Harness h;
  h.start();
  auto s = h.offer(cookie(6), 3);
  TunnelClient c(cookie(6), 3);
  c.auto_create = false;
  h.exchange(c, addr(6), {c.syn()});
  ASSERT_TRUE(h.run_until(c, addr(6), [&] { return c.tls_up(); }));
  h.exchange(c, addr(6), c.send_data(Bytes(10, 1), h.now));
  h.run_until(
      c, addr(6), [] { return false; }, 500);
  EXPECT_TRUE(drain(s.inbound).empty());
  h.exchange(c, addr(6), c.send_create_request(cookie(6), 3, h.now));
  ASSERT_TRUE(h.run_until(c, addr(6), [&] { return c.create_response().has_value(); }));
  // A header with HeaderLength below 4 gives the tunnel up: the session falls back to TCP.
  h.exchange(c, addr(6), c.send_raw(Bytes{0x02, 0x01, 0x00, 0x02, 0x00}, h.now));
  h.run_until(
      c, addr(6), [] { return false; }, 500);
  EXPECT_FALSE(s.bound->load());
  h.exchange(c, addr(6), c.send_data(Bytes(10, 1), h.now));
  h.run_until(
      c, addr(6), [] { return false; }, 500);
  EXPECT_TRUE(drain(s.inbound).empty());
}

TEST(UdpListener, UnauthenticatedSendersGetLittleOrNothing) {
  Harness h;
  h.start();
  std::vector<Outgoing> out;
  // Data from an unknown source: nothing sent, no peer.
  kx_test::UdpFlowClient flow;
  h.core->on_datagram(
      addr(10), Bytes{0, 0, 0, 0, 0, 64, 0, 0x0C, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 9}, 0, out);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(h.core->has_peer(addr(10)));
  // A SYN smaller than the SYN+ACK gets no answer; a padded one gets one no larger than itself.
  struct Case {
    size_t syn_len;
    size_t answer;
  };
  int octet = 20;
  for (Case k : {Case{16, 0}, Case{19, 0}, Case{20, 20}, Case{600, 600}, Case{1232, 1232},
                 Case{1400, 1232}}) {
    Bytes syn = flow.syn(false, static_cast<std::uint16_t>(k.syn_len));
    syn.resize(k.syn_len);
    h.core->on_datagram(addr(octet++), syn, 0, out);
    size_t total = 0;
    for (auto& o : out) total += o.datagram.size();
    EXPECT_EQ(total, k.answer) << k.syn_len;
    EXPECT_LE(total, k.syn_len);
    out.clear();
  }
}

// A SYN costs the listener nothing: a flood of them from many addresses and ports is answered
// (never with more bytes than it sent) and leaves no peer behind, so a real client that answers
// its SYN+ACK only after many more flood datagrams still gets in.
TEST(UdpListener, SynFloodLeavesNoStateAndALateAnswerStillCompletes) {
  Harness h;
  h.start();
  kx_test::UdpFlowClient flood;
  const Bytes syn = flood.syn();
  std::vector<Outgoing> out;
  size_t sent = 0;
  size_t answered = 0;
  auto flood_some = [&](int n) {
    for (int i = 0; i < n; ++i) {
      static int k = 0;
      ++k;
      sent += syn.size();
      h.core->on_datagram(addr(1 + k % 50, static_cast<std::uint16_t>(1000 + k % 30000)), syn,
                          h.now, out);
      for (auto& o : out) answered += o.datagram.size();
      out.clear();
    }
  };
  flood_some(2000);
  EXPECT_EQ(h.core->peer_count(), 0u);
  // The real client's SYN, then 200 flood SYNs (50 ms at 4,000/s), then its answer.
  auto s = h.offer(cookie(7), 9);
  TunnelClient c(cookie(7), 9);
  h.core->on_datagram(addr(99), c.syn(), h.now, out);
  ASSERT_EQ(out.size(), 1u);
  const Bytes synack = out[0].datagram;
  out.clear();
  flood_some(200);
  h.now += 50;
  h.exchange(c, addr(99), c.on_datagram(synack, h.now));
  EXPECT_TRUE(h.run_until(c, addr(99), [&] { return c.create_response().has_value(); }));
  flood_some(2000);
  EXPECT_LE(answered, sent) << "no more bytes than the flood sent";
  EXPECT_EQ(h.core->peer_count(), 1u);
  EXPECT_TRUE(h.core->tunnel_bound(addr(99)));
}

// Datagrams that do not decode, or that do not prove a handshake, create nothing: 8-byte
// SYN-flagged datagrams, SYNs cut short, acknowledgements and data that guess the number, and a
// right acknowledgement sent from another port or address, or too late.
TEST(UdpListener, OnlyAProvenHandshakeCreatesAPeer) {
  Harness h;
  h.start();
  std::vector<Outgoing> out;
  const Bytes syn8 = {0, 0, 0, 0, 0, 64, 0, 0x01};
  for (int i = 0; i < 100; ++i)
    h.core->on_datagram(addr(10 + i % 20, static_cast<std::uint16_t>(3000 + i)), syn8, 0, out);
  EXPECT_TRUE(out.empty()) << "an undecodable SYN gets no answer";
  EXPECT_EQ(h.core->peer_count(), 0u);

  // A real SYN+ACK, then its right answer replayed from elsewhere, and wrong answers from the
  // right address.
  kx_test::UdpFlowClient flow(0x1234);
  (void)flow.send(Bytes(40, 0x16), 0);
  h.core->on_datagram(addr(60), flow.syn(), 0, out);
  ASSERT_EQ(out.size(), 1u);
  auto answer = flow.receive(out[0].datagram, 0);
  out.clear();
  ASSERT_EQ(answer.size(), 2u) << "an acknowledgement and the first data datagram";
  const Bytes& pure_ack = answer[0];
  const Bytes& data = answer[1];
  Bytes wrong_ack = data;
  wrong_ack[3] ^= 0x40;
  Bytes far_seq = data;  // numbered well past the client's first few datagrams
  far_seq[19] = static_cast<std::uint8_t>(far_seq[19] + 20);
  far_seq[15] = far_seq[19];
  struct Case {
    const char* name;
    Address from;
    const Bytes* dg;
    std::uint64_t at;
  };
  const Case cases[] = {
      {"a pure acknowledgement (it does not name the client's number)", addr(60), &pure_ack, 10},
      {"the right data from another port", addr(60, 40001), &data, 10},
      {"the right data from another address", addr(61), &data, 10},
      {"data acknowledging another number", addr(60), &wrong_ack, 10},
      {"data numbered far past the first", addr(60), &far_seq, 10},
      {"the right data two cookie periods later", addr(60), &data, 2 * SynCookies::kPeriodMs + 10},
  };
  for (const auto& k : cases) {
    h.core->on_datagram(k.from, *k.dg, k.at, out);
    EXPECT_TRUE(out.empty()) << k.name;
    EXPECT_EQ(h.core->peer_count(), 0u) << k.name;
    out.clear();
  }
  // The right data in the next period still proves it.
  h.core->on_datagram(addr(60), data, SynCookies::kPeriodMs + 10, out);
  EXPECT_TRUE(h.core->has_peer(addr(60)));
  EXPECT_FALSE(out.empty()) << "the data is acknowledged";
}

// A repeated SYN (its SYN+ACK was lost) is answered again, each answer no larger than the SYN,
// and leaves nothing behind; a real client from an address whose ports flood still binds.
TEST(UdpListener, RepeatedSynsAreAnsweredWithoutState) {
  Harness h;
  h.start();
  kx_test::UdpFlowClient flow;
  std::vector<Outgoing> out;
  for (int port = 0; port < 100; ++port)
    h.core->on_datagram(addr(40, static_cast<std::uint16_t>(2000 + port)), flow.syn(), 0, out);
  out.clear();
  size_t answers = 0;
  for (int i = 0; i < 5; ++i) {
    const Bytes syn = flow.syn(true, static_cast<std::uint16_t>(100 + i * 200));
    h.core->on_datagram(addr(41), syn, static_cast<std::uint64_t>(i) * 10, out);
    for (const auto& o : out) EXPECT_LE(o.datagram.size(), syn.size());
    answers += out.size();
    out.clear();
  }
  EXPECT_EQ(answers, 5u) << "a lost SYN+ACK is answered again";
  EXPECT_EQ(h.core->peer_count(), 0u);
  auto s = h.offer(cookie(8), 3);
  TunnelClient c(cookie(8), 3);
  EXPECT_TRUE(h.connect(c, addr(40, 7000)));
}

// ~260 packet pairs (a SYN and any datagram that does not acknowledge the SYN+ACK) from as many
// addresses leave the peer table empty.
TEST(UdpListener, PacketPairsWithoutTheHandshakeDoNotFillTheTable) {
  Harness h;
  h.start();
  kx_test::UdpFlowClient flow;
  std::vector<Outgoing> out;
  const Bytes junk_ack = {0, 0, 0, 0, 0, 64, 0, 0x04, 0, 0, 0, 0};
  for (int i = 0; i < 300; ++i) {
    const Address a(asio::ip::make_address_v4(0x0A000000u | static_cast<unsigned>(i)), 5000);
    h.core->on_datagram(a, flow.syn(), 0, out);
    h.core->on_datagram(a, junk_ack, 0, out);
  }
  EXPECT_EQ(h.core->peer_count(), 0u);
  auto s = h.offer(cookie(9), 5);
  TunnelClient c(cookie(9), 5);
  EXPECT_TRUE(h.connect(c, addr(77)));
}

namespace {

// Completes the RDPEUDP handshake from `a` with one data datagram of junk (what a host holding
// peers needs to do), and returns whether the listener now holds a peer for it.
bool prove(Harness& h, const Address& a, std::uint32_t isn) {
  kx_test::UdpFlowClient f(isn);
  (void)f.send(Bytes(12, 0x5A), h.now);
  std::vector<Outgoing> out;
  h.core->on_datagram(a, f.syn(), h.now, out);
  if (out.size() != 1) return false;
  auto answer = f.receive(out[0].datagram, h.now);
  out.clear();
  for (const auto& d : answer) h.core->on_datagram(a, d, h.now, out);
  return h.core->has_peer(a);
}

}  // namespace

// One host completing handshakes from a few addresses and many ports holds at most its share of
// the table, and when many hosts fill it a newcomer still gets in; a bound tunnel never gives way.
TEST(UdpListener, VerifiedPeersAreBoundedPerAddressAndTheTableAlwaysTakesANewcomer) {
  Harness h;
  h.config.max_peers = 40;
  h.start();
  auto bound = h.offer(cookie(3), 33);
  TunnelClient first(cookie(3), 33);
  ASSERT_TRUE(h.connect(first, addr(200)));
  // One host: three addresses, 300 ports each.
  for (int i = 0; i < 900; ++i) {
    h.now += 1;
    EXPECT_TRUE(prove(h, addr(100 + i % 3, static_cast<std::uint16_t>(10000 + i)),
                      0x100u + static_cast<unsigned>(i)));
  }
  EXPECT_EQ(h.core->peer_count(), 1u + 3u * h.config.max_peers_per_address);
  // Many hosts, one port each, fill the table; each newcomer takes the place of the one heard
  // from least recently, never the bound tunnel's.
  for (int i = 0; i < 200; ++i) {
    h.now += 1;
    EXPECT_TRUE(
        prove(h, Address(asio::ip::make_address_v4(0x0A000000u | static_cast<unsigned>(i)), 6000),
              0x200u + static_cast<unsigned>(i)))
        << i;
    EXPECT_LE(h.core->peer_count(), h.config.max_peers);
  }
  EXPECT_TRUE(h.core->tunnel_bound(addr(200)));
  EXPECT_TRUE(bound.bound->load());
  auto s = h.offer(cookie(4), 44);
  TunnelClient late(cookie(4), 44);
  EXPECT_TRUE(h.connect(late, addr(201)));
  EXPECT_TRUE(h.core->tunnel_bound(addr(201)));
  EXPECT_TRUE(h.core->tunnel_bound(addr(200)));
}

// What counts as one host: an IPv6 /64, whatever its interface identifiers, and each IPv4
// address, also when a dual-stack socket shows it IPv4-mapped.
TEST(UdpListener, PerAddressBoundCountsAnIpv6Slash64AsOneHost) {
  struct Case {
    const char* name;
    std::string (*address)(int);
    size_t held;
  };
  const Case cases[] = {
      {"one /64", [](int i) { return "fd00:1:2:3::" + std::to_string(i + 1); }, 8},
      {"IPv4-mapped addresses", [](int i) { return "::ffff:10.0.0." + std::to_string(i + 1); }, 20},
      {"one IPv4-mapped address, many ports", [](int) { return std::string("::ffff:10.0.1.1"); },
       8},
  };
  for (const auto& k : cases) {
    Harness h;
    h.start();
    for (int i = 0; i < 20; ++i) {
      h.now += 1;
      EXPECT_TRUE(prove(
          h, Address(asio::ip::make_address(k.address(i)), static_cast<std::uint16_t>(9000 + i)),
          0x300u + static_cast<unsigned>(i)))
          << k.name;
    }
    EXPECT_EQ(h.core->peer_count(), k.held) << k.name;
  }
}

// A proven address that does not bind a session's tunnel within 10 s gives its slot back,
// however busy it keeps its flow; a bound one stays.
TEST(UdpListener, UnboundPeerExpiresAfterTenSeconds) {
  Harness h;
  h.start();
  auto s = h.offer(cookie(5), 55);
  TunnelClient bound(cookie(5), 55);
  ASSERT_TRUE(h.connect(bound, addr(50)));
  TunnelClient unbound(cookie(6), 66);  // a cookie no session issued
  h.exchange(unbound, addr(51), {unbound.syn()});
  ASSERT_TRUE(h.run_until(unbound, addr(51), [&] { return unbound.tls_up(); }));
  const std::uint64_t proven = h.now;
  std::vector<Outgoing> out;
  while (h.now < proven + h.config.unbound_timeout_ms) {
    // Both keep talking.
    h.tick(unbound, addr(51), 500);
    h.core->on_datagram(addr(51), unbound.flow().keepalive(), h.now, out);
    h.core->on_datagram(addr(50), bound.flow().keepalive(), h.now, out);
    out.clear();
    if (h.now + 500 < proven + h.config.unbound_timeout_ms) {
      EXPECT_TRUE(h.core->has_peer(addr(51))) << h.now;
    }
  }
  h.now += 600;
  h.core->on_tick(h.now, out);
  EXPECT_FALSE(h.core->has_peer(addr(51)));
  EXPECT_TRUE(h.core->tunnel_bound(addr(50)));
  EXPECT_TRUE(s.bound->load());
}

namespace {

// A blind sender: a SYN, then handshake bytes in DATA datagrams that guess the server's initial
// sequence number instead of having seen it.
Bytes blind_data(std::uint32_t ack_guess, std::uint32_t seq, base::ByteView payload) {
  Bytes d = {static_cast<std::uint8_t>(ack_guess >> 24),
             static_cast<std::uint8_t>(ack_guess >> 16),
             static_cast<std::uint8_t>(ack_guess >> 8),
             static_cast<std::uint8_t>(ack_guess),
             0,
             64,
             0,
             0x0C,
             0,
             0,
             0,
             0};
  for (int i = 0; i < 2; ++i)
    for (int sh = 24; sh >= 0; sh -= 8) d.push_back(static_cast<std::uint8_t>(seq >> sh));
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

Bytes tls_client_hello() {
  security::TlsClientOptions o;
  o.verify = false;
  auto ctx = std::move(security::TlsClientContext::create(o)).value();
  auto tls = std::move(security::TlsSession::client(ctx)).value();
  (void)tls.handshake();
  return tls.take_output();
}

}  // namespace

TEST(UdpListener, BlindSenderGetsBackNoMoreThanItSent) {
  for (bool lossy : {false, true}) {
    Harness h;
    h.knobs.lossy_delivery = true;
    auto der = kx_test::make_test_cert_der();
    h.core = std::make_unique<ListenerCore>(h.config, h.knobs, kx_test::make_tls_server_context(),
                                            h.registry, h.retransmits,
                                            *DtlsServerContext::from_der(der.cert, der.key));
    const Address victim = addr(lossy ? 51 : 50);
    size_t in = 0;
    size_t back = 0;
    std::vector<Outgoing> out;
    auto feed = [&](const Bytes& d) {
      in += d.size();
      h.core->on_datagram(victim, d, h.now, out);
    };
    kx_test::UdpFlowClient flow(0x4000);
    for (std::uint16_t syn_len : {std::uint16_t{60}, std::uint16_t{1232}}) {
      feed(flow.syn(true, syn_len, lossy));
      Bytes hello;
      if (lossy) {
        kx_test::Client dc;
        dc.step();
        hello = dc.take();
      } else {
        hello = tls_client_hello();
      }
      // Guesses of the server's number: the seed's first ordinals (what a predictable number
      // would be), nothing, zero.
      for (std::uint32_t guess :
           {h.config.server_isn_seed + 1u, h.config.server_isn_seed + 2u, 0xFFFFFFFFu, 0u})
        feed(blind_data(guess, 0x4001, hello));
      for (h.now = 0; h.now <= 60000; h.now += 25) {
        h.core->on_tick(h.now, out);
        if (h.now % 1000 == 0) feed(blind_data(h.config.server_isn_seed + 1u, 0x4001, hello));
      }
    }
    for (const auto& o : out) {
      EXPECT_EQ(o.to, victim);
      back += o.datagram.size();
      auto f = static_cast<std::uint16_t>((o.datagram[6] << 8) | o.datagram[7]);
      EXPECT_TRUE(f & 0x0001) << "only SYN+ACKs";
    }
    EXPECT_LE(back, in) << (lossy ? "DTLS" : "TLS") << " in " << in << " out " << back;
    EXPECT_EQ(h.core->binding_count(), 0u);
    RecordProperty(lossy ? "dtls_bytes_in_out" : "tls_bytes_in_out",
                   std::to_string(in) + "/" + std::to_string(back));
  }
}

TEST(UdpListener, SynNeverReplacesAnEstablishedPeer) {
  Harness h;
  h.start();
  auto s = h.offer(cookie(11), 2);
  TunnelClient c(cookie(11), 2);
  ASSERT_TRUE(h.connect(c, addr(11)));
  std::vector<Outgoing> out;
  kx_test::UdpFlowClient spoof(0x777);
  h.core->on_datagram(addr(11), spoof.syn(), h.now, out);
  EXPECT_TRUE(h.core->tunnel_bound(addr(11)));
  EXPECT_TRUE(s.bound->load());
  EXPECT_EQ(h.core->binding_count(), 1u);
}

TEST(UdpListener, DeadTunnelFallsBackThenIdlePeerIsEvicted) {
  Harness h;
  h.start();
  auto s = h.offer(cookie(12), 4);
  TunnelClient c(cookie(12), 4);
  ASSERT_TRUE(h.connect(c, addr(12)));
  const std::uint64_t last = h.now;
  std::vector<Outgoing> out;
  h.core->on_tick(last + 30000, out);
  EXPECT_TRUE(s.bound->load()) << "not yet past the threshold";
  EXPECT_FALSE(h.registry.multitransport_suppressed());
  EXPECT_FALSE(s.inbound.is_closed());
  h.core->on_tick(last + 30001, out);
  EXPECT_FALSE(s.bound->load());
  EXPECT_TRUE(s.inbound.is_closed())
      << "the session learns of the verdict when its inbound channel closes";
  EXPECT_EQ(h.core->binding_count(), 0u) << "what the session still sends is dropped";
  EXPECT_TRUE(h.registry.multitransport_suppressed());
  EXPECT_TRUE(h.core->has_peer(addr(12)));
  h.core->on_tick(last + 60001, out);
  EXPECT_FALSE(h.core->has_peer(addr(12)));
  EXPECT_EQ(h.core->binding_count(), 0u);
}

TEST(UdpListener, EndedSessionRetiresQuietly) {
  Harness h;
  h.start();
  auto s = h.offer(cookie(13), 6);
  TunnelClient c(cookie(13), 6);
  ASSERT_TRUE(h.connect(c, addr(13)));
  s.bound->store(false);  // the session ended
  std::vector<Outgoing> out;
  h.core->on_tick(h.now + 100, out);
  EXPECT_FALSE(h.registry.multitransport_suppressed())
      << "no cooldown for a tunnel that was not wedged";
}

TEST(UdpListener, RealSocketLoopOnLoopback) {
  asio::io_context io;
  CookieRegistry registry;
  auto [tx, rx] = runtime::unbounded_channel<Bytes>();
  auto bound = registry.register_cookie(cookie(21), 8, std::move(tx));
  auto [tun_tx, tun_rx] = tunnel_channel();
  auto sock = bind_udp(io.get_executor(), Address(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(sock);
  const Address server = sock->local_endpoint();
  ListenerCore core({}, {}, kx_test::make_tls_server_context(), registry, nullptr);
  asio::co_spawn(io, run_recv_loop(*sock, core, std::move(tun_rx)), asio::detached);
  std::thread th([&] { io.run(); });

  asio::io_context cio;
  asio::ip::udp::socket cs(cio, Address(asio::ip::make_address("127.0.0.1"), 0));
  cs.non_blocking(true);
  TunnelClient c(cookie(21), 8);
  auto t0 = std::chrono::steady_clock::now();
  auto ms = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count());
  };
  auto send_all = [&](const std::vector<Bytes>& v) {
    for (const auto& d : v) cs.send_to(asio::buffer(d), server);
  };
  send_all({c.syn()});
  std::array<std::uint8_t, 2048> buf;
  bool echoed = false;
  bool sent_data = false;
  while (ms() < 10000 && !echoed) {
    Address from;
    asio::error_code ec;
    size_t n = cs.receive_from(asio::buffer(buf), from, 0, ec);
    if (!ec) {
      send_all(c.on_datagram(base::ByteView(buf.data(), n), ms()));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      send_all(c.tick(ms()));
    }
    if (c.create_response() && !sent_data) {
      sent_data = true;
      send_all(c.send_data(Bytes(3000, 0x33), ms()));
    }
    if (auto in = rx.try_recv()) {
      EXPECT_EQ(*in, Bytes(3000, 0x33));
      tun_tx.send({cookie(21), Bytes(1500, 0x44)});
    }
    echoed = !c.received().empty();
  }
  EXPECT_TRUE(bound->load());
  ASSERT_TRUE(echoed);
  EXPECT_EQ(c.received()[0], Bytes(1500, 0x44));
  asio::post(io, [&] { sock->close(); });
  th.join();
}

TEST(UdpListener, LossyFlowCarriesTheTunnelOverDtls) {
  Harness h;
  h.knobs.lossy_delivery = true;
  auto der = kx_test::make_test_cert_der();
  auto dtls = DtlsServerContext::from_der(der.cert, der.key);
  ASSERT_TRUE(dtls);
  h.core = std::make_unique<ListenerCore>(h.config, h.knobs, kx_test::make_tls_server_context(),
                                          h.registry, h.retransmits, *dtls);
  auto s = h.offer(cookie(30), 12);
  const Address a = addr(30);
  kx_test::UdpFlowClient flow(0x900);
  kx_test::Client dc;
  size_t largest = 0;
  // Routes client datagrams to the listener and its answers back until nothing moves.
  auto route = [&](std::vector<Bytes> from_client) {
    std::deque<Bytes> q(from_client.begin(), from_client.end());
    while (!q.empty()) {
      std::vector<Outgoing> out;
      h.core->on_datagram(a, q.front(), h.now, out);
      q.pop_front();
      for (auto& o : out) {
        largest = std::max(largest, o.datagram.size());
        for (auto& r : flow.receive(o.datagram, h.now)) q.push_back(std::move(r));
      }
    }
    Bytes in = flow.take_stream();
    if (!in.empty()) dc.give({in});
  };
  auto send_client_records = [&] {
    std::vector<Bytes> dgs;
    for (const auto& rec : kx_test::records(dc.take())) dgs.push_back(flow.send_one(rec, h.now));
    route(dgs);
  };
  route({flow.syn(true, 0, true)});
  ASSERT_TRUE(flow.established());
  for (int i = 0; i < 10 && !dc.step(); ++i) send_client_records();
  send_client_records();
  ASSERT_TRUE(SSL_is_init_finished(dc.ssl));
  EXPECT_STREQ(SSL_get_version(dc.ssl), "DTLSv1.2");

  // CREATEREQUEST through DTLS: bound, S_OK back.
  Bytes req = {0x00, 24, 0x00, 0x04, 12, 0, 0, 0, 0, 0, 0, 0};
  auto ck = cookie(30);
  req.insert(req.end(), ck.begin(), ck.end());
  SSL_write(dc.ssl, req.data(), static_cast<int>(req.size()));
  send_client_records();
  EXPECT_TRUE(s.bound->load());
  EXPECT_EQ(dc.read_all(), (Bytes{0x01, 0x04, 0x00, 0x04, 0, 0, 0, 0}));

  // Tunnel data both ways; each server datagram carries one DTLS record within the MTU.
  Bytes wave(600, 0x5A);
  Bytes pdu = {0x02, static_cast<std::uint8_t>(wave.size() & 0xFF),
               static_cast<std::uint8_t>(wave.size() >> 8), 0x04};
  pdu.insert(pdu.end(), wave.begin(), wave.end());
  SSL_write(dc.ssl, pdu.data(), static_cast<int>(pdu.size()));
  send_client_records();
  auto in = drain(s.inbound);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0], wave);
  std::vector<Outgoing> out;
  h.core->on_outbound({cookie(30), Bytes(2500, 0x66)}, h.now, out);
  ASSERT_GE(out.size(), 3u) << "2,504 tunnel bytes need three records of at most 1,000";
  for (auto& o : out) {
    EXPECT_LE(o.datagram.size(), 20u + DtlsConn::kMtu);
    flow.receive(o.datagram, h.now);
  }
  dc.give({flow.take_stream()});
  Bytes expected = {0x02, 0xC4, 0x09, 0x04};
  expected.insert(expected.end(), 2500, 0x66);
  EXPECT_EQ(dc.read_all(), expected);
  EXPECT_LE(largest, 1232u);
}

// A lossy flow never repeats a datagram: when its first DTLS ClientHellos are lost, the one
// that arrives carries a later sequence number, and it still proves the handshake.
TEST(UdpListener, LossyFlowWhoseFirstDatagramsAreLostStillGetsIn) {
  Harness h;
  h.knobs.lossy_delivery = true;
  auto der = kx_test::make_test_cert_der();
  h.core = std::make_unique<ListenerCore>(h.config, h.knobs, kx_test::make_tls_server_context(),
                                          h.registry, h.retransmits,
                                          *DtlsServerContext::from_der(der.cert, der.key));
  const Address a = addr(31);
  kx_test::UdpFlowClient flow(0x910);
  std::vector<Outgoing> out;
  h.core->on_datagram(a, flow.syn(true, 0, true), 0, out);
  ASSERT_EQ(out.size(), 1u);
  (void)flow.receive(out[0].datagram, 0);
  out.clear();
  kx_test::Client dc;
  dc.step();
  const Bytes hello = dc.take();
  for (int lost = 0; lost < 3; ++lost) (void)flow.send_one(hello, 0);  // never arrive
  h.core->on_datagram(a, flow.send_one(hello, 1000), 1000, out);
  EXPECT_TRUE(h.core->has_peer(a));
  EXPECT_FALSE(out.empty()) << "the DTLS handshake goes on (its cookie exchange)";
}
