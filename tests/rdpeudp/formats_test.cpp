// RDPEUDP datagrams and RDPEMT tunnel PDUs: sizes and bytes of what the server sends, the
// directional cookie hash, and the errors a malformed datagram or tunnel PDU yields.
#include <gtest/gtest.h>

#include "common/rdp/core/pdu_error.hpp"
#include "common/rdp/rdpemt/rdpemt.hpp"
#include "common/rdp/rdpeudp/rdpeudp.hpp"

using namespace rdp::rdpeudp;
namespace emt = rdp::rdpemt;
using base::Bytes;

namespace {

Bytes hex(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

std::string text(const base::Error& e) { return fmt::format("{}", e); }

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

Bytes fec(std::uint32_t ack, std::uint16_t window, std::uint16_t flags) {
  return hex({int(ack >> 24), int(ack >> 16 & 0xFF), int(ack >> 8 & 0xFF), int(ack & 0xFF), window >> 8,
              window & 0xFF, flags >> 8, flags & 0xFF});
}

}  // namespace

TEST(UdpFlags, NamesJoinedAndUnknownBitsInHex) {
  EXPECT_EQ(flags_to_string(kSyn | kAck | kSynEx), "SYN | ACK | SYNEX");
  EXPECT_EQ(flags_to_string(kSyn | 0x8000), "SYN | 0x8000");
  EXPECT_EQ(flags_to_string(0x6000), "0x6000");
  EXPECT_EQ(flags_to_string(0), "");
}

TEST(AckVector, EncodedSizesAndElementBytes) {
  struct Case { size_t n; size_t size; };
  for (Case c : {Case{0, 4}, Case{1, 4}, Case{2, 4}, Case{3, 8}, Case{6, 8}, Case{7, 12}}) {
    AckVectorHeader h;
    h.elements.assign(c.n, AckVectorElement{0, 63});
    EXPECT_EQ(h.encoded_size(), c.size) << c.n;
    Bytes buf(c.size + 3, 0xEE);
    Sink s(buf);
    ASSERT_TRUE(h.encode(s)) << c.n;
    EXPECT_EQ(s.pos, c.size);
    EXPECT_EQ(buf[1], c.n);
    for (size_t i = 0; i < c.n; ++i) EXPECT_EQ(buf[2 + i], 0x3F);
    for (size_t i = 2 + c.n; i < c.size; ++i) EXPECT_EQ(buf[i], 0) << "padding";
  }
  Bytes wire = hex({0x00, 0x01, 0xC5, 0x00});
  Cursor c(wire);
  auto back = AckVectorHeader::decode(c);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->elements.size(), 1u);
  EXPECT_EQ(back->elements[0], (AckVectorElement{3, 5}));
  EXPECT_EQ(c.pos, 4u);
}

TEST(Datagram, ServerDatagramSizesRoundTrip) {
  Datagram synack;
  synack.fec = {0x10, 64, kSyn | kAck | kSynEx};
  synack.syn = SynData{0x1234, 1232, 1232};
  synack.syn_ex = SynDataEx{1, UdpVersion::V3, std::nullopt};
  Datagram ack;
  ack.fec = {7, 64, kAck};
  ack.ack_vector = std::vector<AckVectorElement>{{0, 5}, {0, 2}};
  Datagram data;
  data.fec = {7, 64, kAck | kData};
  data.ack_vector = std::vector<AckVectorElement>{{0, 1}};
  data.source = SourcePayload{{9, 9}, hex({1, 2, 3, 4, 5})};
  struct Case { const Datagram* d; size_t size; };
  for (Case c : {Case{&synack, 20}, Case{&ack, 12}, Case{&data, 25}}) {
    auto enc = c.d->encode();
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->size(), c.size);
    auto back = Datagram::decode(*enc);
    ASSERT_TRUE(back) << text(back.error());
    EXPECT_EQ(*back, *c.d);
  }
  auto enc = synack.encode();
  EXPECT_EQ(Bytes(enc->begin() + 16, enc->end()), hex({0x00, 0x01, 0x01, 0x01})) << "SynDataEx v3 without hash";
}

TEST(Datagram, CookieHashOnlyFromTheClientsVersion3Syn) {
  Bytes syn = fec(0xFFFFFFFF, 64, kSyn | kCorrelationId | kSynEx);
  append(syn, hex({0, 0, 0, 1, 0x04, 0xC0, 0x04, 0xC0}));  // SynData
  Bytes corr(32, 0);
  for (int i = 0; i < 16; ++i) corr[i] = static_cast<std::uint8_t>(0xA0 + i);
  for (int i = 16; i < 32; ++i) corr[i] = 0x55;  // reserved half, dropped
  append(syn, corr);
  append(syn, hex({0x00, 0x01, 0x01, 0x01}));
  Bytes hash(32);
  for (int i = 0; i < 32; ++i) hash[i] = static_cast<std::uint8_t>(i);
  append(syn, hash);

  auto d = Datagram::decode(syn);
  ASSERT_TRUE(d) << text(d.error());
  ASSERT_TRUE(d->correlation_id && d->syn_ex && d->syn_ex->cookie_hash);
  EXPECT_EQ((*d->correlation_id)[0], 0xA0);
  EXPECT_EQ((*d->correlation_id)[15], 0xAF);
  EXPECT_EQ(d->syn_ex->version, UdpVersion::V3);
  EXPECT_EQ((*d->syn_ex->cookie_hash)[31], 31);
  EXPECT_FALSE(d->ack_vector);
  EXPECT_FALSE(d->source);

  // The same bytes with ACK set: a SYN+ACK carries no hash; the 32 bytes are trailing padding.
  syn[7] |= kAck;
  auto sa = Datagram::decode(syn);
  ASSERT_TRUE(sa) << text(sa.error());
  ASSERT_TRUE(sa->syn_ex);
  EXPECT_FALSE(sa->syn_ex->cookie_hash);
  EXPECT_FALSE(sa->ack_vector) << "a SYN has no ack vector";

  // A version-3 client SYN cut inside its hash.
  syn[7] &= static_cast<std::uint8_t>(~kAck);
  syn.resize(syn.size() - 1);
  auto cut = Datagram::decode(syn);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(rdp::is_kind(cut.error(), rdp::PduErrorKind::NotEnoughBytes));
}

TEST(Datagram, PayloadPresenceFollowsTheFlags) {
  Bytes empty_data = fec(1, 64, kAck | kData);
  append(empty_data, hex({0, 0, 0, 0}));              // empty ack vector with padding
  append(empty_data, hex({0, 0, 0, 5, 0, 0, 0, 5}));  // source payload header
  auto d = Datagram::decode(empty_data);
  ASSERT_TRUE(d) << text(d.error());
  ASSERT_TRUE(d->source);
  EXPECT_TRUE(d->source->payload.empty());

  Bytes syn_data = fec(1, 64, kSyn | kData);
  append(syn_data, hex({0, 0, 0, 1, 0x04, 0xC0, 0x04, 0xC0, 9, 9, 9, 9, 9, 9, 9, 9}));
  auto s = Datagram::decode(syn_data);
  ASSERT_TRUE(s) << text(s.error());
  EXPECT_TRUE(s->syn);
  EXPECT_FALSE(s->source);

  Bytes aoa = fec(1, 64, kAck | kAckOfAcks | kData);
  append(aoa, hex({0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 8, 0, 0, 0, 8, 0x42}));
  auto a = Datagram::decode(aoa);
  ASSERT_TRUE(a) << text(a.error());
  ASSERT_TRUE(a->source);
  EXPECT_EQ(a->source->payload, hex({0x42}));
}

TEST(Datagram, MalformedInputIsRefusedWithItsKind) {
  auto synex = [](int ver_hi, int ver_lo) {
    Bytes b = fec(1, 64, kSyn | kSynEx);
    append(b, hex({0, 0, 0, 1, 0x04, 0xC0, 0x04, 0xC0, 0, 0, ver_hi, ver_lo}));
    return b;
  };
  Bytes ack_short = fec(1, 64, kAck);
  append(ack_short, hex({0, 5, 1, 2}));
  Bytes ack_nopad = fec(1, 64, kAck);
  append(ack_nopad, hex({0, 1, 1}));
  Bytes aoa_short = fec(1, 64, kAck | kAckOfAcks);
  append(aoa_short, hex({0, 0, 0, 0, 1, 2}));
  Bytes corr_short = fec(1, 64, kSyn | kCorrelationId);
  append(corr_short, hex({0, 0, 0, 1, 0x04, 0xC0, 0x04, 0xC0, 1, 2, 3}));
  Bytes data_short = fec(1, 64, kData);
  append(data_short, hex({0, 0, 0, 1}));
  struct Case { const char* name; Bytes bytes; rdp::PduErrorKind kind; const char* text; };
  std::vector<Case> cases = {
      {"empty", {}, rdp::PduErrorKind::NotEnoughBytes, "FecHeader"},
      {"short FEC header", hex({0, 0, 0, 0, 0, 0, 0}), rdp::PduErrorKind::NotEnoughBytes, "FecHeader"},
      {"ack vector longer than the datagram", ack_short, rdp::PduErrorKind::NotEnoughBytes, "AckVectorHeader"},
      {"ack vector padding missing", ack_nopad, rdp::PduErrorKind::NotEnoughBytes, "AckVectorHeader"},
      {"ack of acks cut", aoa_short, rdp::PduErrorKind::NotEnoughBytes, "AckOfAckVector"},
      {"correlation id cut", corr_short, rdp::PduErrorKind::NotEnoughBytes, "CorrelationId"},
      {"source header cut", data_short, rdp::PduErrorKind::NotEnoughBytes, "SourcePayloadHeader"},
      {"uUdpVer 3", synex(0, 3), rdp::PduErrorKind::InvalidField, "unknown RDP-UDP protocol version"},
      {"uUdpVer 0x0102", synex(1, 2), rdp::PduErrorKind::InvalidField, "unknown RDP-UDP protocol version"},
  };
  for (const auto& c : cases) {
    auto d = Datagram::decode(c.bytes);
    ASSERT_FALSE(d) << c.name;
    EXPECT_TRUE(rdp::is_kind(d.error(), c.kind)) << c.name << ": " << text(d.error());
    EXPECT_NE(text(d.error()).find(c.text), std::string::npos) << c.name << ": " << text(d.error());
  }
}

TEST(Datagram, EncodeIntoTooSmallBufferFails) {
  Bytes small(7);
  Sink s(small);
  auto st = FecHeader{}.encode(s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(rdp::is_kind(st.error(), rdp::PduErrorKind::NotEnoughBytes));
}

TEST(Tunnel, FixedPdus) {
  EXPECT_EQ(emt::TunnelCreateResponse::to_vec(0), hex({0x01, 0x04, 0x00, 0x04, 0, 0, 0, 0}));
  auto hr = emt::TunnelCreateResponse::decode(emt::TunnelCreateResponse::to_vec(0x80004005));
  ASSERT_TRUE(hr);
  EXPECT_EQ(*hr, 0x80004005u);

  Bytes ten(10, 0x77);
  auto data = emt::encode_tunnel_data(ten);
  ASSERT_TRUE(data);
  ASSERT_EQ(data->size(), 14u);
  EXPECT_EQ(Bytes(data->begin(), data->begin() + 4), hex({0x02, 0x0A, 0x00, 0x04}));
  auto payload = emt::tunnel_data_payload(*data);
  ASSERT_TRUE(payload);
  EXPECT_EQ(Bytes(payload->begin(), payload->end()), ten);

  EXPECT_FALSE(emt::encode_tunnel_data(Bytes(65536, 0))) << "the header could not describe it";
  EXPECT_TRUE(emt::encode_tunnel_data(Bytes(65535, 0)));
}

TEST(Tunnel, CreateRequestAndSubHeaders) {
  emt::SecurityCookie cookie{};
  for (int i = 0; i < 16; ++i) cookie[i] = static_cast<std::uint8_t>(0xC0 + i);
  Bytes req = emt::TunnelCreateRequest::to_vec(0x01020304, cookie);
  auto r = emt::TunnelCreateRequest::decode(req);
  ASSERT_TRUE(r) << text(r.error());
  EXPECT_EQ(r->request_id, 0x01020304u);
  EXPECT_EQ(r->cookie, cookie);
  EXPECT_EQ(r->total_length, 28u);

  // HeaderLength 6 with two sub-header bytes: the payload starts at offset 6.
  Bytes sub = hex({0x02, 0x03, 0x00, 0x06, 0xAA, 0xBB, 7, 8, 9});
  auto p = emt::tunnel_data_payload(sub);
  ASSERT_TRUE(p) << text(p.error());
  EXPECT_EQ(Bytes(p->begin(), p->end()), hex({7, 8, 9}));
  auto len = emt::complete_pdu_length(sub);
  ASSERT_TRUE(len);
  EXPECT_EQ(len->value_or(0), 9u);
  auto partial = emt::complete_pdu_length(Bytes(sub.begin(), sub.end() - 1));
  ASSERT_TRUE(partial);
  EXPECT_FALSE(*partial);
}

TEST(Tunnel, MalformedPdusAreRefused) {
  Bytes req20 = hex({0x00, 24, 0x00, 0x04});
  append(req20, Bytes(20, 0));
  Bytes short_payload = hex({0x00, 20, 0x00, 0x04});
  append(short_payload, Bytes(24, 0));
  struct Case { const char* name; Bytes bytes; rdp::PduErrorKind kind; const char* text; };
  std::vector<Case> req_cases = {
      {"header cut", hex({0x00, 24, 0}), rdp::PduErrorKind::NotEnoughBytes, "TunnelHeader"},
      {"HeaderLength 3", hex({0x00, 24, 0x00, 0x03, 0, 0, 0, 0}), rdp::PduErrorKind::InvalidField, "below the 4-byte minimum"},
      {"sub-headers missing", hex({0x00, 24, 0x00, 0x08, 0}), rdp::PduErrorKind::NotEnoughBytes, "TunnelHeader"},
      {"wrong action", hex({0x02, 24, 0x00, 0x04}), rdp::PduErrorKind::InvalidField, "not a CREATEREQUEST"},
      {"PayloadLength below 24", short_payload, rdp::PduErrorKind::InvalidField, "too short for CREATEREQUEST"},
      {"24 announced, 20 carried", req20, rdp::PduErrorKind::NotEnoughBytes, "TunnelCreateRequest"},
  };
  for (const auto& c : req_cases) {
    auto r = emt::TunnelCreateRequest::decode(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(rdp::is_kind(r.error(), c.kind)) << c.name << ": " << text(r.error());
    EXPECT_NE(text(r.error()).find(c.text), std::string::npos) << c.name << ": " << text(r.error());
  }
  auto past = emt::tunnel_data_payload(hex({0x02, 0x05, 0x00, 0x04, 1, 2}));
  ASSERT_FALSE(past);
  EXPECT_NE(text(past.error()).find("exceeds buffer"), std::string::npos) << text(past.error());
  EXPECT_FALSE(emt::complete_pdu_length(hex({0x02, 0x00, 0x00, 0x02})));
}
