// Writes a plaintext connection (standard security, no encryption) whose capability exchange,
// finalization and fast-path traffic come from our encoders into a capture file, and checks that
// tshark's RDP dissector reads the same share-control and fast-path fields.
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
#include "common/rdp/core/client_info.hpp"
#include "common/rdp/core/fastpath_input.hpp"
#include "common/rdp/core/fastpath_output.hpp"
#include "common/rdp/core/framing.hpp"
#include "common/rdp/core/gcc.hpp"
#include "common/rdp/core/licensing.hpp"
#include "common/rdp/core/mcs.hpp"
#include "common/rdp/core/share.hpp"
#include "common/rdp/core/x224.hpp"

namespace rdp::core {
namespace {

using base::Bytes;



template <class T>
Bytes enc(const T& v) {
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

Bytes send_data(bool request, std::uint16_t initiator, std::uint16_t channel,
                const Bytes& user_data) {
  if (request) {
    SendDataRequest r;
    r.initiator = initiator;
    r.channel_id = channel;
    r.user_data = user_data;
    return mcs(r);
  }
  SendDataIndication i;
  i.initiator = initiator;
  i.channel_id = channel;
  i.user_data = user_data;
  return mcs(i);
}

Bytes share(const ShareControlMessage& m, bool from_client) {
  auto b = encode_share_control_frame(m, from_client ? 1007 : 1002, 1003, !from_client);
  EXPECT_TRUE(b) << (b ? "" : b.error().to_string());
  return b ? *b : Bytes{};
}


TEST(TsharkShare, AgreesOnCapabilityExchangeFinalizationAndFastPath) {
  if (std::system("tshark --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "tshark is not installed; the independent-decoder check is skipped";

  ConnectionRequest cr;
  cr.cookie = "tester";
  cr.negotiation = NegotiationRequest{0, 0};
  ConnectionConfirm cc;
  cc.response = NegotiationResponse{kExtendedClientDataSupported, kProtocolRdp};

  ClientConnectInitial ci;
  ClientCoreData core;
  core.desktop_width = 1280;
  core.desktop_height = 800;
  core.keyboard_layout = 0x409;
  core.client_build = 2600;
  core.client_name = "kx-test";
  core.post_beta2_color_depth = 0xCA01;
  core.high_color_depth = 24;
  core.supported_color_depths = 0x0F;
  core.early_capability_flags = kRnsUdCsSupportErrinfoPdu;
  core.server_selected_protocol = kProtocolRdp;
  ci.gcc.blocks.core = core;
  ci.gcc.blocks.security = ClientSecurityData{0, 0};
  ci.gcc.blocks.network = ClientNetworkData{};
  ServerConnectResponse resp;
  resp.mcs.called_connect_id = 1;
  resp.gcc.node_id = 1002;
  resp.gcc.blocks.core = ServerCoreData{kRdpVersion5Plus, 0, std::nullopt};
  resp.gcc.blocks.network = ServerNetworkData{1003, {}};
  resp.gcc.blocks.security = ServerSecurityData{};

  ClientInfoPdu info;
  info.info.user_name = "user";
  // A client of RDP 5.0 and later sends the extended part with a time zone and session id.
  ExtendedClientInfo extra;
  extra.time_zone = TimeZoneInformation{};
  extra.session_id = 0;
  extra.performance_flags = 0;
  extra.empty_auto_reconnect_length = true;
  extra.reserved1 = 0;
  extra.reserved2 = 0;
  info.info.extra = extra;
  Bytes info_bytes = enc(info);
  Bytes license_bytes = enc(LicensingPdu::valid_client());

  // The capability exchange with our server's sets.
  GeneralCapability g;
  g.extra_flags = kExtraFastPathOutputSupported;
  BitmapCapability bmp;
  bmp.desktop_width = 1920;
  bmp.desktop_height = 1080;
  bmp.desktop_resize_flag = 1;
  InputCapability in;
  in.input_flags = 0x00BD;
  in.keyboard_function_key = 128;
  std::vector<CapabilitySet> caps{g,
                                  bmp,
                                  OrderCapability{},
                                  PointerCapability{1, 2048, std::uint16_t{2048}},
                                  in,
                                  VirtualChannelCapability{},
                                  MultifragmentUpdateCapability{8388608}};
  ShareControlMessage demand{1003, 0x103EA, DemandActivePdu{kSourceDescriptorRdp, caps, 0}};
  ConfirmActivePdu confirm_pdu;
  confirm_pdu.capabilities = caps;
  ShareControlMessage confirm{1007, 0x103EA, confirm_pdu};

  std::vector<FastPathInputEvent> input{FastPathScancodeEvent{kFpKbdFlagsExtended, 0x1E},
                                        FastPathMouseEvent{kPtrFlagsMove, 100, 200}};
  Bytes fp_in = *encode_fastpath_input(input);
  Bytes cursor(4);
  cursor[0] = 0x2C;
  cursor[1] = 0x01;
  cursor[2] = 0x90;
  cursor[3] = 0x01;
  Bytes fp_out(fastpath_fragments_size(cursor.size()));
  ASSERT_TRUE(encode_fastpath_fragments(
      static_cast<std::uint8_t>(FastPathUpdateCode::PointerPosition), cursor, fp_out));

  kx_test::PcapWriter cap(0x7F000002);  // client 127.0.0.2
  cap.segment(true, 0x02, {});
  cap.segment(false, 0x12, {});
  cap.segment(true, 0x10, {});
  const std::vector<std::pair<bool, Bytes>> pdus = {
      {true, enc(cr)},                                                               // 4
      {false, enc(cc)},                                                              // 5
      {true, enc(ci)},                                                               // 6
      {false, enc(resp)},                                                            // 7
      {true, mcs(ErectDomainRequest{})},                                             // 8
      {true, mcs(AttachUserRequest{})},                                              // 9
      {false, mcs(AttachUserConfirm{0, 1007})},                                      // 10
      {true, mcs(ChannelJoinRequest{1007, 1003})},                                   // 11
      {false, mcs(ChannelJoinConfirm{0, 1007, 1003, 1003})},                         // 12
      {true, send_data(true, 1007, 1003, info_bytes)},                               // 13
      {false, send_data(false, 1002, 1003, license_bytes)},                          // 14
      {false, share(demand, false)},                                                 // 15
      {true, share(confirm, true)},                                                  // 16
      {true, share(make_share_data(1007, 0x103EA, SynchronizePdu{1, 1002}), true)},  // 17
      {true, share(make_share_data(1007, 0x103EA, ControlPdu{ControlAction::Cooperate, 0, 0}),
                   true)},                                                 // 18
      {true, share(make_share_data(1007, 0x103EA, FontListPdu{}), true)},  // 19
      {false,
       share(make_share_data(1003, 0x103EA, ControlPdu{ControlAction::GrantedControl, 1007, 1002}),
             false)},                                                       // 20
      {false, share(make_share_data(1003, 0x103EA, FontMapPdu{}), false)},  // 21
      {true, fp_in},                                                        // 22
      {false, fp_out},                                                      // 23
  };
  for (const auto& [to_server, bytes] : pdus) cap.pdu(to_server, bytes);

  const std::string file = (std::filesystem::temp_directory_path() /
                            ("kx-rdp-share-" + std::to_string(getpid()) + ".pcap"))
                               .string();
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(cap.bytes().data()),
              static_cast<std::streamsize>(cap.bytes().size()));
  }
  auto rows = kx_test::dissect(file, {"frame.number",
                             "_ws.malformed",
                             "rdp.totalLength",
                             "rdp.pduType.type",
                             "rdp.shareId",
                             "rdp.pduType2",
                             "rdp.lengthSourceDescriptor",
                             "rdp.lengthCombinedCapabilities",
                             "rdp.numberCapabilities",
                             "rdp.action",
                             "rdp.grantId",
                             "rdp.controlId",
                             "rdp.fastpath.numevents",
                             "rdp.fastpath.scancode.keycode",
                             "rdp.fastpath.scancode.extended",
                             "rdp.pointer.xpos",
                             "rdp.pointer.ypos",
                             "rdp.fastpathPDULength",
                             "rdp.fastpath.serverfragmentation",
                             "rdp.fastpath.server.size"});
  if (!std::getenv("KX_KEEP_PCAP")) std::filesystem::remove(file);
  ASSERT_EQ(rows.size(), 23u) << "tshark produced no or partial output";
  for (const auto& row : rows)
    EXPECT_EQ(row.at("_ws.malformed"), "") << "frame " << row.at("frame.number");
  auto num = [](const std::string& s) { return std::strtoul(s.c_str(), nullptr, 0); };
  auto field = [&](size_t frame, const char* name) { return rows.at(frame - 1).at(name); };

  // Demand Active: type 1, the share id, "RDP\0", seven sets in order.
  EXPECT_EQ(num(field(15, "rdp.pduType.type")), 1u);
  EXPECT_EQ(num(field(15, "rdp.shareId")), 0x103EAu);
  EXPECT_EQ(field(15, "rdp.lengthSourceDescriptor"), "4");
  EXPECT_EQ(field(15, "rdp.numberCapabilities"), "7");
  // This dissector does not walk the sets; the combined length covers count, pad and the sets
  // (24 + 28 + 88 + 10 + 88 + 8 + 8), and totalLength adds the headers and sessionId.
  EXPECT_EQ(field(15, "rdp.lengthCombinedCapabilities"), "258");
  EXPECT_EQ(field(15, "rdp.totalLength"), "280");
  // Confirm Active: type 3, "MSTSC\0".
  EXPECT_EQ(num(field(16, "rdp.pduType.type")), 3u);
  EXPECT_EQ(field(16, "rdp.lengthSourceDescriptor"), "6");
  EXPECT_EQ(field(16, "rdp.lengthCombinedCapabilities"), "258");
  // Finalization PDUs.
  EXPECT_EQ(num(field(17, "rdp.pduType2")), 0x1Fu);
  EXPECT_EQ(num(field(18, "rdp.pduType2")), 0x14u);
  EXPECT_EQ(num(field(18, "rdp.action")), 4u);
  EXPECT_EQ(num(field(19, "rdp.pduType2")), 0x27u);
  EXPECT_EQ(num(field(20, "rdp.action")), 2u);
  EXPECT_EQ(field(20, "rdp.grantId"), "1007");
  EXPECT_EQ(field(20, "rdp.controlId"), "1002");
  EXPECT_EQ(num(field(21, "rdp.pduType2")), 0x28u);
  // Fast-path input and output.
  EXPECT_EQ(field(22, "rdp.fastpath.numevents"), "2");
  EXPECT_EQ(num(field(22, "rdp.fastpath.scancode.keycode")), 0x1Eu);
  EXPECT_EQ(field(22, "rdp.pointer.xpos"), "100");
  EXPECT_EQ(field(22, "rdp.pointer.ypos"), "200");
  EXPECT_EQ(field(22, "rdp.fastpathPDULength"), std::to_string(fp_in.size()));
  EXPECT_EQ(field(23, "rdp.fastpathPDULength"), std::to_string(fp_out.size()));
  EXPECT_EQ(field(23, "rdp.fastpath.server.size"), "4");
}

}  // namespace
}  // namespace rdp::core
