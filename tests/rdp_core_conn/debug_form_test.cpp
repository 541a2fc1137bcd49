#include "common/rdp/core/debug_form.hpp"

#include <gtest/gtest.h>

namespace rdp::core {
namespace {

TEST(DebugForm, NamesFieldsAndHidesSecrets) {
  ConnectionRequest cr;
  cr.cookie = "eltons";
  cr.negotiation = NegotiationRequest{0, kProtocolSsl | kProtocolHybrid};
  EXPECT_EQ(
      debug_string(cr),
      "ConnectionRequest { cookie: \"eltons\", routing_token: none, negotiation: { flags: 0x00, "
      "requested_protocols: SecurityProtocol(SSL | HYBRID) }, correlation: none }");
  EXPECT_EQ(debug_string(McsDomainPdu{DisconnectProviderUltimatum{3}}),
            "DisconnectProviderUltimatum { reason: rn-user-requested }");
  EXPECT_EQ(debug_string(McsDomainPdu{ChannelJoinRequest{1007, 1003}}),
            "ChannelJoinRequest { initiator: 1007, channel_id: 1003 }");
  std::uint8_t secret_bytes[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  EXPECT_EQ(debug_string(McsDomainPdu{SendDataRequest{{1007, 1003, 1, 3, secret_bytes}}}),
            "SendDataRequest { initiator: 1007, channel_id: 1003, priority: 1, segmentation: 3, "
            "user_data: 4 bytes }");

  InitiateMultitransportRequest mt;
  mt.security_cookie.fill(0xAB);
  EXPECT_EQ(debug_string(mt).find("ab"), std::string::npos);
  EXPECT_EQ(debug_string(mt).find("171"), std::string::npos);

  ClientInfoPdu info;
  info.info.user_name = "alice";
  info.info.password = "hunter2";
  EXPECT_EQ(debug_string(info).find("hunter2"), std::string::npos);
  EXPECT_NE(debug_string(info).find("alice"), std::string::npos);

  EXPECT_NE(debug_string(LicensingPdu::valid_client()).find("valid client"), std::string::npos);

  ServerGccBlocks sb;
  sb.network = ServerNetworkData{1003, {1004, 1005}};
  EXPECT_EQ(debug_string(sb),
            "ServerGccBlocks { network: { io_channel: 1003, channels: 1004, 1005 } }");
}

}  // namespace
}  // namespace rdp::core
