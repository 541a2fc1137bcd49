// Initiate Multitransport Request (server to client) and Response (client to server): the
// bootstrap of a UDP side channel, each behind its basic security header.
#pragma once

#include <array>
#include <cstdint>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"

namespace rdp::core {

constexpr std::uint16_t kInitiateRequestProtocolUdpFecR = 0x0001;
constexpr std::uint16_t kInitiateRequestProtocolUdpFecL = 0x0002;

constexpr std::uint32_t kHrSOk = 0x00000000;
constexpr std::uint32_t kHrEAbort = 0x80004004;

struct InitiateMultitransportRequest {
  std::uint32_t request_id = 0;
  std::uint16_t requested_protocol = kInitiateRequestProtocolUdpFecR;
  std::uint16_t reserved = 0;
  std::array<std::uint8_t, 16> security_cookie{};  // a secret of the connection: never logged

  base::Status encode(base::ByteWriter& w) const;
  static base::Result<InitiateMultitransportRequest> decode(base::ByteView data);
  bool operator==(const InitiateMultitransportRequest&) const = default;
};

struct InitiateMultitransportResponse {
  std::uint32_t request_id = 0;
  std::uint32_t hr_response = kHrSOk;

  base::Status encode(base::ByteWriter& w) const;
  static base::Result<InitiateMultitransportResponse> decode(base::ByteView data);
  bool operator==(const InitiateMultitransportResponse&) const = default;
};

}  // namespace rdp::core
