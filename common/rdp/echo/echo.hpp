// ECHO dynamic channel (MS-RDPEECO): the server sends ECHO_REQUEST_PDU with a payload, the
// client answers ECHO_RESPONSE_PDU with the same bytes. Neither PDU has a header.
#pragma once

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "common/rdp/core/encodable.hpp"

namespace rdp::echo {

inline constexpr std::string_view kChannelName = "ECHO";

// The ECHO_REQUEST_PDU carrying `payload`.
std::unique_ptr<Encodable> echo_request(base::ByteView payload);
// The ECHO_RESPONSE_PDU the client sends for a request.
std::unique_ptr<Encodable> echo_response(base::ByteView request);
// The echoed bytes of a response (the whole PDU).
base::Result<base::Bytes> decode_echo_response(base::ByteView pdu);

}  // namespace rdp::echo
