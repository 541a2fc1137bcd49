// A real server against our client-side PDUs: freerdp-shadow-cli with standard RDP security,
// whose answers up to the channel joins travel in the clear, is sent our Connection Request,
// Connect-Initial and domain PDUs, and its replies are decoded with our decoders.
#include <arpa/inet.h>
#include <netinet/in.h>

#include "common/rdp/core/gcc.hpp"
#include "common/rdp/core/x224.hpp"
#include "peer_util.hpp"

namespace rdp::core {
namespace {

using base::Bytes;
using namespace peer;


// Connects to 127.0.0.1:port, retrying while the server starts; -1 when it never listens.
int connect_with_retry(int port) {
  for (int i = 0; i < 300; ++i) {  // up to 15 s: the server starts slowly on a loaded machine
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return s;
    close(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

TEST(ShadowServer, BasicSettingsAndChannelConnection) {
  if (!on_path("freerdp-shadow-cli") || !on_path("Xvfb"))
    GTEST_SKIP() << "freerdp-shadow-cli or Xvfb is not installed; the real-server check is skipped";
  std::string display = ":" + std::to_string(300 + (getpid() + 200) % 400);
  Child xvfb({"Xvfb", display, "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"});
  ASSERT_FALSE(wait_for_display(display).empty()) << "Xvfb did not start on " << display;
  auto server = start_shadow_server({"/sec:rdp", "-auth"}, display);
  ASSERT_GT(server.port, 0) << "freerdp-shadow-cli did not listen";
  int port = server.port;
  constexpr auto kWait = std::chrono::milliseconds(10000);

  // A client asking for TLS or CredSSP only gets a negotiation failure from an RDP-security
  // server, or the legacy protocol.
  {
    int fd = connect_with_retry(port);
    ASSERT_GE(fd, 0) << "freerdp-shadow-cli did not listen";
    Conn conn(fd);
    ConnectionRequest cr;
    cr.cookie = "kx";
    cr.negotiation = NegotiationRequest{0, kProtocolSsl | kProtocolHybrid};
    conn.send_bytes(encode(cr));
    auto frame = conn.read_frame(kWait);
    ASSERT_TRUE(frame) << "no Connection Confirm";
    auto cc = ConnectionConfirm::decode(*frame);
    ASSERT_TRUE(cc.ok()) << cc.error().to_string();
    if (cc->response) {
      EXPECT_EQ(cc->response->selected_protocol, kProtocolRdp);
    } else {
      ASSERT_TRUE(cc->failure);
      EXPECT_NE(cc->failure->failure_code, 0u);
    }
  }

  int fd = connect_with_retry(port);
  ASSERT_GE(fd, 0);
  Conn conn(fd);
  ConnectionRequest cr;
  cr.cookie = "kx";
  cr.negotiation = NegotiationRequest{0, kProtocolRdp};
  conn.send_bytes(encode(cr));
  auto frame = conn.read_frame(kWait);
  ASSERT_TRUE(frame) << "no Connection Confirm";
  auto cc = ConnectionConfirm::decode(*frame);
  ASSERT_TRUE(cc.ok()) << cc.error().to_string();
  ASSERT_TRUE(cc->response);
  EXPECT_EQ(cc->response->selected_protocol, kProtocolRdp);

  ClientConnectInitial ci;
  ClientCoreData core;
  core.desktop_width = 1024;
  core.desktop_height = 768;
  core.keyboard_layout = 0x409;
  core.client_name = "kx-probe";
  core.post_beta2_color_depth = 0xCA01;
  core.client_product_id = 1;
  core.serial_number = 0;
  core.high_color_depth = 24;
  core.supported_color_depths = 0x0F;
  core.early_capability_flags = kRnsUdCsSupportErrinfoPdu;
  core.client_dig_product_id = "";
  core.connection_type = 0;
  core.pad1octet = 0;
  core.server_selected_protocol = kProtocolRdp;
  ci.gcc.blocks.core = core;
  ci.gcc.blocks.security = ClientSecurityData{0x0000001B, 0};
  ci.gcc.blocks.network = ClientNetworkData{{{"cliprdr", kChannelOptionInitialized}}};
  conn.send_bytes(encode(ci));

  frame = conn.read_frame(kWait);
  ASSERT_TRUE(frame) << "no Connect Response";
  auto resp = ServerConnectResponse::decode(*frame);
  ASSERT_TRUE(resp.ok()) << resp.error().to_string();
  if (getenv("KX_DUMP")) fprintf(stderr, "connect response %s\n", base::to_hex(*frame).c_str());
  EXPECT_EQ(resp->mcs.result, 0);
  const auto& blocks = resp->gcc.blocks;
  ASSERT_TRUE(blocks.core);
  EXPECT_GE(blocks.core->version, kRdpVersion4);
  ASSERT_TRUE(blocks.network);
  EXPECT_EQ(blocks.network->channel_ids.size(), 1u);
  ASSERT_TRUE(blocks.security);
  // Without a configured RDP-security certificate the server answers without encryption;
  // with one it sends its random and certificate.
  if (blocks.security->encryption_method != 0) {
    EXPECT_EQ(blocks.security->server_random.size(), 32u);
    EXPECT_FALSE(blocks.security->server_certificate.empty());
  }
  // This server writes a fixed connectPDU length and DER sign octets in its BER integers;
  // both decode.
  EXPECT_EQ(resp->mcs.domain_parameters.max_mcs_pdu_size, 0xFFF8u);
  auto again = ServerConnectResponse::decode(encode(*resp));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *resp);

  conn.send_bytes(mcs(ErectDomainRequest{}));
  conn.send_bytes(mcs(AttachUserRequest{}));
  frame = conn.read_frame(kWait);
  ASSERT_TRUE(frame) << "no Attach User Confirm";
  auto pdu = decode_mcs_frame(*frame);
  ASSERT_TRUE(pdu.ok()) << pdu.error().to_string();
  auto* auc = std::get_if<AttachUserConfirm>(&*pdu);
  ASSERT_NE(auc, nullptr) << mcs_pdu_name(*pdu);
  EXPECT_EQ(auc->result, 0);
  ASSERT_TRUE(auc->initiator);
  std::uint16_t user = *auc->initiator;

  for (std::uint16_t channel :
       {user, blocks.network->mcs_channel_id, blocks.network->channel_ids[0]}) {
    conn.send_bytes(mcs(ChannelJoinRequest{user, channel}));
    frame = conn.read_frame(kWait);
    ASSERT_TRUE(frame) << "no Channel Join Confirm for " << channel;
    pdu = decode_mcs_frame(*frame);
    ASSERT_TRUE(pdu.ok()) << pdu.error().to_string();
    auto* cjc = std::get_if<ChannelJoinConfirm>(&*pdu);
    ASSERT_NE(cjc, nullptr) << mcs_pdu_name(*pdu);
    EXPECT_EQ(cjc->result, 0);
    EXPECT_EQ(cjc->requested, channel);
    EXPECT_EQ(cjc->initiator, user);
  }
}

}  // namespace
}  // namespace rdp::core
