// GCC (T.124) Conference Create Request and Response as RDP carries them in the user data of
// MCS Connect-Initial and Connect-Response (PER-encoded ConnectData with the settings blocks),
// and the whole basic-settings-exchange frames built from them.
#pragma once

#include <cstdint>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "common/rdp/core/gcc_blocks.hpp"
#include "common/rdp/core/mcs.hpp"

namespace rdp::core {

struct ConferenceCreateRequest {
  ClientGccBlocks blocks;

  base::Status encode(base::ByteWriter& w) const;
  static base::Result<ConferenceCreateRequest> decode(base::ByteView data);
  bool operator==(const ConferenceCreateRequest&) const = default;
};

struct ConferenceCreateResponse {
  std::uint16_t node_id = 1002;  // the MCS user id the response is built for
  std::uint32_t tag = 1;
  std::uint8_t result = 0;  // success
  ServerGccBlocks blocks;

  base::Status encode(base::ByteWriter& w) const;
  static base::Result<ConferenceCreateResponse> decode(base::ByteView data);
  bool operator==(const ConferenceCreateResponse&) const = default;
};

// MCS Connect-Initial carrying a Conference Create Request, as one TPKT + X.224 Data frame.
// `mcs.user_data` is ignored when encoding and left empty when decoding: the request lives in
// `gcc`.
struct ClientConnectInitial {
  McsConnectInitial mcs;
  ConferenceCreateRequest gcc;

  base::Status encode(base::ByteWriter& w) const;
  static base::Result<ClientConnectInitial> decode(base::ByteView frame);
  bool operator==(const ClientConnectInitial&) const = default;
};

// MCS Connect-Response carrying a Conference Create Response, as one frame.
struct ServerConnectResponse {
  McsConnectResponse mcs;
  ConferenceCreateResponse gcc;

  base::Status encode(base::ByteWriter& w) const;
  static base::Result<ServerConnectResponse> decode(base::ByteView frame);
  bool operator==(const ServerConnectResponse&) const = default;
};

}  // namespace rdp::core
