#include "common/rdp/echo/echo.hpp"

namespace rdp::echo {

std::unique_ptr<Encodable> echo_request(base::ByteView payload) {
  return std::make_unique<RawEncodable>("ECHO_REQUEST_PDU", base::Bytes(payload.begin(), payload.end()));
}

std::unique_ptr<Encodable> echo_response(base::ByteView request) {
  return std::make_unique<RawEncodable>("ECHO_RESPONSE_PDU", base::Bytes(request.begin(), request.end()));
}

base::Result<base::Bytes> decode_echo_response(base::ByteView pdu) { return base::Bytes(pdu.begin(), pdu.end()); }

}  // namespace rdp::echo
