// SPNEGO NegTokenInit and NegTokenResp decoding: no crash, and a decoded token re-encodes to
// something that decodes to the same fields.
#include <cstdint>
#include <cstdlib>

#include "common/security/spnego.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using namespace security::spnego;
  base::ByteView in(data, size);
  if (auto init = decode_init(in)) {
    auto back = decode_init(encode_init(init->mech_types, init->mech_token
                                                              ? std::optional<base::ByteView>(*init->mech_token)
                                                              : std::nullopt));
    if (!back || back->mech_types != init->mech_types || back->mech_token != init->mech_token) std::abort();
  }
  if (auto resp = decode_resp(in)) {
    auto back = decode_resp(encode_resp(*resp));
    if (!back || back->state != resp->state || back->response_token != resp->response_token ||
        back->mech_list_mic != resp->mech_list_mic || back->supported_mech != resp->supported_mech)
      std::abort();
  }
  return 0;
}
