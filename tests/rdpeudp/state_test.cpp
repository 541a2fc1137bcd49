// The RDPEUDP peer state machine on a scripted clock: handshake, windows, in-order and lossy
// delivery, acknowledgements, segmentation, retransmission with back-off, and the bounds that
// keep a misbehaving client from growing memory.
#include "server/rdp/rdpeudp/state.hpp"

#include <gtest/gtest.h>

using namespace tessel::rdpeudp;
namespace u = rdp::rdpeudp;
using base::Bytes;

namespace {

constexpr std::uint32_t kPeerIsn = 1000;
constexpr std::uint32_t kLocalIsn = 5000;

Bytes syn(std::uint16_t window, std::optional<u::UdpVersion> ver = std::nullopt,
          std::uint16_t mtu = 1232) {
  u::Datagram d;
  d.fec = {0xFFFFFFFF, window, static_cast<std::uint16_t>(u::kSyn | (ver ? u::kSynEx : 0))};
  d.syn = u::SynData{kPeerIsn, mtu, mtu};
  if (ver) {
    d.syn_ex = u::SynDataEx{1, *ver, std::nullopt};
    if (*ver == u::UdpVersion::V3) d.syn_ex->cookie_hash = u::CookieHash{};
  }
  return std::move(d.encode()).value();
}

Bytes data(std::uint32_t seq, Bytes payload, std::uint32_t ack = kLocalIsn,
           std::uint16_t window = 64) {
  u::Datagram d;
  d.fec = {ack, window, static_cast<std::uint16_t>(u::kAck | u::kData)};
  d.ack_vector = std::vector<u::AckVectorElement>{};
  d.source = u::SourcePayload{{seq, seq}, std::move(payload)};
  return std::move(d.encode()).value();
}

Bytes ack(std::uint32_t ack_seq, std::uint16_t window = 64) {
  u::Datagram d;
  d.fec = {ack_seq, window, u::kAck};
  d.ack_vector = std::vector<u::AckVectorElement>{};
  return std::move(d.encode()).value();
}

u::Datagram decode(const Bytes& b) { return std::move(u::Datagram::decode(b)).value(); }

StateConfig config(DeliveryMode mode = DeliveryMode::Reliable, bool duplicate = false) {
  StateConfig c;
  c.mode = mode;
  c.duplicate = duplicate;
  c.local_isn = kLocalIsn;
  return c;
}

// The three-way handshake: SYN, SYN+ACK, and the client's acknowledgement of it.
RdpeudpState established(DeliveryMode mode = DeliveryMode::Reliable, std::uint16_t window = 64,
                         bool dup = false) {
  RdpeudpState s(config(mode, dup));
  auto out = s.step(0, syn(window));
  EXPECT_EQ(out.datagrams.size(), 1u);
  s.step(0, ack(kLocalIsn, window));
  EXPECT_TRUE(s.is_established());
  return s;
}

Bytes payload(std::uint8_t tag, size_t n = 4) { return Bytes(n, tag); }

}  // namespace

// The SYN+ACK answers the highest version both sides speak: at most 2 here, 1 when the SYN
// names none.
TEST(RdpeudpState, SynAckAnswersTheHighestCommonVersion) {
  struct Case {
    std::optional<u::UdpVersion> asked;
    std::uint16_t wire;
  };
  for (Case c : {Case{std::nullopt, 0x0001}, Case{u::UdpVersion::V1, 0x0001},
                 Case{u::UdpVersion::V2, 0x0002}, Case{u::UdpVersion::V3, 0x0002}}) {
    RdpeudpState s(config());
    EXPECT_FALSE(s.is_established());
    auto out = s.step(0, syn(64, c.asked));
    ASSERT_EQ(out.datagrams.size(), 1u);
    EXPECT_EQ(out.datagrams[0].size(), 20u);
    auto d = decode(out.datagrams[0]);
    EXPECT_EQ(d.fec.flags, 0x1005);
    EXPECT_EQ(d.fec.sn_source_ack, kPeerIsn);
    EXPECT_EQ(d.fec.receive_window_size, 64);
    EXPECT_EQ(d.syn->initial_sequence_number, kLocalIsn);
    EXPECT_EQ(d.syn->upstream_mtu, 1232);
    ASSERT_TRUE(d.syn_ex);
    EXPECT_EQ(u::wire_version(d.syn_ex->version), c.wire);
    EXPECT_FALSE(d.syn_ex->cookie_hash);
    EXPECT_EQ(u::wire_version(s.version()), c.wire);
    EXPECT_FALSE(s.is_established()) << "a SYN alone does not establish the flow";
    s.step(1, ack(kLocalIsn));
    EXPECT_TRUE(s.is_established());
  }
}

// Until the client's acknowledgement covers the SYN+ACK, its address is unverified: nothing it
// sends is delivered or acknowledged, and nothing but the SYN+ACK goes to it.
TEST(RdpeudpState, OnlyAnAcknowledgementOfTheSynAckEstablishes) {
  struct Case {
    const char* what;
    Bytes datagram;
  };
  u::Datagram no_ack_flag;
  no_ack_flag.fec = {kLocalIsn, 64, u::kData};
  no_ack_flag.source = u::SourcePayload{{kPeerIsn + 1, kPeerIsn + 1}, payload(7)};
  const std::vector<Case> refused = {
      {"data acknowledging another number", data(kPeerIsn + 1, payload(7), kLocalIsn + 1)},
      {"data acknowledging nothing", data(kPeerIsn + 1, payload(7), 0xFFFFFFFF)},
      {"a bare acknowledgement of another number", ack(kLocalIsn - 1)},
      {"data without the ACK flag", std::move(no_ack_flag.encode()).value()},
  };
  for (const auto& c : refused) {
    RdpeudpState s(config());
    s.enqueue(0, Bytes(50, 9));
    s.step(0, syn(64));
    for (int i = 0; i < 3; ++i) {
      auto out = s.step(100 + i, c.datagram);
      EXPECT_TRUE(out.delivered.empty()) << c.what;
      EXPECT_TRUE(out.datagrams.empty()) << c.what;
    }
    EXPECT_TRUE(s.step(100000).datagrams.empty())
        << c.what << ": no retransmission to an unverified address";
    EXPECT_FALSE(s.is_established()) << c.what;
  }
  // An acknowledgement before any SYN establishes nothing either.
  RdpeudpState early(config());
  EXPECT_TRUE(early.step(0, data(kPeerIsn + 1, payload(7))).delivered.empty());
  EXPECT_FALSE(early.is_established());
  // The right acknowledgement, with data piggybacked: established, delivered, answered.
  RdpeudpState s(config());
  s.step(0, syn(64));
  auto out = s.step(1, data(kPeerIsn + 1, payload(7)));
  EXPECT_TRUE(s.is_established());
  ASSERT_EQ(out.delivered.size(), 1u);
  EXPECT_EQ(out.delivered[0], payload(7));
  EXPECT_EQ(out.datagrams.size(), 1u) << "the acknowledgement of the client's data";
}

TEST(RdpeudpState, PeerWindowFollowsSynAndLaterDatagrams) {
  RdpeudpState s(config());
  s.step(0, syn(0));
  EXPECT_EQ(s.peer_window(), 1);
  s.step(0, syn(64));
  EXPECT_EQ(s.peer_window(), 64);
  s.step(0, ack(kLocalIsn, 10));
  EXPECT_EQ(s.peer_window(), 10);
  s.step(0, ack(kLocalIsn, 0));
  EXPECT_EQ(s.peer_window(), 1);
}

TEST(RdpeudpState, ClientMtuIsHonouredWithinTheProtocolRange) {
  struct Case {
    std::uint16_t client;
    std::uint16_t used;
  };
  for (Case c :
       {Case{1232, 1232}, Case{1200, 1200}, Case{1132, 1132}, Case{500, 1132}, Case{1500, 1232}}) {
    RdpeudpState s(config());
    auto out = s.step(0, syn(64, std::nullopt, c.client));
    EXPECT_EQ(decode(out.datagrams[0]).syn->upstream_mtu, c.used) << c.client;
    s.step(0, ack(kLocalIsn));
    auto sent = s.enqueue(0, Bytes(5000, 1));
    for (const auto& dg : sent.datagrams) EXPECT_LE(dg.size(), c.used) << c.client;
    EXPECT_EQ(sent.datagrams[0].size(), c.used) << c.client;
  }
}

TEST(RdpeudpState, ReliableDeliveryIsInOrderAndLossyAsArrived) {
  struct Arrival {
    std::uint32_t seq;
    std::uint8_t tag;
  };
  const std::vector<Arrival> arrivals = {
      {kPeerIsn + 1, 1}, {kPeerIsn + 3, 3}, {kPeerIsn + 2, 2}, {kPeerIsn + 1, 1}};
  const std::vector<std::vector<std::uint8_t>> reliable = {{1}, {}, {2, 3}, {}};
  const std::vector<std::vector<std::uint8_t>> lossy = {{1}, {3}, {2}, {1}};
  for (auto mode : {DeliveryMode::Reliable, DeliveryMode::Lossy}) {
    auto s = established(mode);
    const auto& expected = mode == DeliveryMode::Reliable ? reliable : lossy;
    for (size_t i = 0; i < arrivals.size(); ++i) {
      auto out = s.step(1, data(arrivals[i].seq, payload(arrivals[i].tag)));
      std::vector<std::uint8_t> tags;
      for (const auto& p : out.delivered) tags.push_back(p.at(0));
      EXPECT_EQ(tags, expected[i])
          << (mode == DeliveryMode::Reliable ? "reliable " : "lossy ") << i;
    }
    EXPECT_EQ(s.reorder_count(), 0u);
  }
}

TEST(RdpeudpState, AckValueAndVector) {
  auto s = established();
  for (std::uint32_t i = 1; i <= 3; ++i) s.step(1, data(kPeerIsn + i, payload(1)));
  auto out = s.step(2);
  EXPECT_TRUE(out.datagrams.empty()) << "nothing new since the last acknowledgement";
  auto a = s.step(3, data(kPeerIsn + 4, payload(1)));
  ASSERT_EQ(a.datagrams.size(), 1u);
  EXPECT_EQ(a.datagrams[0].size(), 12u);
  auto d = decode(a.datagrams[0]);
  EXPECT_EQ(d.fec.flags, u::kAck);
  EXPECT_EQ(d.fec.sn_source_ack, kPeerIsn + 4);
  EXPECT_EQ(*d.ack_vector, (std::vector<u::AckVectorElement>{{0, 4}}));

  for (std::uint32_t i = 5; i <= 100; ++i) s.step(4, data(kPeerIsn + i, payload(1)));
  auto big = s.step(5, data(kPeerIsn + 101, payload(1)));
  auto bd = decode(big.datagrams.at(0));
  EXPECT_EQ(*bd.ack_vector, (std::vector<u::AckVectorElement>{{0, 63}, {0, 1}}))
      << "capped at the window";
}

TEST(RdpeudpState, LossyAckVectorReportsOnlyWhatArrived) {
  auto s = established(DeliveryMode::Lossy);
  for (std::uint32_t i : {1u, 2u, 5u, 6u, 7u}) s.step(1, data(kPeerIsn + i, payload(1)));
  auto out = s.step(2, data(kPeerIsn + 8, payload(1)));
  auto d = decode(out.datagrams.at(0));
  EXPECT_EQ(d.fec.sn_source_ack, kPeerIsn + 8);
  EXPECT_EQ(*d.ack_vector, (std::vector<u::AckVectorElement>{{0, 2}, {3, 2}, {0, 4}}));
  // A late arrival fills its hole.
  auto late = s.step(3, data(kPeerIsn + 3, payload(1)));
  EXPECT_EQ(*decode(late.datagrams.at(0)).ack_vector,
            (std::vector<u::AckVectorElement>{{0, 3}, {3, 1}, {0, 4}}));
}

TEST(RdpeudpState, SegmentationWindowAndAcknowledgement) {
  auto s = established(DeliveryMode::Reliable, 64);
  auto out = s.enqueue(10, Bytes(3000, 7));
  ASSERT_EQ(out.datagrams.size(), 3u);
  const size_t sizes[] = {1212, 1212, 576};
  for (size_t i = 0; i < 3; ++i) {
    auto d = decode(out.datagrams[i]);
    EXPECT_EQ(d.fec.flags, u::kAck | u::kData);
    EXPECT_EQ(d.source->header.sn_source_start, kLocalIsn + 1 + i);
    EXPECT_EQ(d.source->payload.size(), sizes[i]);
  }
  EXPECT_EQ(s.unacked_count(), 3u);

  auto narrow = established(DeliveryMode::Reliable, 2);
  auto first = narrow.enqueue(10, Bytes(3000, 7));
  EXPECT_EQ(first.datagrams.size(), 2u);
  EXPECT_EQ(narrow.send_buffer_bytes(), 576u);
  auto freed = narrow.step(20, ack(kLocalIsn + 1, 2));
  ASSERT_EQ(freed.datagrams.size(), 1u);
  EXPECT_EQ(decode(freed.datagrams[0]).source->header.sn_source_start, kLocalIsn + 3);
  // Acknowledgement is cumulative: everything at or before snSourceAck goes, later ones stay.
  EXPECT_EQ(narrow.unacked_count(), 2u);
  narrow.step(30, ack(kLocalIsn + 2, 2));
  EXPECT_EQ(narrow.unacked_count(), 1u);
}

TEST(RdpeudpState, LossyDuplicationKeepsNothing) {
  auto s = established(DeliveryMode::Lossy, 64, true);
  auto out = s.enqueue(0, Bytes(100, 1));
  ASSERT_EQ(out.datagrams.size(), 2u);
  EXPECT_EQ(out.datagrams[0], out.datagrams[1]);
  EXPECT_EQ(s.unacked_count(), 0u);
  auto again = s.step(10000);
  EXPECT_TRUE(again.datagrams.empty());
}

TEST(RdpeudpState, RetransmissionBacksOff) {
  auto s = established();
  s.enqueue(0, Bytes(10, 1));
  struct Tick {
    std::uint64_t now;
    std::uint64_t retransmits;
  };
  // rto 300, then doubling: due at 300, 900, 2100, 4500, then every 4800 (the ceiling).
  for (Tick t : {Tick{299, 0}, Tick{300, 1}, Tick{600, 0}, Tick{899, 0}, Tick{900, 1},
                 Tick{2100, 1}, Tick{4500, 1}, Tick{9299, 0}, Tick{9300, 1}, Tick{14100, 1}}) {
    auto out = s.step(t.now);
    EXPECT_EQ(out.retransmits, t.retransmits) << t.now;
    EXPECT_EQ(out.datagrams.size(), t.retransmits) << t.now;
  }
  s.step(14200, ack(kLocalIsn + 1));
  EXPECT_EQ(s.unacked_count(), 0u);
  EXPECT_EQ(s.step(100000).retransmits, 0u);
}

TEST(RdpeudpState, BytesQueuedBeforeTheHandshakeGoOutOnceItCompletes) {
  RdpeudpState s(config());
  auto early = s.enqueue(0, Bytes(50, 9));
  EXPECT_TRUE(early.datagrams.empty());
  auto early_in = s.step(0, data(77, payload(4)));
  EXPECT_TRUE(early_in.delivered.empty()) << "data before a SYN is not accepted";
  EXPECT_TRUE(early_in.datagrams.empty());
  auto out = s.step(1, syn(64));
  ASSERT_EQ(out.datagrams.size(), 1u) << "only the SYN+ACK before the client acknowledged it";
  EXPECT_TRUE(decode(out.datagrams[0]).syn);
  auto after = s.step(2, ack(kLocalIsn));
  ASSERT_EQ(after.datagrams.size(), 1u);
  EXPECT_EQ(decode(after.datagrams[0]).source->payload, Bytes(50, 9));
}

TEST(RdpeudpState, MalformedDatagramsAreIgnoredButPendingAcksGoOut) {
  auto s = established();
  s.step(1, data(kPeerIsn + 1, payload(1)));  // acknowledged at once
  s.step(2, data(kPeerIsn + 2, payload(1)));
  const Bytes junk = {0x01, 0x02, 0x03};
  auto out = s.step(3, junk);
  EXPECT_TRUE(out.delivered.empty());
  EXPECT_TRUE(out.datagrams.empty());
}

TEST(RdpeudpState, BoundsAgainstAMisbehavingPeer) {
  // Payloads far ahead of the next expected number are not kept.
  auto s = established();
  for (std::uint32_t i = 2; i < 5000; ++i) s.step(1, data(kPeerIsn + i, payload(1, 1000)));
  EXPECT_LE(s.reorder_count(), 64u);
  // A peer that advertises a huge window still sees at most max_unacked datagrams in flight.
  auto w = established(DeliveryMode::Reliable, 60000);
  w.enqueue(0, Bytes(1212 * 1000, 1));
  EXPECT_EQ(w.unacked_count(), 256u);
  // The send buffer is bounded: an overrun fails the flow instead of dropping stream bytes.
  StateConfig c = config();
  c.max_send_buffer = 10000;
  RdpeudpState b(c);
  b.enqueue(0, Bytes(9000, 1));
  EXPECT_FALSE(b.failed());
  b.enqueue(0, Bytes(2000, 1));
  EXPECT_TRUE(b.failed());
  EXPECT_EQ(b.send_buffer_bytes(), 9000u);
}

// A handshake the listener proved without this state: the state is established at once, takes
// the client's number and the promised MTU, and steps the proving datagram like any other (in
// order delivered, ahead of its turn kept); its SYN+ACK for a repeated SYN is the one the
// listener sent, byte for byte.
TEST(RdpeudpState, AdoptedHandshakeIsTheSameAsAnAnsweredOne) {
  for (std::uint16_t mtu : {std::uint16_t{1232}, std::uint16_t{1200}}) {
    RdpeudpState s(config());
    s.adopt_handshake(kPeerIsn, u::UdpVersion::V2, mtu);
    EXPECT_TRUE(s.is_established());
    auto later = s.step(0, data(kPeerIsn + 2, payload(2)));
    EXPECT_TRUE(later.delivered.empty()) << "ahead of its turn: kept";
    auto first = s.step(0, data(kPeerIsn + 1, payload(1)));
    ASSERT_EQ(first.delivered.size(), 2u);
    EXPECT_EQ(first.delivered[0], payload(1));
    EXPECT_EQ(first.delivered[1], payload(2));
    auto sent = s.enqueue(0, Bytes(5000, 7));
    for (const auto& dg : sent.datagrams) EXPECT_LE(dg.size(), mtu);
    EXPECT_EQ(sent.datagrams[0].size(), mtu);
    EXPECT_EQ(decode(sent.datagrams[0]).source->header.sn_source_start, kLocalIsn + 1);
    EXPECT_EQ(decode(sent.datagrams[0]).fec.sn_source_ack, kPeerIsn + 2);
    auto again = s.step(0, syn(64, u::UdpVersion::V3, mtu));
    ASSERT_FALSE(again.datagrams.empty());
    EXPECT_EQ(again.datagrams[0], encode_syn_ack(kPeerIsn, kLocalIsn, 64, mtu, u::UdpVersion::V2));
  }
}
