#include "common/rdp/core/multitransport.hpp"

#include <algorithm>

#include "common/rdp/core/security_header.hpp"

namespace rdp::core {

base::Status InitiateMultitransportRequest::encode(base::ByteWriter& w) const {
  BasicSecurityHeader{kSecTransportReq, 0}.encode(w);
  w.u32le(request_id);
  w.u16le(requested_protocol);
  w.u16le(reserved);
  w.bytes(security_cookie);
  return {};
}

base::Result<InitiateMultitransportRequest> InitiateMultitransportRequest::decode(
    base::ByteView data) {
  constexpr std::string_view what = "Initiate Multitransport Request";
  base::ByteReader r(data, what);
  KX_TRY(BasicSecurityHeader::decode(r, what, kSecTransportReq));
  InitiateMultitransportRequest q;
  q.request_id = r.u32le("requestId");
  q.requested_protocol = r.u16le("requestedProtocol");
  q.reserved = r.u16le("reserved");
  auto cookie = r.bytes(16, "securityCookie");
  if (!r.ok()) return r.error();
  if (q.requested_protocol != kInitiateRequestProtocolUdpFecR &&
      q.requested_protocol != kInitiateRequestProtocolUdpFecL)
    return base::Error::msg("{}: requestedProtocol: invalid value {}", what, q.requested_protocol);
  std::copy(cookie.begin(), cookie.end(), q.security_cookie.begin());
  return q;
}

base::Status InitiateMultitransportResponse::encode(base::ByteWriter& w) const {
  BasicSecurityHeader{kSecTransportRsp, 0}.encode(w);
  w.u32le(request_id);
  w.u32le(hr_response);
  return {};
}

base::Result<InitiateMultitransportResponse> InitiateMultitransportResponse::decode(
    base::ByteView data) {
  constexpr std::string_view what = "Initiate Multitransport Response";
  base::ByteReader r(data, what);
  KX_TRY(BasicSecurityHeader::decode(r, what, kSecTransportRsp));
  InitiateMultitransportResponse p;
  p.request_id = r.u32le("requestId");
  p.hr_response = r.u32le("hrResponse");
  if (!r.ok()) return r.error();
  return p;
}

}  // namespace rdp::core
