#include "common/rdp/core/autodetect.hpp"

#include "common/rdp/core/security_header.hpp"

namespace rdp::core {

namespace {

constexpr std::uint8_t kHeaderLength = 6;

struct RttFields {
  std::uint16_t sequence_number;
  std::uint16_t type;
};

base::Result<RttFields> read_rtt(base::ByteReader& r, std::string_view what, std::uint8_t type_id) {
  std::uint8_t header_length = r.u8("headerLength");
  std::uint8_t header_type = r.u8("headerTypeId");
  RttFields f{r.u16le("sequenceNumber"), r.u16le("requestType")};
  if (!r.ok()) return r.error();
  if (header_length != kHeaderLength)
    return base::Error::msg("{}: headerLength: expected 6, got {}", what, header_length);
  if (header_type != type_id)
    return base::Error::msg("{}: headerTypeId: expected {}, got {}", what, type_id, header_type);
  return f;
}

}  // namespace

void RttMeasureRequest::encode_body(base::ByteWriter& w) const {
  w.u8(kHeaderLength);
  w.u8(kTypeIdAutodetectRequest);
  w.u16le(sequence_number);
  w.u16le(request_type);
}

base::Result<RttMeasureRequest> RttMeasureRequest::decode_body(base::ByteView data) {
  constexpr std::string_view what = "RTT Measure Request";
  base::ByteReader r(data, what);
  auto f = KX_TRY(read_rtt(r, what, kTypeIdAutodetectRequest));
  if (f.type != kRttRequestTypeContinuous && f.type != kRttRequestTypeConnectTime)
    return base::Error::msg("{}: requestType: 0x{:04X} is not an RTT request", what, f.type);
  return RttMeasureRequest{f.sequence_number, f.type};
}

base::Status RttMeasureRequest::encode(base::ByteWriter& w) const {
  BasicSecurityHeader{kSecAutodetectReq, 0}.encode(w);
  encode_body(w);
  return {};
}

base::Result<RttMeasureRequest> RttMeasureRequest::decode(base::ByteView data) {
  base::ByteReader r(data, "Auto-Detect Request PDU");
  KX_TRY(BasicSecurityHeader::decode(r, "Auto-Detect Request PDU", kSecAutodetectReq));
  return decode_body(r.rest());
}

void RttMeasureResponse::encode_body(base::ByteWriter& w) const {
  w.u8(kHeaderLength);
  w.u8(kTypeIdAutodetectResponse);
  w.u16le(sequence_number);
  w.u16le(kRttResponseType);
}

base::Result<RttMeasureResponse> RttMeasureResponse::decode_body(base::ByteView data) {
  constexpr std::string_view what = "RTT Measure Response";
  base::ByteReader r(data, what);
  auto f = KX_TRY(read_rtt(r, what, kTypeIdAutodetectResponse));
  if (f.type != kRttResponseType)
    return base::Error::msg("{}: responseType: 0x{:04X} is not an RTT response", what, f.type);
  return RttMeasureResponse{f.sequence_number};
}

base::Status RttMeasureResponse::encode(base::ByteWriter& w) const {
  BasicSecurityHeader{kSecAutodetectRsp, 0}.encode(w);
  encode_body(w);
  return {};
}

base::Result<RttMeasureResponse> RttMeasureResponse::decode(base::ByteView data) {
  base::ByteReader r(data, "Auto-Detect Response PDU");
  KX_TRY(BasicSecurityHeader::decode(r, "Auto-Detect Response PDU", kSecAutodetectRsp));
  return decode_body(r.rest());
}

}  // namespace rdp::core
