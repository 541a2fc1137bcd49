#include "server/rdp/acceptor/sequence.hpp"

#include "common/rdp/core/framing.hpp"

namespace tessel::acceptor {
namespace {

base::Error kind_error(SequenceErrorKind k, std::string message) {
  return base::Error(std::move(message), static_cast<int>(k));
}

}  // namespace

std::string_view hint_name(PduHint h) {
  switch (h) {
    case PduHint::None: return "none";
    case PduHint::X224: return "X224";
    case PduHint::AnyRdp: return "RdpPdu";
  }
  return "none";
}

base::Error general_error(std::string_view context) {
  return kind_error(SequenceErrorKind::General, std::string(context));
}

base::Error custom_error(std::string_view context, base::Error source) {
  return std::move(source).with_code(static_cast<int>(SequenceErrorKind::Custom)).context(std::string(context));
}

base::Error custom_error(std::string_view context) {
  return kind_error(SequenceErrorKind::Custom, std::string(context));
}

base::Error reason_error(std::string_view context, std::string_view reason) {
  return base::Error(std::string(reason), static_cast<int>(SequenceErrorKind::Reason)).context(std::string(context));
}

base::Error decode_error(base::Error cause) {
  return std::move(cause).with_code(static_cast<int>(SequenceErrorKind::Decode)).context("decode error");
}

base::Error encode_error(base::Error cause) {
  return std::move(cause).with_code(static_cast<int>(SequenceErrorKind::Encode)).context("encode error");
}

bool is_sequence_kind(const base::Error& e, SequenceErrorKind k) { return e.code() == static_cast<int>(k); }

std::string_view sequence_kind_text(const base::Error& e) {
  switch (static_cast<SequenceErrorKind>(e.code())) {
    case SequenceErrorKind::General: return "general error";
    case SequenceErrorKind::Custom: return "custom error";
    case SequenceErrorKind::Reason: return "reason error";
    case SequenceErrorKind::Decode: return "decode error";
    case SequenceErrorKind::Encode: return "encode error";
  }
  return "error";
}

std::string sequence_context(const base::Error& e) { return e.message(); }

base::Status write_mcs(base::ByteWriter& w, const rdp::core::McsDomainPdu& pdu) {
  auto st = rdp::core::encode_mcs_frame(w, pdu);
  if (!st) return encode_error(std::move(st).take_error());
  return {};
}

base::Status write_send_data_indication(base::ByteWriter& w, std::uint16_t initiator, std::uint16_t channel_id,
                                        base::ByteView user_data) {
  rdp::core::SendDataIndication sdi;
  sdi.initiator = initiator;
  sdi.channel_id = channel_id;
  sdi.user_data = user_data;
  return write_mcs(w, rdp::core::McsDomainPdu(sdi));
}

base::Status write_share_data(base::ByteWriter& w, std::uint16_t user_channel_id, std::uint16_t io_channel_id,
                              rdp::core::ShareDataPdu pdu) {
  auto msg = rdp::core::make_share_data(io_channel_id, 0, std::move(pdu));
  auto bytes = rdp::core::encode_share_control(msg);
  if (!bytes) return encode_error(std::move(bytes).take_error());
  return write_send_data_indication(w, user_channel_id, io_channel_id, *bytes);
}

base::Result<rdp::core::McsDomainPdu> read_mcs(base::ByteView frame) {
  auto pdu = rdp::core::decode_mcs_frame(frame);
  if (!pdu) return decode_error(std::move(pdu).take_error());
  return pdu;
}

base::Result<rdp::core::SendDataRequest> read_send_data_request(base::ByteView frame) {
  auto pdu = KX_TRY(read_mcs(frame));
  if (auto* sdr = std::get_if<rdp::core::SendDataRequest>(&pdu)) return *sdr;
  return decode_error(base::Error::msg("unexpected {}, expected MCS Send Data Request", rdp::core::mcs_pdu_name(pdu)));
}

base::Result<rdp::core::ShareControlMessage> read_share_control(base::ByteView frame) {
  auto sdr = KX_TRY(read_send_data_request(frame));
  auto msg = rdp::core::decode_share_control(sdr.user_data);
  if (!msg) return decode_error(std::move(msg).take_error());
  return msg;
}

}  // namespace tessel::acceptor
