#include "common/rdp/core/x224.hpp"

#include <gtest/gtest.h>

#include "golden.hpp"

namespace rdp::core {
namespace {

using base::Bytes;
using base::from_hex;
using base::to_hex;

template <class T>
Bytes encode(const T& v) {
  base::ByteWriter w;
  auto st = v.encode(w);
  EXPECT_TRUE(st.ok()) << st.error().to_string();
  return w.take();
}

TEST(ConnectionRequest, GoldenExample) {
  Bytes frame = from_hex(golden::kConnectionRequest);
  auto req = ConnectionRequest::decode(frame);
  ASSERT_TRUE(req.ok()) << req.error().to_string();
  EXPECT_EQ(req->cookie, "eltons");
  EXPECT_FALSE(req->routing_token);
  ASSERT_TRUE(req->negotiation);
  EXPECT_EQ(req->negotiation->requested_protocols, kProtocolRdp);
  EXPECT_EQ(req->negotiation->flags, 0);
  EXPECT_EQ(encode(*req), frame);
}

TEST(ConnectionRequest, RoundTrips) {
  ConnectionRequest with_token;
  with_token.routing_token = "Cookie: msts=3640205228.15629.0000";
  with_token.negotiation = NegotiationRequest{kRestrictedAdminModeRequired,
                                              kProtocolSsl | kProtocolHybrid | kProtocolHybridEx};
  ConnectionRequest with_correlation;
  with_correlation.cookie = "user";
  with_correlation.negotiation = NegotiationRequest{0, kProtocolHybrid};
  CorrelationInfo ci;
  for (int i = 0; i < 16; ++i) ci.correlation_id[i] = static_cast<std::uint8_t>(i + 1);
  with_correlation.correlation = ci;
  ConnectionRequest bare;  // a legacy client: neither cookie nor negotiation
  ConnectionRequest cookie_only;
  cookie_only.cookie = "a";
  for (const auto& req : {with_token, with_correlation, bare, cookie_only}) {
    Bytes frame = encode(req);
    auto back = ConnectionRequest::decode(frame);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, req) << to_hex(frame);
  }
  // The correlation flag is set on the wire but not duplicated into the decoded flags.
  Bytes frame = encode(with_correlation);
  EXPECT_EQ(frame.size(), 4u + 7 + 23 + 8 + 36);
}

TEST(ConnectionRequest, RefusesWhatCannotBeSent) {
  ConnectionRequest both;
  both.cookie = "x";
  both.routing_token = "Cookie: msts=1";
  base::ByteWriter w;
  EXPECT_FALSE(both.encode(w).ok());
  ConnectionRequest crlf;
  crlf.cookie = "a\r\nb";
  EXPECT_FALSE(crlf.encode(w).ok());
  ConnectionRequest huge;
  huge.cookie = std::string(300, 'x');
  EXPECT_FALSE(huge.encode(w).ok());
}

TEST(ConnectionRequest, MalformedInputIsAnError) {
  const char* cases[] = {
      "0300000b06e00000000000",                        // valid: a bare request
      "0300000b06d00000000000",                        // a Confirm code
      "0300000b06e00000000010",                        // class 1
      "0300000c07e0000000000001",                      // one stray byte of a negotiation request
      "03000013 0ee0 0000 0000 00 02000800 00000000",  // type 2 in a request
      "03000013 0ee0 0000 0000 00 01000900 00000000",  // length 9
      "0300001b 16e0 0000 0000 00 436f6f6b69653a206d73747368617368",  // cookie without CR-LF
      "03000013 ffe0 0000 0000 00 01000800 00000000",                 // LI 255
      "03000013 20e0 0000 0000 00 01000800 00000000",                 // LI past the end
      "0300000a06e000000000",  // the TPDU runs past the frame
  };
  bool first = true;
  for (const char* hex : cases) {
    Bytes frame = from_hex(hex);
    auto r = ConnectionRequest::decode(frame);
    if (first) {  // the bare request is valid: a check that the table's frames are well formed
      EXPECT_TRUE(r.ok()) << r.error().to_string();
      first = false;
      continue;
    }
    EXPECT_FALSE(r.ok()) << hex;
  }
}

TEST(ConnectionConfirm, GoldenExample) {
  Bytes frame = from_hex(golden::kConnectionConfirm);
  auto cc = ConnectionConfirm::decode(frame);
  ASSERT_TRUE(cc.ok()) << cc.error().to_string();
  ASSERT_TRUE(cc->response);
  EXPECT_EQ(cc->response->selected_protocol, kProtocolSsl);
  EXPECT_EQ(cc->src_ref, 0x1234);
  EXPECT_EQ(encode(*cc), frame);
}

TEST(ConnectionConfirm, RoundTripsResponseFailureAndLegacy) {
  ConnectionConfirm rsp;
  rsp.response = NegotiationResponse{kExtendedClientDataSupported, kProtocolHybridEx};
  ConnectionConfirm fail;
  fail.failure = NegotiationFailure{
      static_cast<std::uint32_t>(NegotiationFailureCode::HybridRequiredByServer)};
  ConnectionConfirm legacy;
  for (const auto& cc : {rsp, fail, legacy}) {
    Bytes frame = encode(cc);
    auto back = ConnectionConfirm::decode(frame);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, cc);
  }
  EXPECT_EQ(to_hex(encode(fail)), "030000130ed000000000000300080005000000");
  ConnectionConfirm both = rsp;
  both.failure = fail.failure;
  base::ByteWriter w;
  EXPECT_FALSE(both.encode(w).ok());
  Bytes bad_type = from_hex("030000130ed000000000000400080005000000");
  EXPECT_FALSE(ConnectionConfirm::decode(bad_type).ok());
  Bytes truncated = from_hex("030000110cd0000000000002000800050000");
  EXPECT_FALSE(ConnectionConfirm::decode(truncated).ok());
}

TEST(SecurityProtocol, DebugForm) {
  EXPECT_EQ(security_protocol_to_string(kProtocolSsl | kProtocolHybrid | kProtocolHybridEx),
            "SecurityProtocol(SSL | HYBRID | HYBRID_EX)");
  EXPECT_EQ(security_protocol_to_string(kProtocolSsl), "SecurityProtocol(SSL)");
  EXPECT_EQ(security_protocol_to_string(0), "SecurityProtocol(0x0)");
  EXPECT_EQ(security_protocol_to_string(0x101), "SecurityProtocol(SSL | 0x100)");
}

}  // namespace
}  // namespace rdp::core
