// What the connection-sequence state machines share: the next-PDU hint, the error kinds of a
// step, and the helpers that frame MCS and share-data PDUs for the I/O channel.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "common/rdp/core/mcs.hpp"
#include "common/rdp/core/share.hpp"

namespace tessel::acceptor {

// Which framing the next PDU a state waits for uses.
enum class PduHint : std::uint8_t {
  None,   // the state waits for nothing: step it with empty input
  X224,   // a TPKT / X.224 frame
  AnyRdp  // a TPKT frame or a fast-path PDU
};
std::string_view hint_name(PduHint h);

// Error kinds of a connection-sequence step, carried as base::Error codes.
enum class SequenceErrorKind : int {
  General = 0x7001,
  Custom = 0x7002,
  Reason = 0x7003,
  Decode = 0x7004,
  Encode = 0x7005,
};

base::Error general_error(std::string_view context);
// An error with its own context phrase and the underlying error as cause.
base::Error custom_error(std::string_view context, base::Error source);
base::Error custom_error(std::string_view context);
base::Error reason_error(std::string_view context, std::string_view reason);
base::Error decode_error(base::Error cause);
base::Error encode_error(base::Error cause);
bool is_sequence_kind(const base::Error& e, SequenceErrorKind k);
// "general error", "custom error", "reason error", "decode error", "encode error".
std::string_view sequence_kind_text(const base::Error& e);
// The context phrase of a sequence error (its outermost message without the kind).
std::string sequence_context(const base::Error& e);

// Writes `pdu` as TPKT + X.224 Data + the MCS domain PDU.
base::Status write_mcs(base::ByteWriter& w, const rdp::core::McsDomainPdu& pdu);
// Writes a share-data PDU (share id 0, source `io_channel_id`) in an MCS Send Data Indication
// from `user_channel_id` on `io_channel_id`.
base::Status write_share_data(base::ByteWriter& w, std::uint16_t user_channel_id, std::uint16_t io_channel_id,
                              rdp::core::ShareDataPdu pdu);
// Writes raw user data in an MCS Send Data Indication from `initiator` on `channel_id`.
base::Status write_send_data_indication(base::ByteWriter& w, std::uint16_t initiator, std::uint16_t channel_id,
                                        base::ByteView user_data);
// Decodes TPKT + X.224 Data + an MCS domain PDU.
base::Result<rdp::core::McsDomainPdu> read_mcs(base::ByteView frame);
// Decodes TPKT + X.224 Data + MCS Send Data Request; the user data views into `frame`.
base::Result<rdp::core::SendDataRequest> read_send_data_request(base::ByteView frame);
// Decodes TPKT + X.224 Data + MCS Send Data Request + a share-control PDU.
base::Result<rdp::core::ShareControlMessage> read_share_control(base::ByteView frame);

}  // namespace tessel::acceptor
