// X.224 connection set-up of RDP: the Connection Request with its cookie or routing token and
// RDP Negotiation Request, and the Connection Confirm with its Negotiation Response or Failure.
// Both are whole TPKT frames.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"

namespace rdp::core {

// requestedProtocols / selectedProtocol flags.
enum SecurityProtocol : std::uint32_t {
  kProtocolRdp = 0x00000000,
  kProtocolSsl = 0x00000001,
  kProtocolHybrid = 0x00000002,
  kProtocolRdstls = 0x00000004,
  kProtocolHybridEx = 0x00000008,
  kProtocolRdsaad = 0x00000010,
};

// Debug form of a protocol set: "SecurityProtocol(SSL | HYBRID)"; unknown bits in hex; the
// empty set is "SecurityProtocol(0x0)".
std::string security_protocol_to_string(std::uint32_t protocols);

// RDP_NEG_REQ flags.
constexpr std::uint8_t kRestrictedAdminModeRequired = 0x01;
constexpr std::uint8_t kRedirectedAuthenticationModeRequired = 0x02;
constexpr std::uint8_t kCorrelationInfoPresent = 0x08;

// RDP_NEG_RSP flags.
constexpr std::uint8_t kExtendedClientDataSupported = 0x01;
constexpr std::uint8_t kDynvcGfxProtocolSupported = 0x02;
constexpr std::uint8_t kNegRspFlagReserved = 0x04;
constexpr std::uint8_t kRestrictedAdminModeSupported = 0x08;
constexpr std::uint8_t kRedirectedAuthenticationModeSupported = 0x10;

// RDP_NEG_FAILURE codes.
enum class NegotiationFailureCode : std::uint32_t {
  SslRequiredByServer = 1,
  SslNotAllowedByServer = 2,
  SslCertNotOnServer = 3,
  InconsistentFlags = 4,
  HybridRequiredByServer = 5,
  SslWithUserAuthRequiredByServer = 6,
};

struct NegotiationRequest {
  std::uint8_t flags = 0;
  std::uint32_t requested_protocols = 0;
  bool operator==(const NegotiationRequest&) const = default;
};

// RDP_NEG_CORRELATION_INFO (sent when the request's flags carry kCorrelationInfoPresent).
struct CorrelationInfo {
  std::array<std::uint8_t, 16> correlation_id{};
  bool operator==(const CorrelationInfo&) const = default;
};

// The text before the negotiation request: "Cookie: mstshash=<user>\r\n", or a routing token
// (any other CR-LF terminated text, typically "Cookie: msts=...").
struct ConnectionRequest {
  std::optional<std::string> cookie;         // the <user> part of the mstshash cookie
  std::optional<std::string> routing_token;  // the whole token, CR-LF excluded
  std::optional<NegotiationRequest> negotiation;
  std::optional<CorrelationInfo> correlation;
  std::uint16_t src_ref = 0;

  // The whole TPKT frame.
  base::Status encode(base::ByteWriter& w) const;
  static base::Result<ConnectionRequest> decode(base::ByteView frame);
  bool operator==(const ConnectionRequest&) const = default;
};

struct NegotiationResponse {
  std::uint8_t flags = 0;
  std::uint32_t selected_protocol = 0;
  bool operator==(const NegotiationResponse&) const = default;
};

struct NegotiationFailure {
  std::uint32_t failure_code = 0;  // a NegotiationFailureCode value
  bool operator==(const NegotiationFailure&) const = default;
};

struct ConnectionConfirm {
  // At most one of the two; neither for a legacy server.
  std::optional<NegotiationResponse> response;
  std::optional<NegotiationFailure> failure;
  std::uint16_t src_ref = 0;

  base::Status encode(base::ByteWriter& w) const;
  static base::Result<ConnectionConfirm> decode(base::ByteView frame);
  bool operator==(const ConnectionConfirm&) const = default;
};

}  // namespace rdp::core
