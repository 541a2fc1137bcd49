#include "common/rdp/rdpeudp/rdpeudp.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/rdp/core/pdu_error.hpp"

namespace rdp::rdpeudp {
namespace {

std::uint16_t get16(Cursor& c) {
  std::uint16_t v = static_cast<std::uint16_t>((c.data[c.pos] << 8) | c.data[c.pos + 1]);
  c.pos += 2;
  return v;
}

std::uint32_t get32(Cursor& c) {
  std::uint32_t v = (std::uint32_t{c.data[c.pos]} << 24) | (std::uint32_t{c.data[c.pos + 1]} << 16) |
                    (std::uint32_t{c.data[c.pos + 2]} << 8) | std::uint32_t{c.data[c.pos + 3]};
  c.pos += 4;
  return v;
}

void put16(Sink& s, std::uint16_t v) {
  s.out[s.pos++] = static_cast<std::uint8_t>(v >> 8);
  s.out[s.pos++] = static_cast<std::uint8_t>(v);
}

void put32(Sink& s, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.out[s.pos++] = static_cast<std::uint8_t>(v >> shift);
}

void put_bytes(Sink& s, base::ByteView b) {
  std::copy(b.begin(), b.end(), s.out.begin() + static_cast<std::ptrdiff_t>(s.pos));
  s.pos += b.size();
}

void put_zeros(Sink& s, size_t n) {
  std::fill_n(s.out.begin() + static_cast<std::ptrdiff_t>(s.pos), n, std::uint8_t{0});
  s.pos += n;
}

base::Status need(const Cursor& c, size_t n, std::string_view what) {
  if (c.left() < n) return rdp::not_enough_bytes(what, c.left(), n);
  return base::ok_status();
}

base::Status room(const Sink& s, size_t n, std::string_view what) {
  if (s.left() < n) return rdp::not_enough_bytes(what, s.left(), n);
  return base::ok_status();
}

#define UDP_CHECK(expr)                   \
  do {                                    \
    auto udp_check_st_ = (expr);          \
    if (!udp_check_st_) return udp_check_st_.error(); \
  } while (0)

constexpr std::pair<std::uint16_t, const char*> kFlagNames[] = {
    {kSyn, "SYN"},         {kFin, "FIN"},
    {kAck, "ACK"},         {kData, "DATA"},
    {kFec, "FEC"},         {kCn, "CN"},
    {kCwr, "CWR"},         {kSackOption, "SACK_OPTION"},
    {kAckOfAcks, "ACK_OF_ACKS"}, {kSynLossy, "SYN_LOSSY"},
    {kAckDelayed, "ACK_DELAYED"}, {kCorrelationId, "CORRELATION_ID"},
    {kSynEx, "SYNEX"},
};

}  // namespace

std::string flags_to_string(std::uint16_t flags) {
  std::string out;
  std::uint16_t known = 0;
  for (const auto& [bit, name] : kFlagNames) {
    known = static_cast<std::uint16_t>(known | bit);
    if (!(flags & bit)) continue;
    if (!out.empty()) out += " | ";
    out += name;
  }
  std::uint16_t rest = static_cast<std::uint16_t>(flags & ~known);
  if (rest) {
    if (!out.empty()) out += " | ";
    out += fmt::format("0x{:x}", rest);
  }
  return out;
}

base::Result<FecHeader> FecHeader::decode(Cursor& c) {
  UDP_CHECK(need(c, kSize, "FecHeader"));
  FecHeader h;
  h.sn_source_ack = get32(c);
  h.receive_window_size = get16(c);
  h.flags = get16(c);
  return h;
}

base::Status FecHeader::encode(Sink& s) const {
  UDP_CHECK(room(s, kSize, "FecHeader"));
  put32(s, sn_source_ack);
  put16(s, receive_window_size);
  put16(s, flags);
  return base::ok_status();
}

base::Result<SynData> SynData::decode(Cursor& c) {
  UDP_CHECK(need(c, kSize, "SynData"));
  SynData d;
  d.initial_sequence_number = get32(c);
  d.upstream_mtu = get16(c);
  d.downstream_mtu = get16(c);
  return d;
}

base::Status SynData::encode(Sink& s) const {
  UDP_CHECK(room(s, kSize, "SynData"));
  put32(s, initial_sequence_number);
  put16(s, upstream_mtu);
  put16(s, downstream_mtu);
  return base::ok_status();
}

size_t AckVectorHeader::encoded_size() const { return (2 + elements.size() + 3) / 4 * 4; }

base::Result<AckVectorHeader> AckVectorHeader::decode(Cursor& c) {
  UDP_CHECK(need(c, 2, "AckVectorHeader"));
  size_t n = get16(c);
  UDP_CHECK(need(c, n, "AckVectorHeader"));
  AckVectorHeader h;
  h.elements.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::uint8_t b = c.data[c.pos++];
    h.elements.push_back({static_cast<std::uint8_t>(b >> 6), static_cast<std::uint8_t>(b & 0x3F)});
  }
  size_t pad = (4 - (2 + n) % 4) % 4;
  UDP_CHECK(need(c, pad, "AckVectorHeader"));
  c.pos += pad;
  return h;
}

base::Status AckVectorHeader::encode(Sink& s) const {
  size_t size = encoded_size();
  UDP_CHECK(room(s, size, "AckVectorHeader"));
  if (elements.size() > 0xFFFF)
    return rdp::invalid_field("AckVectorHeader", "uAckVectorSize", "more than 65535 elements");
  put16(s, static_cast<std::uint16_t>(elements.size()));
  for (const auto& e : elements) s.out[s.pos++] = static_cast<std::uint8_t>((e.state << 6) | (e.length & 0x3F));
  put_zeros(s, size - 2 - elements.size());
  return base::ok_status();
}

base::Result<CorrelationId> CorrelationId::decode(Cursor& c) {
  UDP_CHECK(need(c, kSize, "CorrelationId"));
  CorrelationId id;
  std::copy_n(c.data.begin() + static_cast<std::ptrdiff_t>(c.pos), 16, id.id.begin());
  c.pos += kSize;
  return id;
}

base::Status CorrelationId::encode(Sink& s) const {
  UDP_CHECK(room(s, kSize, "CorrelationId"));
  put_bytes(s, id);
  put_zeros(s, 16);
  return base::ok_status();
}

std::uint16_t wire_version(UdpVersion v) {
  switch (v) {
    case UdpVersion::V1: return 0x0001;
    case UdpVersion::V2: return 0x0002;
    case UdpVersion::V3: return 0x0101;
  }
  return 0x0001;
}

base::Result<SynDataEx> SynDataEx::decode_directional(Cursor& c, bool from_client_syn) {
  UDP_CHECK(need(c, 4, "SynDataEx"));
  SynDataEx ex;
  ex.flags = get16(c);
  std::uint16_t ver = get16(c);
  switch (ver) {
    case 0x0001: ex.version = UdpVersion::V1; break;
    case 0x0002: ex.version = UdpVersion::V2; break;
    case 0x0101: ex.version = UdpVersion::V3; break;
    default: return rdp::invalid_field("SynDataEx", "uUdpVer", "unknown RDP-UDP protocol version");
  }
  if (ex.version == UdpVersion::V3 && from_client_syn) {
    UDP_CHECK(need(c, 32, "SynDataEx"));
    CookieHash hash;
    std::copy_n(c.data.begin() + static_cast<std::ptrdiff_t>(c.pos), 32, hash.begin());
    c.pos += 32;
    ex.cookie_hash = hash;
  }
  return ex;
}

base::Status SynDataEx::encode(Sink& s) const {
  UDP_CHECK(room(s, encoded_size(), "SynDataEx"));
  put16(s, flags);
  put16(s, wire_version(version));
  if (cookie_hash) put_bytes(s, *cookie_hash);
  return base::ok_status();
}

base::Result<SourcePayloadHeader> SourcePayloadHeader::decode(Cursor& c) {
  UDP_CHECK(need(c, kSize, "SourcePayloadHeader"));
  SourcePayloadHeader h;
  h.sn_coded = get32(c);
  h.sn_source_start = get32(c);
  return h;
}

base::Status SourcePayloadHeader::encode(Sink& s) const {
  UDP_CHECK(room(s, kSize, "SourcePayloadHeader"));
  put32(s, sn_coded);
  put32(s, sn_source_start);
  return base::ok_status();
}

base::Result<Datagram> Datagram::decode(base::ByteView bytes) {
  Cursor c(bytes);
  Datagram d;
  auto fec = FecHeader::decode(c);
  if (!fec) return fec.error();
  d.fec = fec.value();
  const std::uint16_t f = d.fec.flags;
  const bool syn = f & kSyn;
  if ((f & kAck) && !syn) {
    auto av = AckVectorHeader::decode(c);
    if (!av) return av.error();
    d.ack_vector = std::move(av).value().elements;
  }
  if ((f & kAckOfAcks) && !syn) {
    UDP_CHECK(need(c, 4, "AckOfAckVector"));
    c.pos += 4;
  }
  if (syn) {
    auto sd = SynData::decode(c);
    if (!sd) return sd.error();
    d.syn = sd.value();
    if (f & kCorrelationId) {
      auto id = CorrelationId::decode(c);
      if (!id) return id.error();
      d.correlation_id = id.value().id;
    }
    if (f & kSynEx) {
      auto ex = SynDataEx::decode_directional(c, !(f & kAck));
      if (!ex) return ex.error();
      d.syn_ex = std::move(ex).value();
    }
    // Whatever follows is the SYN's padding.
  } else if (f & kData) {
    auto sh = SourcePayloadHeader::decode(c);
    if (!sh) return sh.error();
    SourcePayload sp;
    sp.header = sh.value();
    sp.payload.assign(c.data.begin() + static_cast<std::ptrdiff_t>(c.pos), c.data.end());
    d.source = std::move(sp);
  }
  return d;
}

size_t Datagram::encoded_size() const {
  size_t n = FecHeader::kSize;
  if (ack_vector) n += AckVectorHeader{*ack_vector}.encoded_size();
  if (source) n += SourcePayloadHeader::kSize + source->payload.size();
  if (syn) n += SynData::kSize;
  if (correlation_id) n += CorrelationId::kSize;
  if (syn_ex) n += syn_ex->encoded_size();
  return n;
}

base::Result<base::Bytes> Datagram::encode() const {
  // Sized exactly for the held parts, so any valid datagram fits.
  base::Bytes buf(encoded_size(), 0);
  Sink s(buf);
  UDP_CHECK(fec.encode(s));
  if (ack_vector) UDP_CHECK(AckVectorHeader{*ack_vector}.encode(s));
  if (source) {
    UDP_CHECK(source->header.encode(s));
    UDP_CHECK(room(s, source->payload.size(), "SourcePayload"));
    put_bytes(s, source->payload);
  }
  if (syn) UDP_CHECK(syn->encode(s));
  if (correlation_id) UDP_CHECK(CorrelationId{*correlation_id}.encode(s));
  if (syn_ex) UDP_CHECK(syn_ex->encode(s));
  buf.resize(s.pos);
  return buf;
}

}  // namespace rdp::rdpeudp
