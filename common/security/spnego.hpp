// SPNEGO tokens (NegTokenInit and NegTokenResp) carrying NTLM: encoders for both roles and
// decoders of outside input. Mechanism OIDs are kept as their DER content bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"

namespace security::spnego {

// 1.3.6.1.4.1.311.2.2.10 (NTLMSSP) as OID content bytes.
base::ByteView ntlm_oid();

enum class NegState : std::uint8_t { AcceptCompleted = 0, AcceptIncomplete = 1, Reject = 2, RequestMic = 3 };

struct NegTokenInit {
  std::vector<base::Bytes> mech_types;
  base::Bytes mech_types_der;  // the MechTypeList exactly as encoded (the mechListMIC covers it)
  std::optional<base::Bytes> mech_token;
  std::optional<base::Bytes> mech_list_mic;
};

struct NegTokenResp {
  std::optional<NegState> state;
  std::optional<base::Bytes> supported_mech;
  std::optional<base::Bytes> response_token;
  std::optional<base::Bytes> mech_list_mic;
};

// The first byte of an initial token ([APPLICATION 0]) or of a NegTokenResp ([1]).
bool looks_like_init(base::ByteView token);
bool looks_like_resp(base::ByteView token);

// Accepts the initial-context token form (with the SPNEGO OID) and a bare [0] NegTokenInit.
base::Result<NegTokenInit> decode_init(base::ByteView token);
base::Result<NegTokenResp> decode_resp(base::ByteView token);

base::Bytes encode_mech_type_list(const std::vector<base::Bytes>& mechs);
// The initial-context token: SPNEGO OID and NegTokenInit.
base::Bytes encode_init(const std::vector<base::Bytes>& mechs, std::optional<base::ByteView> mech_token);
base::Bytes encode_resp(const NegTokenResp& resp);

}  // namespace security::spnego
