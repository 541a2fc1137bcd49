// RDPEMT tunnel PDUs (MS-RDPEMT), carried inside the TLS or DTLS stream of a UDP flow: the
// tunnel header, the create request and response, and tunnel data. Every field is little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"

namespace rdp::rdpemt {

inline constexpr std::uint8_t kActionCreateRequest = 0;
inline constexpr std::uint8_t kActionCreateResponse = 1;
inline constexpr std::uint8_t kActionData = 2;

inline constexpr size_t kMaxTunnelPayload = 0xFFFF;

using SecurityCookie = std::array<std::uint8_t, 16>;

// RDP_TUNNEL_HEADER: Action (low nibble) and Flags (high nibble) of byte 0, PayloadLength u16,
// HeaderLength u8 (the whole header including sub-headers, which are skipped).
struct TunnelHeader {
  std::uint8_t action = 0;
  std::uint8_t flags = 0;
  std::uint16_t payload_length = 0;
  std::uint8_t header_length = 4;
  // Reads the header; its sub-headers must be present and are skipped (not interpreted).
  static base::Result<TunnelHeader> decode(base::ByteView bytes);
  // The 4 fixed bytes only.
  void encode(base::ByteWriter& w) const;
  bool operator==(const TunnelHeader&) const = default;
};

struct TunnelCreateRequest {
  std::uint32_t request_id = 0;
  SecurityCookie cookie{};
  size_t total_length = 0;  // HeaderLength + PayloadLength
  // `bytes` begins with a whole CREATEREQUEST PDU.
  static base::Result<TunnelCreateRequest> decode(base::ByteView bytes);
  // The PDU a client sends (used by the tests' initiator).
  static base::Bytes to_vec(std::uint32_t request_id, const SecurityCookie& cookie);
};

struct TunnelCreateResponse {
  // 01 04 00 04, then the HRESULT as u32.
  static base::Bytes to_vec(std::uint32_t hresult);
  // `bytes` begins with a whole CREATERESPONSE PDU; yields its HRESULT.
  static base::Result<std::uint32_t> decode(base::ByteView bytes);
};

// One RDP_TUNNEL_DATA PDU around `payload`; a payload longer than 65,535 bytes is an error
// (the 16-bit PayloadLength could not describe it).
base::Result<base::Bytes> encode_tunnel_data(base::ByteView payload);
// The payload of the tunnel PDU `bytes` begins with.
base::Result<base::ByteView> tunnel_data_payload(base::ByteView bytes);

// Framing a tunnel byte stream: the length of the first PDU once it is wholly buffered, nullopt
// while more bytes are needed, an error for a HeaderLength below 4.
base::Result<std::optional<size_t>> complete_pdu_length(base::ByteView buffered);

}  // namespace rdp::rdpemt
