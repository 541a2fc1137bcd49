// Share Control and Share Data PDUs (TS_SHARECONTROLHEADER, TS_SHAREDATAHEADER) and the
// share-control PDUs of the capability exchange: Demand Active, Confirm Active, Deactivate All.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "common/rdp/core/capabilities.hpp"
#include "common/rdp/core/share_data.hpp"

namespace rdp::core {

// The type subfield of pduType (the version subfield is TS_PROTOCOL_VERSION 0x10).
enum class ShareControlPduType : std::uint16_t {
  DemandActive = 0x1,
  ConfirmActive = 0x3,
  DeactivateAll = 0x6,
  Data = 0x7,
  ServerRedirect = 0xA,
};
constexpr std::uint16_t kTsProtocolVersion = 0x0010;
constexpr size_t kShareControlHeaderSize = 6;
constexpr size_t kShareDataHeaderSize = 18;  // including the share control header

enum class StreamPriority : std::uint8_t { Undefined = 0, Low = 1, Medium = 2, High = 4 };

// The source descriptors peers send.
inline const base::Bytes kSourceDescriptorRdp = {'R', 'D', 'P', 0};
inline const base::Bytes kSourceDescriptorMstsc = {'M', 'S', 'T', 'S', 'C', 0};

// TS_DEMAND_ACTIVE_PDU (without its share control header and shareId).
struct DemandActivePdu {
  base::Bytes source_descriptor = kSourceDescriptorRdp;
  std::vector<CapabilitySet> capabilities;
  std::uint32_t session_id = 0;
  bool operator==(const DemandActivePdu&) const = default;
};

// TS_CONFIRM_ACTIVE_PDU (without its share control header and shareId).
struct ConfirmActivePdu {
  std::uint16_t originator_id = 0x03EA;
  base::Bytes source_descriptor = kSourceDescriptorMstsc;
  std::vector<CapabilitySet> capabilities;
  bool operator==(const ConfirmActivePdu&) const = default;
};

// TS_DEACTIVATE_ALL_PDU.
struct DeactivateAllPdu {
  base::Bytes source_descriptor = {0};
  bool operator==(const DeactivateAllPdu&) const = default;
};

// A Data PDU: the share data header's own fields and the body.
struct ShareDataMessage {
  StreamPriority stream_id = StreamPriority::Undefined;
  std::uint8_t compressed_type = 0;  // compression is never negotiated; kept as received
  std::uint16_t compressed_length = 0;
  ShareDataPdu pdu;
  bool operator==(const ShareDataMessage&) const = default;
};

// A share-control PDU type we do not model (server redirection and others), kept raw: the
// bytes after the share control header.
struct UnknownShareControlPdu {
  std::uint16_t pdu_type = 0;
  base::Bytes data;
  bool operator==(const UnknownShareControlPdu&) const = default;
};

// TS_FLOW_PDU (flowMarker 0x8000 in place of totalLength): FLOW_TEST 0x41, FLOW_RESPONSE 0x42,
// FLOW_STOP 0x43.
struct FlowPdu {
  std::uint16_t pdu_type_flow = 0x42;
  std::uint8_t flow_identifier = 0;
  std::uint8_t flow_number = 0;
  bool operator==(const FlowPdu&) const = default;
};

using ShareControlPdu = std::variant<DemandActivePdu, ConfirmActivePdu, DeactivateAllPdu,
                                     ShareDataMessage, FlowPdu, UnknownShareControlPdu>;

// A whole share-control PDU. `share_id` is the shareId of Demand/Confirm Active, Deactivate All
// and the share data header (unused for unknown types).
struct ShareControlMessage {
  std::uint16_t pdu_source = 0;
  std::uint32_t share_id = 0;
  ShareControlPdu pdu;
  bool operator==(const ShareControlMessage&) const = default;
};

// A short description for logs: the PDU's name and main fields (never secrets).
std::string describe(const ShareControlMessage& m);

// Appends the PDU with its headers. totalLength must fit in 16 bits.
base::Status encode_share_control(const ShareControlMessage& m, base::ByteWriter& w);
base::Result<base::Bytes> encode_share_control(const ShareControlMessage& m);

// The PDU as one whole slow-path frame: TPKT, X.224 Data, MCS Send Data Indication (server to
// client) or Request (client to server) from `initiator` on `channel_id`, then the PDU. A frame
// that would reach 65,536 bytes is refused and nothing is left in `w`.
base::Status encode_share_control_frame(const ShareControlMessage& m, std::uint16_t initiator,
                                        std::uint16_t channel_id, bool indication,
                                        base::ByteWriter& w);
base::Result<base::Bytes> encode_share_control_frame(const ShareControlMessage& m,
                                                     std::uint16_t initiator,
                                                     std::uint16_t channel_id, bool indication);

// Decodes one share-control PDU at the start of `data`. A totalLength beyond the input, or a body
// that does not decode, is an error naming the PDU and field. Bytes after totalLength are ignored.
base::Result<ShareControlMessage> decode_share_control(base::ByteView data);

// Builders for the common case of a share-data PDU.
ShareControlMessage make_share_data(std::uint16_t pdu_source, std::uint32_t share_id,
                                    ShareDataPdu pdu,
                                    StreamPriority stream = StreamPriority::Undefined);

// The body of a Data PDU, or nullptr when `m` is not one (or not of that type).
template <class T>
const T* share_data_as(const ShareControlMessage& m) {
  if (const auto* d = std::get_if<ShareDataMessage>(&m.pdu)) return std::get_if<T>(&d->pdu);
  return nullptr;
}

}  // namespace rdp::core
