// Writes the plaintext part of a connection sequence (X.224, MCS, GCC) with our encoders into
// a capture file and checks that tshark's dissectors read the same field values.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/tshark_capture.hpp"
#include "common/rdp/core/gcc.hpp"
#include "common/rdp/core/mcs.hpp"
#include "common/rdp/core/x224.hpp"

namespace rdp::core {
namespace {

using base::Bytes;

// A minimal pcap writer: Ethernet, IPv4 and TCP over loopback addresses.


template <class T>
Bytes encode(const T& v) {
  base::ByteWriter w;
  auto st = v.encode(w);
  EXPECT_TRUE(st.ok()) << st.error().to_string();
  return w.take();
}

Bytes mcs(const McsDomainPdu& pdu) {
  base::ByteWriter w;
  EXPECT_TRUE(encode_mcs_frame(w, pdu).ok());
  return w.take();
}


TEST(Tshark, AgreesOnConnectionSequenceFields) {
  if (!kx_test::have_tshark())
    GTEST_SKIP() << "tshark is not installed; the independent-decoder check is skipped";

  ConnectionRequest cr;
  cr.cookie = "tester";
  cr.negotiation = NegotiationRequest{0, kProtocolSsl | kProtocolHybrid | kProtocolHybridEx};
  ConnectionConfirm cc;
  cc.response = NegotiationResponse{kExtendedClientDataSupported, kProtocolHybridEx};

  ClientConnectInitial ci;
  ClientCoreData core;
  core.desktop_width = 1920;
  core.desktop_height = 1080;
  core.keyboard_layout = 0x409;
  core.client_build = 2600;
  core.client_name = "kx-test";
  core.post_beta2_color_depth = 0xCA01;
  core.client_product_id = 1;
  core.serial_number = 0;
  core.high_color_depth = 24;
  core.supported_color_depths = 0x0F;
  core.early_capability_flags = kRnsUdCsSupportErrinfoPdu | kRnsUdCsValidConnectionType;
  core.client_dig_product_id = "";
  core.connection_type = 6;
  core.pad1octet = 0;
  core.server_selected_protocol = kProtocolHybridEx;
  ci.gcc.blocks.core = core;
  ci.gcc.blocks.security = ClientSecurityData{0, 0};
  ClientNetworkData net;
  for (const char* name : {"cliprdr", "rdpsnd", "drdynvc"})
    net.channels.push_back({name, kChannelOptionInitialized});
  ci.gcc.blocks.network = net;
  ci.gcc.blocks.cluster = ClientClusterData{kRedirectionSupported, 0};

  ServerConnectResponse resp;
  resp.mcs.called_connect_id = 1;
  resp.gcc.node_id = 1002;
  resp.gcc.blocks.core = ServerCoreData{kRdpVersion5Plus, 0x0B, std::nullopt};
  resp.gcc.blocks.network = ServerNetworkData{1003, {1004, 1005, 1006}};
  resp.gcc.blocks.security = ServerSecurityData{};
  resp.gcc.blocks.message_channel = ServerMessageChannelData{1007};

  kx_test::PcapWriter pcap;
  pcap.segment(true, 0x02, {});   // SYN
  pcap.segment(false, 0x12, {});  // SYN-ACK
  pcap.segment(true, 0x10, {});   // ACK
  const std::vector<std::pair<bool, Bytes>> pdus = {
      {true, encode(cr)},
      {false, encode(cc)},
      {true, encode(ci)},
      {false, encode(resp)},
      {true, mcs(ErectDomainRequest{})},
      {true, mcs(AttachUserRequest{})},
      {false, mcs(AttachUserConfirm{0, 1007})},
      {true, mcs(ChannelJoinRequest{1007, 1004})},
      {false, mcs(ChannelJoinConfirm{0, 1007, 1004, 1004})},
  };
  for (const auto& [to_server, bytes] : pdus) pcap.segment(to_server, 0x18, bytes);

  std::string file = (std::filesystem::temp_directory_path() /
                      ("kx-rdp-core-" + std::to_string(getpid()) + ".pcap"))
                         .string();
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(pcap.bytes().data()),
              static_cast<std::streamsize>(pcap.bytes().size()));
  }
  auto rows = kx_test::dissect(file, {"frame.number",
                             "_ws.malformed",
                             "_ws.expert.severity",
                             "rdp.rt_cookie",
                             "rdp.negReq.requestedProtocols",
                             "rdp.negReq.selectedProtocol",
                             "rdp.desktop.width",
                             "rdp.desktop.height",
                             "rdp.client.name",
                             "rdp.keyboardLayout",
                             "rdp.client.build",
                             "rdp.name",
                             "rdp.channelCount",
                             "t125.maxChannelIds",
                             "t125.upwardFlag",
                             "t125.result",
                             "t125.calledConnectId",
                             "rdp.MCSChannelId",
                             "rdp.msgChannelId",
                             "rdp.client.requestedProtocols",
                             "t124.nodeID",
                             "t124.initiator",
                             "t124.channelId",
                             "t124.requested",
                             "t124.subHeight"});
  std::filesystem::remove(file);
  ASSERT_EQ(rows.size(), 12u) << "tshark produced no or partial output";
  for (const auto& row : rows)
    EXPECT_EQ(row.at("_ws.malformed"), "") << "frame " << row.at("frame.number");
  auto num = [](const std::string& s) { return std::strtoul(s.c_str(), nullptr, 0); };

  const auto& req = rows[3];
  EXPECT_NE(req.at("rdp.rt_cookie").find("Cookie: mstshash=tester"), std::string::npos)
      << req.at("rdp.rt_cookie");
  EXPECT_EQ(num(req.at("rdp.negReq.requestedProtocols")), 0x0Bu);
  EXPECT_EQ(num(rows[4].at("rdp.negReq.selectedProtocol")), 0x08u);

  const auto& init = rows[5];
  EXPECT_EQ(init.at("rdp.desktop.width"), "1920");
  EXPECT_EQ(init.at("rdp.desktop.height"), "1080");
  EXPECT_EQ(init.at("rdp.client.name"), "kx-test");
  EXPECT_EQ(num(init.at("rdp.keyboardLayout")), 0x409u);
  EXPECT_EQ(init.at("rdp.client.build"), "2600");
  EXPECT_EQ(init.at("rdp.name"), "cliprdr,rdpsnd,drdynvc");
  EXPECT_EQ(init.at("rdp.channelCount"), "3");
  EXPECT_EQ(init.at("t125.maxChannelIds"), "34,1,65535");

  const auto& rsp = rows[6];
  EXPECT_EQ(num(rsp.at("t125.result")), 0u);
  EXPECT_EQ(rsp.at("t125.calledConnectId"), "1");
  // tshark labels the I/O channel and each entry of channelIdArray with the same field.
  EXPECT_EQ(rsp.at("rdp.MCSChannelId"), "1003,1004,1005,1006");
  EXPECT_EQ(rsp.at("rdp.msgChannelId"), "1007");
  EXPECT_EQ(num(rsp.at("rdp.client.requestedProtocols")), 0x0Bu);

  // tshark shows a user id as its PER offset from 1001.
  EXPECT_EQ(rows[10].at("t124.initiator"), "6");
  EXPECT_EQ(rows[10].at("t124.channelId"), "1004");
  EXPECT_EQ(rows[11].at("t124.requested"), "1004");
}

}  // namespace
}  // namespace rdp::core
