// A real client against our connection PDUs: xfreerdp (standard RDP security without
// encryption, so everything up to the Client Info PDU travels in the clear) connects to a
// loopback listener that answers with our encoders and decodes what the client sends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/rdp/core/client_info.hpp"
#include "common/rdp/core/framing.hpp"
#include "common/rdp/core/gcc.hpp"
#include "common/rdp/core/mcs.hpp"
#include "common/rdp/core/x224.hpp"
#include "peer_util.hpp"

namespace rdp::core {
namespace {

using base::Bytes;
using namespace peer;

TEST(Xfreerdp, ConnectionSequenceUpToClientInfo) {
  if (!on_path("xfreerdp") || !on_path("Xvfb"))
    GTEST_SKIP() << "xfreerdp or Xvfb is not installed; the real-client check is skipped";

  std::string display = ":" + std::to_string(300 + getpid() % 400);
  Child xvfb({"Xvfb", display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"});
  ASSERT_FALSE(wait_for_display(display).empty()) << "Xvfb did not start on " << display;

  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);

  Child client({"xfreerdp", "/v:127.0.0.1:" + std::to_string(port), "/u:alice", "/p:s3cret-pw",
                "/d:CORP", "/sec:rdp", "/cert:ignore", "/size:1280x800", "/client-hostname:kxhost",
                "+clipboard", "/sound", "/log-level:OFF"},
               display);
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1) << "xfreerdp did not connect";
  int fd = accept(listener, nullptr, nullptr);
  close(listener);
  ASSERT_GE(fd, 0);
  Conn conn(fd);
  constexpr auto kWait = std::chrono::milliseconds(10000);

  // X.224 negotiation.
  auto frame = conn.read_frame(kWait);
  ASSERT_TRUE(frame) << "no Connection Request";
  auto cr = ConnectionRequest::decode(*frame);
  ASSERT_TRUE(cr.ok()) << cr.error().to_string();
  EXPECT_EQ(cr->cookie, "alice");
  // With standard RDP security only, the client may leave the negotiation request out; the
  // confirm then carries no negotiation data either.
  if (cr->negotiation) {
    EXPECT_EQ(cr->negotiation->requested_protocols, kProtocolRdp);
  }
  EXPECT_EQ(encode(*cr), *frame);
  ConnectionConfirm cc;
  if (cr->negotiation)
    cc.response = NegotiationResponse{kExtendedClientDataSupported, kProtocolRdp};
  conn.send_bytes(encode(cc));

  // Basic settings exchange.
  frame = conn.read_frame(kWait);
  ASSERT_TRUE(frame) << "no Connect Initial";
  auto ci = ClientConnectInitial::decode(*frame);
  ASSERT_TRUE(ci.ok()) << ci.error().to_string();
  ASSERT_TRUE(ci->gcc.blocks.core);
  EXPECT_EQ(ci->gcc.blocks.core->desktop_width, 1280);
  EXPECT_EQ(ci->gcc.blocks.core->desktop_height, 800);
  EXPECT_EQ(ci->gcc.blocks.core->client_name, "kxhost");
  ASSERT_TRUE(ci->gcc.blocks.network);
  std::vector<std::string> names;
  for (const auto& c : ci->gcc.blocks.network->channels) names.push_back(c.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "cliprdr"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "rdpsnd"), names.end());
  // What we re-encode decodes to the same values (the client's BER integers may carry sign
  // octets ours leave out, so the bytes can differ).
  auto ci2 = ClientConnectInitial::decode(encode(*ci));
  ASSERT_TRUE(ci2.ok());
  EXPECT_EQ(*ci2, *ci);

  ServerConnectResponse resp;
  resp.mcs.called_connect_id = 1;
  resp.gcc.node_id = 1002;
  resp.gcc.blocks.core = ServerCoreData{kRdpVersion5Plus, kProtocolRdp, std::nullopt};
  resp.gcc.blocks.security = ServerSecurityData{};
  std::vector<std::uint16_t> ids;
  for (std::size_t i = 0; i < names.size(); ++i)
    ids.push_back(static_cast<std::uint16_t>(1004 + i));
  resp.gcc.blocks.network = ServerNetworkData{1003, ids};
  conn.send_bytes(encode(resp));

  // Channel connection.
  frame = conn.read_frame(kWait);
  ASSERT_TRUE(frame) << "no Erect Domain Request";
  auto pdu = decode_mcs_frame(*frame);
  ASSERT_TRUE(pdu.ok()) << pdu.error().to_string();
  EXPECT_TRUE(std::holds_alternative<ErectDomainRequest>(*pdu));
  frame = conn.read_frame(kWait);
  ASSERT_TRUE(frame) << "no Attach User Request";
  pdu = decode_mcs_frame(*frame);
  ASSERT_TRUE(pdu.ok()) << pdu.error().to_string();
  EXPECT_TRUE(std::holds_alternative<AttachUserRequest>(*pdu));
  conn.send_bytes(mcs(AttachUserConfirm{0, 1007}));

  std::vector<std::uint16_t> joined;
  std::optional<ClientInfoPdu> info;
  for (int i = 0; i < 40 && !info; ++i) {
    frame = conn.read_frame(kWait);
    ASSERT_TRUE(frame) << "the client stopped after joining " << joined.size() << " channels";
    pdu = decode_mcs_frame(*frame);
    ASSERT_TRUE(pdu.ok()) << pdu.error().to_string();
    if (auto* join = std::get_if<ChannelJoinRequest>(&*pdu)) {
      EXPECT_EQ(join->initiator, 1007);
      joined.push_back(join->channel_id);
      conn.send_bytes(mcs(ChannelJoinConfirm{0, 1007, join->channel_id, join->channel_id}));
    } else if (auto* data = std::get_if<SendDataRequest>(&*pdu)) {
      auto decoded = ClientInfoPdu::decode(data->user_data);
      ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
      info = std::move(decoded).value();
    } else {
      FAIL() << "unexpected " << mcs_pdu_name(*pdu);
    }
  }
  EXPECT_EQ(joined.size(), 2 + names.size());
  EXPECT_NE(std::find(joined.begin(), joined.end(), 1003), joined.end());
  ASSERT_TRUE(info) << "no Client Info PDU";
  EXPECT_EQ(info->info.user_name, "alice");
  EXPECT_EQ(info->info.domain, "CORP");
  EXPECT_TRUE(info->info.password == "s3cret-pw");  // compared, never printed
  EXPECT_TRUE(info->info.flags & kInfoUnicode);
  ASSERT_TRUE(info->info.extra);
  EXPECT_EQ(info->info.extra->client_address_family, kAfInet);
  ASSERT_TRUE(info->info.extra->time_zone);
  // What we re-encode decodes to the same values.
  Bytes again = encode(*info);
  auto info2 = ClientInfoPdu::decode(again);
  ASSERT_TRUE(info2.ok());
  EXPECT_TRUE(*info2 == *info);
  EXPECT_EQ(again, Bytes(std::get<SendDataRequest>(*pdu).user_data.begin(),
                         std::get<SendDataRequest>(*pdu).user_data.end()));
  if (getenv("KX_DUMP")) {
    fprintf(stderr, "ours   %s\n", base::to_hex(again).c_str());
    fprintf(stderr, "theirs %s\n", base::to_hex(std::get<SendDataRequest>(*pdu).user_data).c_str());
  }
}

}  // namespace
}  // namespace rdp::core
