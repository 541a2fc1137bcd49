#include <gtest/gtest.h>

#include "common/rdp/core/autodetect.hpp"
#include "common/rdp/core/licensing.hpp"
#include "common/rdp/core/multitransport.hpp"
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

TEST(Licensing, ValidClientMatchesExample) {
  Bytes wire = encode(LicensingPdu::valid_client());
  EXPECT_EQ(to_hex(wire), "80000000" + to_hex(from_hex(golden::kValidClientMessage)));
  auto back = LicensingPdu::decode(wire);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_TRUE(back->is_valid_client());
  EXPECT_EQ(*back, LicensingPdu::valid_client());
}

TEST(Licensing, OtherMessagesAndErrors) {
  LicensingPdu req;
  req.msg_type = kLicenseRequest;
  req.body = {1, 2, 3, 4, 5};
  Bytes wire = encode(req);
  auto back = LicensingPdu::decode(wire);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, req);
  EXPECT_FALSE(back->is_valid_client());

  LicensingPdu other_error = LicensingPdu::valid_client();
  other_error.error->error_code = kErrInvalidClient;
  other_error.error->state_transition = kStTotalAbort;
  other_error.error->blob = {9, 9};
  back = LicensingPdu::decode(encode(other_error));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, other_error);
  EXPECT_FALSE(back->is_valid_client());

  const char* bad[] = {
      "00000000 ff031000 07000000 02000000 04000000",  // no SEC_LICENSE_PKT
      "80000000 ff030300",                             // wMsgSize below 4
      "80000000 ff031400 07000000 02000000 04000000",  // wMsgSize past the end
      "80000000 ff031000 07000000 02000000 04000100",  // blob longer than the message
  };
  for (const char* hex : bad) {
    Bytes data = from_hex(hex);
    EXPECT_FALSE(LicensingPdu::decode(data).ok()) << hex;
  }
}

TEST(Multitransport, RequestAndResponseRoundTrip) {
  InitiateMultitransportRequest req;
  req.request_id = 0x01020304;
  req.requested_protocol = kInitiateRequestProtocolUdpFecL;
  for (int i = 0; i < 16; ++i) req.security_cookie[i] = static_cast<std::uint8_t>(i);
  Bytes wire = encode(req);
  EXPECT_EQ(to_hex(wire),
            "02000000"
            "04030201"
            "0200"
            "0000"
            "000102030405060708090a0b0c0d0e0f");
  auto back = InitiateMultitransportRequest::decode(wire);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, req);

  InitiateMultitransportResponse rsp{0x01020304, kHrEAbort};
  Bytes rwire = encode(rsp);
  EXPECT_EQ(to_hex(rwire),
            "04000000"
            "04030201"
            "04400080");
  auto rback = InitiateMultitransportResponse::decode(rwire);
  ASSERT_TRUE(rback.ok());
  EXPECT_EQ(*rback, rsp);

  Bytes bad_protocol = wire;
  bad_protocol[8] = 3;
  EXPECT_FALSE(InitiateMultitransportRequest::decode(bad_protocol).ok());
  EXPECT_FALSE(
      InitiateMultitransportRequest::decode(base::ByteView(wire).first(wire.size() - 1)).ok());
  EXPECT_FALSE(InitiateMultitransportResponse::decode(wire).ok());  // wrong security flag
}

TEST(AutoDetect, RttRequestAndResponse) {
  RttMeasureRequest req{0x1234, kRttRequestTypeConnectTime};
  Bytes wire = encode(req);
  EXPECT_EQ(to_hex(wire),
            "00100000"
            "0600"
            "3412"
            "0110");
  auto back = RttMeasureRequest::decode(wire);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, req);
  base::ByteWriter body;
  req.encode_body(body);
  EXPECT_EQ(RttMeasureRequest::decode_body(body.buffer()).value(), req);

  RttMeasureResponse rsp{0x1234};
  Bytes rwire = encode(rsp);
  EXPECT_EQ(to_hex(rwire),
            "00200000"
            "0601"
            "3412"
            "0000");
  auto rback = RttMeasureResponse::decode(rwire);
  ASSERT_TRUE(rback.ok());
  EXPECT_EQ(*rback, rsp);

  const char* bad_requests[] = {"00100000 0700 3412 0100", "00100000 0601 3412 0100",
                                "00100000 0600 3412 0200", "00100000 0600 34",
                                "00200000 0600 3412 0100"};
  for (const char* hex : bad_requests) {
    Bytes data = from_hex(hex);
    EXPECT_FALSE(RttMeasureRequest::decode(data).ok()) << hex;
  }
  Bytes bad_rsp = from_hex("00200000 0601 3412 0100");
  EXPECT_FALSE(RttMeasureResponse::decode(bad_rsp).ok());
}

}  // namespace
}  // namespace rdp::core
