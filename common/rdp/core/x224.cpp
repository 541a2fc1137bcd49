#include "common/rdp/core/x224.hpp"

#include <algorithm>
#include <string_view>

#include "common/rdp/core/framing.hpp"

namespace rdp::core {

namespace {

constexpr std::string_view kCookiePrefix = "Cookie: mstshash=";
constexpr std::string_view kTokenPrefix = "Cookie:";
constexpr std::uint8_t kTypeNegReq = 0x01;
constexpr std::uint8_t kTypeNegRsp = 0x02;
constexpr std::uint8_t kTypeNegFailure = 0x03;
constexpr std::uint8_t kTypeCorrelationInfo = 0x06;
constexpr std::size_t kFixedPart = 6;  // code, dst-ref, src-ref, class
constexpr std::size_t kMaxLi = 254;

bool starts_with(base::ByteView v, std::string_view p) {
  return v.size() >= p.size() &&
         std::equal(p.begin(), p.end(), v.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// Reads the TPKT header and the fixed part of a connection TPDU; returns a reader over the
// variable part.
base::Result<base::ByteReader> open_connection_tpdu(base::ByteView frame, std::string_view what,
                                                    std::uint8_t expected_code,
                                                    std::uint16_t& src_ref) {
  base::ByteReader r(frame, what);
  auto tpkt = KX_TRY_CTX(decode_tpkt_header(r), std::string(what));
  if (tpkt.length != frame.size())
    return base::Error::msg("{}: TPKT length: header says {}, frame has {}", what, tpkt.length,
                            frame.size());
  std::uint8_t li = r.u8("length indicator");
  if (!r.ok()) return r.error();
  if (li < kFixedPart || li == 255)
    return base::Error::msg("{}: length indicator: invalid value {}", what, li);
  base::ByteReader t = r.sub(li, "length indicator");
  std::uint8_t code = t.u8("code");
  t.u16be("dst-ref");
  src_ref = t.u16be("src-ref");
  std::uint8_t cls = t.u8("class");
  if (!r.ok()) return r.error();
  if (!t.ok()) return t.error();
  if ((code & 0xF0) != expected_code)
    return base::Error::msg("{}: code: expected 0x{:02X}, got 0x{:02X}", what, expected_code, code);
  if ((cls & 0xF0) != 0)
    return base::Error::msg("{}: class: only class 0 is supported, got {}", what, cls >> 4);
  return t;
}

void write_header(base::ByteWriter& w, std::size_t variable, std::uint8_t code,
                  std::uint16_t src_ref) {
  encode_tpkt_header(w, static_cast<std::uint16_t>(kTpktHeaderSize + 1 + kFixedPart + variable));
  w.u8(static_cast<std::uint8_t>(kFixedPart + variable));
  w.u8(code);
  w.u16be(0);
  w.u16be(src_ref);
  w.u8(0);
}

void write_neg(base::ByteWriter& w, std::uint8_t type, std::uint8_t flags, std::uint32_t value) {
  w.u8(type);
  w.u8(flags);
  w.u16le(8);
  w.u32le(value);
}

}  // namespace

std::string security_protocol_to_string(std::uint32_t protocols) {
  static constexpr std::pair<std::uint32_t, std::string_view> kNames[] = {
      {kProtocolSsl, "SSL"},
      {kProtocolHybrid, "HYBRID"},
      {kProtocolRdstls, "RDSTLS"},
      {kProtocolHybridEx, "HYBRID_EX"},
      {kProtocolRdsaad, "RDSAAD"}};
  std::string out = "SecurityProtocol(";
  std::uint32_t rest = protocols;
  bool first = true;
  for (auto [bit, name] : kNames) {
    if ((protocols & bit) == 0) continue;
    if (!first) out += " | ";
    out += name;
    first = false;
    rest &= ~bit;
  }
  if (rest != 0 || first) {
    if (!first) out += " | ";
    out += fmt::format("0x{:x}", rest);
  }
  out += ")";
  return out;
}

base::Status ConnectionRequest::encode(base::ByteWriter& w) const {
  if (cookie && routing_token)
    return base::Error("X.224 Connection Request: a cookie and a routing token exclude each other");
  std::string text;
  if (cookie) text = std::string(kCookiePrefix) + *cookie + "\r\n";
  if (routing_token) text = *routing_token + "\r\n";
  if (text.find("\r\n") != text.size() - 2 && !text.empty())
    return base::Error("X.224 Connection Request: cookie: must not contain CR-LF");
  std::size_t variable = text.size() + (negotiation ? 8 : 0) + (correlation ? 36 : 0);
  if (kFixedPart + variable > kMaxLi)
    return base::Error::msg("X.224 Connection Request: cookie: {} bytes do not fit", text.size());
  if (correlation && !negotiation)
    return base::Error("X.224 Connection Request: correlation info needs a negotiation request");
  write_header(w, variable, kX224ConnectionRequest, src_ref);
  w.bytes(std::string_view(text));
  if (negotiation) {
    std::uint8_t flags = negotiation->flags;
    if (correlation) flags |= kCorrelationInfoPresent;
    write_neg(w, kTypeNegReq, flags, negotiation->requested_protocols);
  }
  if (correlation) {
    w.u8(kTypeCorrelationInfo);
    w.u8(0);
    w.u16le(36);
    w.bytes(correlation->correlation_id);
    w.zeros(16);
  }
  return {};
}

base::Result<ConnectionRequest> ConnectionRequest::decode(base::ByteView frame) {
  ConnectionRequest req;
  auto t = KX_TRY(
      open_connection_tpdu(frame, "X.224 Connection Request", kX224ConnectionRequest, req.src_ref));
  base::ByteView rest = t.rest();
  if (starts_with(rest, kTokenPrefix)) {
    std::size_t end = 0;
    while (end + 1 < rest.size() && !(rest[end] == '\r' && rest[end + 1] == '\n')) ++end;
    if (end + 1 >= rest.size())
      return base::Error("X.224 Connection Request: cookie: missing CR-LF terminator");
    std::string line(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(end));
    if (line.rfind(kCookiePrefix, 0) == 0)
      req.cookie = line.substr(kCookiePrefix.size());
    else
      req.routing_token = std::move(line);
    rest = rest.subspan(end + 2);
  }
  base::ByteReader n(rest, "RDP_NEG_REQ");
  if (n.remaining() >= 8) {
    std::uint8_t type = n.u8("type");
    std::uint8_t flags = n.u8("flags");
    std::uint16_t length = n.u16le("length");
    std::uint32_t protocols = n.u32le("requestedProtocols");
    if (type != kTypeNegReq) return base::Error::msg("RDP_NEG_REQ: type: expected 1, got {}", type);
    if (length != 8) return base::Error::msg("RDP_NEG_REQ: length: expected 8, got {}", length);
    req.negotiation =
        NegotiationRequest{static_cast<std::uint8_t>(flags & ~kCorrelationInfoPresent), protocols};
    if ((flags & kCorrelationInfoPresent) != 0 && n.remaining() >= 36) {
      base::ByteReader c(n.bytes(36, "correlation info"), "RDP_NEG_CORRELATION_INFO");
      std::uint8_t ctype = c.u8("type");
      c.u8("flags");
      std::uint16_t clen = c.u16le("length");
      auto id = c.bytes(16, "correlationId");
      if (ctype != kTypeCorrelationInfo || clen != 36)
        return base::Error::msg("RDP_NEG_CORRELATION_INFO: type/length: got {}/{}", ctype, clen);
      CorrelationInfo ci;
      std::copy(id.begin(), id.end(), ci.correlation_id.begin());
      req.correlation = ci;
    }
  } else if (n.remaining() != 0) {
    return base::Error::msg("RDP_NEG_REQ: not enough bytes (need 8, have {})", n.remaining());
  }
  return req;
}

base::Status ConnectionConfirm::encode(base::ByteWriter& w) const {
  if (response && failure)
    return base::Error("X.224 Connection Confirm: a response and a failure exclude each other");
  std::size_t variable = (response || failure) ? 8 : 0;
  write_header(w, variable, kX224ConnectionConfirm, src_ref);
  if (response) write_neg(w, kTypeNegRsp, response->flags, response->selected_protocol);
  if (failure) write_neg(w, kTypeNegFailure, 0, failure->failure_code);
  return {};
}

base::Result<ConnectionConfirm> ConnectionConfirm::decode(base::ByteView frame) {
  ConnectionConfirm cc;
  auto t = KX_TRY(
      open_connection_tpdu(frame, "X.224 Connection Confirm", kX224ConnectionConfirm, cc.src_ref));
  if (t.remaining() == 0) return cc;
  base::ByteReader n(t.rest(), "RDP_NEG_RSP");
  std::uint8_t type = n.u8("type");
  std::uint8_t flags = n.u8("flags");
  std::uint16_t length = n.u16le("length");
  std::uint32_t value = n.u32le("value");
  if (!n.ok()) return n.error();
  if (length != 8) return base::Error::msg("RDP_NEG_RSP: length: expected 8, got {}", length);
  if (type == kTypeNegRsp)
    cc.response = NegotiationResponse{flags, value};
  else if (type == kTypeNegFailure)
    cc.failure = NegotiationFailure{value};
  else
    return base::Error::msg("RDP_NEG_RSP: type: expected 2 or 3, got {}", type);
  return cc;
}

}  // namespace rdp::core
