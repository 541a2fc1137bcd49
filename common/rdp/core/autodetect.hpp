// Auto-detect RTT Measure Request (server to client) and Response (client to server). The
// bare structures are used inside multitransport tunnels; the PDU forms add the basic security
// header (SEC_AUTODETECT_REQ / SEC_AUTODETECT_RSP) for the slow-path channel.
#pragma once

#include <cstdint>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"

namespace rdp::core {

constexpr std::uint8_t kTypeIdAutodetectRequest = 0x00;
constexpr std::uint8_t kTypeIdAutodetectResponse = 0x01;
constexpr std::uint16_t kRttRequestTypeContinuous = 0x0001;   // in a running session
constexpr std::uint16_t kRttRequestTypeConnectTime = 0x1001;  // during the connection sequence
constexpr std::uint16_t kRttResponseType = 0x0000;

struct RttMeasureRequest {
  std::uint16_t sequence_number = 0;
  std::uint16_t request_type = kRttRequestTypeContinuous;

  // TS_RTT_MEASURE_REQUEST alone (6 bytes).
  void encode_body(base::ByteWriter& w) const;
  static base::Result<RttMeasureRequest> decode_body(base::ByteView data);
  // Auto-Detect Request PDU: security header and the structure.
  base::Status encode(base::ByteWriter& w) const;
  static base::Result<RttMeasureRequest> decode(base::ByteView data);
  bool operator==(const RttMeasureRequest&) const = default;
};

struct RttMeasureResponse {
  std::uint16_t sequence_number = 0;

  void encode_body(base::ByteWriter& w) const;
  static base::Result<RttMeasureResponse> decode_body(base::ByteView data);
  base::Status encode(base::ByteWriter& w) const;
  static base::Result<RttMeasureResponse> decode(base::ByteView data);
  bool operator==(const RttMeasureResponse&) const = default;
};

}  // namespace rdp::core
