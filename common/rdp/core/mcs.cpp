#include "common/rdp/core/mcs.hpp"

#include "common/rdp/core/ber.hpp"
#include "common/rdp/core/framing.hpp"
#include "common/rdp/core/per.hpp"

namespace rdp::core {

namespace {

constexpr std::uint8_t kTagConnectInitial = 101;
constexpr std::uint8_t kTagConnectResponse = 102;

std::size_t integer_size(std::uint32_t v) {
  return 2 + (v < 0x100 ? 1 : v < 0x10000 ? 2 : v < 0x1000000 ? 3 : 4);
}

std::size_t domain_parameters_body(const DomainParameters& p) {
  return integer_size(p.max_channel_ids) + integer_size(p.max_user_ids) +
         integer_size(p.max_token_ids) + integer_size(p.num_priorities) +
         integer_size(p.min_throughput) + integer_size(p.max_height) +
         integer_size(p.max_mcs_pdu_size) + integer_size(p.protocol_version);
}

std::size_t domain_parameters_size(const DomainParameters& p) {
  std::size_t body = domain_parameters_body(p);
  return 1 + ber::length_size(body) + body;
}

void write_domain_parameters(base::ByteWriter& w, const DomainParameters& p) {
  w.u8(ber::kTagSequence);
  ber::write_length(w, domain_parameters_body(p));
  for (std::uint32_t v : {p.max_channel_ids, p.max_user_ids, p.max_token_ids, p.num_priorities,
                          p.min_throughput, p.max_height, p.max_mcs_pdu_size, p.protocol_version})
    ber::write_integer(w, v);
}

DomainParameters read_domain_parameters(base::ByteReader& r, std::string_view field) {
  DomainParameters p;
  std::size_t len = ber::read_tag(r, ber::kTagSequence, field);
  base::ByteReader s = r.sub(len, field);
  p.max_channel_ids = ber::read_integer(s, "maxChannelIds");
  p.max_user_ids = ber::read_integer(s, "maxUserIds");
  p.max_token_ids = ber::read_integer(s, "maxTokenIds");
  p.num_priorities = ber::read_integer(s, "numPriorities");
  p.min_throughput = ber::read_integer(s, "minThroughput");
  p.max_height = ber::read_integer(s, "maxHeight");
  p.max_mcs_pdu_size = ber::read_integer(s, "maxMCSPDUsize");
  p.protocol_version = ber::read_integer(s, "protocolVersion");
  if (!s.ok()) r.fail(field, s.error().message());
  return p;
}

std::size_t octet_string_size(std::size_t n) { return 1 + ber::length_size(n) + n; }

// The first byte of a domain PDU: the choice index in the top six bits.
std::uint8_t choice_byte(DomainMcsPduType t, std::uint8_t low_bits = 0) {
  return static_cast<std::uint8_t>((static_cast<std::uint8_t>(t) << 2) | low_bits);
}

base::Result<base::ByteReader> open_domain_pdu(base::ByteView data, DomainMcsPduType t,
                                               std::string_view what, std::uint8_t& low_bits) {
  base::ByteReader r(data, what);
  std::uint8_t b = r.u8("choice");
  if (!r.ok()) return r.error();
  if ((b >> 2) != static_cast<std::uint8_t>(t))
    return base::Error::msg("{}: choice: expected {}, got {}", what, static_cast<int>(t), b >> 2);
  low_bits = b & 0x3;
  return r;
}

template <class T>
base::Result<T> finish(base::ByteReader& r, T v) {
  if (!r.ok()) return r.error();
  return v;
}

base::Status encode_send_data(base::ByteWriter& w, const SendData& d, bool indication) {
  KX_TRY(encode_send_data_header(w, indication, d.initiator, d.channel_id, d.user_data.size(),
                                 d.priority, d.segmentation));
  w.bytes(d.user_data);
  return {};
}

base::Result<SendData> decode_send_data(base::ByteView data, bool indication) {
  std::string_view what = indication ? "MCS Send Data Indication" : "MCS Send Data Request";
  std::uint8_t low = 0;
  auto r = KX_TRY(open_domain_pdu(
      data, indication ? DomainMcsPduType::SendDataIndication : DomainMcsPduType::SendDataRequest,
      what, low));
  SendData d;
  d.initiator = per::read_integer16(r, kMcsUserIdBase, "initiator");
  d.channel_id = r.u16be("channelId");
  std::uint8_t b = r.u8("dataPriority");
  d.priority = static_cast<std::uint8_t>(b >> 6);
  d.segmentation = static_cast<std::uint8_t>((b >> 4) & 0x3);
  std::size_t len = per::read_length(r, "userData length");
  d.user_data = r.bytes(len, "userData");
  if (!r.ok()) return r.error();
  return d;
}

}  // namespace

std::string mcs_result_name(std::uint8_t result) {
  static constexpr std::string_view kNames[] = {
      "rt-successful",          "rt-domain-merging",      "rt-domain-not-hierarchical",
      "rt-no-such-channel",     "rt-no-such-domain",      "rt-no-such-user",
      "rt-not-admitted",        "rt-other-user-id",       "rt-parameters-unacceptable",
      "rt-token-not-available", "rt-token-not-possessed", "rt-too-many-channels",
      "rt-too-many-tokens",     "rt-too-many-users",      "rt-unspecified-failure",
      "rt-user-rejected"};
  if (result < std::size(kNames)) return std::string(kNames[result]);
  return fmt::format("rt-{}", result);
}

std::string disconnect_reason_name(std::uint8_t reason) {
  static constexpr std::string_view kNames[] = {"rn-domain-disconnected", "rn-provider-initiated",
                                                "rn-token-purged", "rn-user-requested",
                                                "rn-channel-purged"};
  if (reason < std::size(kNames)) return std::string(kNames[reason]);
  return fmt::format("rn-{}", reason);
}

base::Status McsConnectInitial::encode(base::ByteWriter& w) const {
  std::size_t body =
      octet_string_size(calling_domain_selector.size()) +
      octet_string_size(called_domain_selector.size()) + 3 +
      domain_parameters_size(target_parameters) + domain_parameters_size(minimum_parameters) +
      domain_parameters_size(maximum_parameters) + octet_string_size(user_data.size());
  w.reserve(body + 8);
  ber::write_application_tag(w, kTagConnectInitial, body);
  ber::write_octet_string(w, calling_domain_selector);
  ber::write_octet_string(w, called_domain_selector);
  ber::write_boolean(w, upward_flag);
  write_domain_parameters(w, target_parameters);
  write_domain_parameters(w, minimum_parameters);
  write_domain_parameters(w, maximum_parameters);
  ber::write_octet_string(w, user_data);
  return {};
}

base::Result<McsConnectInitial> McsConnectInitial::decode(base::ByteView data) {
  base::ByteReader outer(data, "MCS Connect Initial");
  std::size_t len = ber::read_application_tag(outer, kTagConnectInitial, "tag");
  base::ByteReader r = outer.sub(len, "tag");
  if (!outer.ok()) return outer.error();
  McsConnectInitial ci;
  auto calling = ber::read_octet_string(r, "callingDomainSelector");
  ci.calling_domain_selector.assign(calling.begin(), calling.end());
  auto called = ber::read_octet_string(r, "calledDomainSelector");
  ci.called_domain_selector.assign(called.begin(), called.end());
  ci.upward_flag = ber::read_boolean(r, "upwardFlag");
  ci.target_parameters = read_domain_parameters(r, "targetParameters");
  ci.minimum_parameters = read_domain_parameters(r, "minimumParameters");
  ci.maximum_parameters = read_domain_parameters(r, "maximumParameters");
  auto ud = ber::read_octet_string(r, "userData");
  ci.user_data.assign(ud.begin(), ud.end());
  return finish(r, std::move(ci));
}

base::Status McsConnectResponse::encode(base::ByteWriter& w) const {
  std::size_t body = 3 + integer_size(called_connect_id) +
                     domain_parameters_size(domain_parameters) +
                     octet_string_size(user_data.size());
  w.reserve(body + 8);
  ber::write_application_tag(w, kTagConnectResponse, body);
  ber::write_enumerated(w, result);
  ber::write_integer(w, called_connect_id);
  write_domain_parameters(w, domain_parameters);
  ber::write_octet_string(w, user_data);
  return {};
}

base::Result<McsConnectResponse> McsConnectResponse::decode(base::ByteView data) {
  base::ByteReader outer(data, "MCS Connect Response");
  std::size_t len = ber::read_application_tag(outer, kTagConnectResponse, "tag");
  base::ByteReader r = outer.sub(len, "tag");
  if (!outer.ok()) return outer.error();
  McsConnectResponse cr;
  cr.result = ber::read_enumerated(r, "result");
  // A server refusing the connection may send the result alone.
  if (r.ok() && r.remaining() == 0 && cr.result != 0) return cr;
  cr.called_connect_id = ber::read_integer(r, "calledConnectId");
  cr.domain_parameters = read_domain_parameters(r, "domainParameters");
  auto ud = ber::read_octet_string(r, "userData");
  cr.user_data.assign(ud.begin(), ud.end());
  return finish(r, std::move(cr));
}

base::Status ErectDomainRequest::encode(base::ByteWriter& w) const {
  w.u8(choice_byte(DomainMcsPduType::ErectDomainRequest));
  per::write_integer(w, sub_height);
  per::write_integer(w, sub_interval);
  return {};
}

base::Result<ErectDomainRequest> ErectDomainRequest::decode(base::ByteView data) {
  std::uint8_t low = 0;
  auto r = KX_TRY(
      open_domain_pdu(data, DomainMcsPduType::ErectDomainRequest, "MCS Erect Domain Request", low));
  ErectDomainRequest e;
  e.sub_height = per::read_integer(r, "subHeight");
  e.sub_interval = per::read_integer(r, "subInterval");
  return finish(r, e);
}

base::Status DisconnectProviderUltimatum::encode(base::ByteWriter& w) const {
  if (reason > 7)
    return base::Error::msg("MCS Disconnect Provider Ultimatum: reason: invalid value {}", reason);
  w.u8(choice_byte(DomainMcsPduType::DisconnectProviderUltimatum,
                   static_cast<std::uint8_t>(reason >> 1)));
  w.u8(static_cast<std::uint8_t>((reason & 1) << 7));
  return {};
}

base::Result<DisconnectProviderUltimatum> DisconnectProviderUltimatum::decode(base::ByteView data) {
  std::uint8_t low = 0;
  auto r = KX_TRY(open_domain_pdu(data, DomainMcsPduType::DisconnectProviderUltimatum,
                                  "MCS Disconnect Provider Ultimatum", low));
  std::uint8_t b = r.u8("reason");
  DisconnectProviderUltimatum d;
  d.reason = static_cast<std::uint8_t>(((low & 3) << 1) | (b >> 7));
  return finish(r, d);
}

base::Status AttachUserRequest::encode(base::ByteWriter& w) const {
  w.u8(choice_byte(DomainMcsPduType::AttachUserRequest));
  return {};
}

base::Result<AttachUserRequest> AttachUserRequest::decode(base::ByteView data) {
  std::uint8_t low = 0;
  auto r = KX_TRY(
      open_domain_pdu(data, DomainMcsPduType::AttachUserRequest, "MCS Attach User Request", low));
  return finish(r, AttachUserRequest{});
}

base::Status AttachUserConfirm::encode(base::ByteWriter& w) const {
  if (result > 15)
    return base::Error::msg("MCS Attach User Confirm: result: invalid value {}", result);
  std::uint8_t low = static_cast<std::uint8_t>((initiator ? 0x2 : 0) | (result >> 3));
  w.u8(choice_byte(DomainMcsPduType::AttachUserConfirm, low));
  w.u8(static_cast<std::uint8_t>((result & 0x7) << 5));
  if (initiator) per::write_integer16(w, *initiator, kMcsUserIdBase);
  return {};
}

base::Result<AttachUserConfirm> AttachUserConfirm::decode(base::ByteView data) {
  std::uint8_t low = 0;
  auto r = KX_TRY(
      open_domain_pdu(data, DomainMcsPduType::AttachUserConfirm, "MCS Attach User Confirm", low));
  AttachUserConfirm c;
  c.result = static_cast<std::uint8_t>(((low & 1) << 3) | (r.u8("result") >> 5));
  if (low & 0x2) c.initiator = per::read_integer16(r, kMcsUserIdBase, "initiator");
  return finish(r, c);
}

base::Status ChannelJoinRequest::encode(base::ByteWriter& w) const {
  w.u8(choice_byte(DomainMcsPduType::ChannelJoinRequest));
  per::write_integer16(w, initiator, kMcsUserIdBase);
  w.u16be(channel_id);
  return {};
}

base::Result<ChannelJoinRequest> ChannelJoinRequest::decode(base::ByteView data) {
  std::uint8_t low = 0;
  auto r = KX_TRY(
      open_domain_pdu(data, DomainMcsPduType::ChannelJoinRequest, "MCS Channel Join Request", low));
  ChannelJoinRequest j;
  j.initiator = per::read_integer16(r, kMcsUserIdBase, "initiator");
  j.channel_id = r.u16be("channelId");
  return finish(r, j);
}

base::Status ChannelJoinConfirm::encode(base::ByteWriter& w) const {
  if (result > 15)
    return base::Error::msg("MCS Channel Join Confirm: result: invalid value {}", result);
  std::uint8_t low = static_cast<std::uint8_t>((channel_id ? 0x2 : 0) | (result >> 3));
  w.u8(choice_byte(DomainMcsPduType::ChannelJoinConfirm, low));
  w.u8(static_cast<std::uint8_t>((result & 0x7) << 5));
  per::write_integer16(w, initiator, kMcsUserIdBase);
  w.u16be(requested);
  if (channel_id) w.u16be(*channel_id);
  return {};
}

base::Result<ChannelJoinConfirm> ChannelJoinConfirm::decode(base::ByteView data) {
  std::uint8_t low = 0;
  auto r = KX_TRY(
      open_domain_pdu(data, DomainMcsPduType::ChannelJoinConfirm, "MCS Channel Join Confirm", low));
  ChannelJoinConfirm c;
  c.result = static_cast<std::uint8_t>(((low & 1) << 3) | (r.u8("result") >> 5));
  c.initiator = per::read_integer16(r, kMcsUserIdBase, "initiator");
  c.requested = r.u16be("requested");
  if (low & 0x2) c.channel_id = r.u16be("channelId");
  return finish(r, c);
}

std::size_t send_data_header_size(std::size_t user_data_length) {
  return 6 + per::length_size(user_data_length);
}

base::Status encode_send_data_header(base::ByteWriter& w, bool indication, std::uint16_t initiator,
                                     std::uint16_t channel_id, std::size_t user_data_length,
                                     std::uint8_t priority, std::uint8_t segmentation) {
  if (user_data_length > 0x7FFF)
    return base::Error::msg("MCS Send Data: userData: {} bytes exceed 32767", user_data_length);
  w.u8(choice_byte(indication ? DomainMcsPduType::SendDataIndication
                              : DomainMcsPduType::SendDataRequest));
  per::write_integer16(w, initiator, kMcsUserIdBase);
  w.u16be(channel_id);
  w.u8(static_cast<std::uint8_t>(((priority & 0x3) << 6) | ((segmentation & 0x3) << 4)));
  return per::write_length(w, user_data_length);
}

base::Status SendDataRequest::encode(base::ByteWriter& w) const {
  return encode_send_data(w, *this, false);
}
base::Status SendDataIndication::encode(base::ByteWriter& w) const {
  return encode_send_data(w, *this, true);
}

base::Result<SendDataRequest> SendDataRequest::decode(base::ByteView data) {
  auto d = KX_TRY(decode_send_data(data, false));
  return SendDataRequest{d};
}

base::Result<SendDataIndication> SendDataIndication::decode(base::ByteView data) {
  auto d = KX_TRY(decode_send_data(data, true));
  return SendDataIndication{d};
}

std::string_view mcs_pdu_name(const McsDomainPdu& pdu) {
  static constexpr std::string_view kNames[] = {
      "MCS Erect Domain Request", "MCS Disconnect Provider Ultimatum", "MCS Attach User Request",
      "MCS Attach User Confirm",  "MCS Channel Join Request",          "MCS Channel Join Confirm",
      "MCS Send Data Request",    "MCS Send Data Indication"};
  return kNames[pdu.index()];
}

base::Status encode_mcs_pdu(base::ByteWriter& w, const McsDomainPdu& pdu) {
  return std::visit([&](const auto& p) { return p.encode(w); }, pdu);
}

base::Result<McsDomainPdu> decode_mcs_pdu(base::ByteView data) {
  if (data.empty()) return base::Error("MCS domain PDU: choice: not enough bytes (need 1, have 0)");
  auto wrap = [](auto&& r) -> base::Result<McsDomainPdu> {
    if (!r) return std::move(r).take_error();
    return McsDomainPdu{std::move(r).value()};
  };
  switch (static_cast<DomainMcsPduType>(data[0] >> 2)) {
    case DomainMcsPduType::ErectDomainRequest:
      return wrap(ErectDomainRequest::decode(data));
    case DomainMcsPduType::DisconnectProviderUltimatum:
      return wrap(DisconnectProviderUltimatum::decode(data));
    case DomainMcsPduType::AttachUserRequest:
      return wrap(AttachUserRequest::decode(data));
    case DomainMcsPduType::AttachUserConfirm:
      return wrap(AttachUserConfirm::decode(data));
    case DomainMcsPduType::ChannelJoinRequest:
      return wrap(ChannelJoinRequest::decode(data));
    case DomainMcsPduType::ChannelJoinConfirm:
      return wrap(ChannelJoinConfirm::decode(data));
    case DomainMcsPduType::SendDataRequest:
      return wrap(SendDataRequest::decode(data));
    case DomainMcsPduType::SendDataIndication:
      return wrap(SendDataIndication::decode(data));
  }
  return base::Error::msg("MCS domain PDU: choice: unsupported DomainMCSPDU choice {}",
                          data[0] >> 2);
}

base::Status encode_mcs_frame(base::ByteWriter& w, const McsDomainPdu& pdu) {
  std::size_t start = w.size();
  X224DataFrame frame(w);
  auto st = encode_mcs_pdu(w, pdu);
  if (!st) {
    w.buffer().resize(start);
    return st;
  }
  return frame.finish();
}

base::Result<McsDomainPdu> decode_mcs_frame(base::ByteView frame) {
  auto payload = KX_TRY(decode_x224_data(frame));
  return decode_mcs_pdu(payload);
}

}  // namespace rdp::core
