// SPNEGO tokens: encode/decode in both directions and refusal of malformed input.
#include "common/security/spnego.hpp"

#include <gtest/gtest.h>

namespace security::spnego {
namespace {

using base::Bytes;
using base::from_hex;
using base::to_hex;

TEST(Spnego, InitRoundTripAndKnownEncoding) {
  std::vector<Bytes> mechs{Bytes(ntlm_oid().begin(), ntlm_oid().end())};
  Bytes token = from_hex("4e544c4d5353500001000000");
  Bytes enc = encode_init(mechs, base::ByteView(token));
  // GSS header with the SPNEGO OID, then [0] NegTokenInit { [0] mechTypes, [2] mechToken }.
  EXPECT_EQ(to_hex(enc),
            "602c06062b0601050502a0223020a00e300c060a2b06010401823702020a"
            "a20e040c4e544c4d5353500001000000");
  auto back = decode_init(enc);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  ASSERT_EQ(back->mech_types.size(), 1u);
  EXPECT_EQ(back->mech_types[0], mechs[0]);
  EXPECT_EQ(back->mech_token, token);
  EXPECT_EQ(back->mech_types_der, encode_mech_type_list(mechs));
  EXPECT_TRUE(looks_like_init(enc));
  EXPECT_FALSE(looks_like_resp(enc));
  for (size_t n = 0; n < enc.size(); ++n) EXPECT_FALSE(decode_init(base::ByteView(enc.data(), n)).ok()) << n;
}

TEST(Spnego, RespRoundTrip) {
  NegTokenResp r;
  r.state = NegState::AcceptIncomplete;
  r.supported_mech = Bytes(ntlm_oid().begin(), ntlm_oid().end());
  r.response_token = Bytes(200, 9);
  r.mech_list_mic = Bytes(16, 1);
  Bytes enc = encode_resp(r);
  auto back = decode_resp(enc);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back->state, r.state);
  EXPECT_EQ(back->supported_mech, r.supported_mech);
  EXPECT_EQ(back->response_token, r.response_token);
  EXPECT_EQ(back->mech_list_mic, r.mech_list_mic);
  auto empty = decode_resp(encode_resp(NegTokenResp{}));
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->state);
  // Unknown negState, wrong outer tags.
  EXPECT_FALSE(decode_resp(from_hex("a1073005a0030a0107")).ok());
  EXPECT_FALSE(decode_resp(from_hex("a0023000")).ok());
  EXPECT_FALSE(decode_init(from_hex("a1023000")).ok());
  EXPECT_FALSE(decode_init(from_hex("600806062a0000000000")).ok()) << "not the SPNEGO OID";
}

}  // namespace
}  // namespace security::spnego
