// A real client against our share-control and fast-path PDUs: xfreerdp (standard RDP security
// without encryption) connects to a loopback listener that runs the connection sequence with our
// encoders, then answers the capability exchange and finalization, sends fast-path output, and
// decodes the client's Confirm Active, finalization PDUs and input.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/rdp/core/client_info.hpp"
#include "common/rdp/core/fastpath_input.hpp"
#include "common/rdp/core/fastpath_output.hpp"
#include "common/rdp/core/gcc.hpp"
#include "common/rdp/core/licensing.hpp"
#include "common/rdp/core/output_updates.hpp"
#include "common/rdp/core/share.hpp"
#include "common/rdp/core/x224.hpp"
#include "tests/rdp_core_conn/peer_util.hpp"

namespace rdp::core {
namespace {

using base::Bytes;
using namespace peer;

constexpr std::uint16_t kUser = 1007;
constexpr std::uint16_t kServer = 1002;
constexpr std::uint16_t kIo = 1003;
constexpr std::uint32_t kShareId = 0x000103EA;
constexpr auto kWait = std::chrono::milliseconds(10000);

Bytes indication(std::uint16_t channel, const Bytes& user_data) {
  SendDataIndication sdi;
  sdi.initiator = kServer;
  sdi.channel_id = channel;
  sdi.user_data = user_data;
  return mcs(sdi);
}

Bytes share(const ShareControlMessage& m) {
  auto b = encode_share_control_frame(m, kServer, kIo, true);
  EXPECT_TRUE(b) << (b ? "" : b.error().to_string());
  return b ? *b : Bytes{};
}

std::vector<CapabilitySet> server_capabilities() {
  GeneralCapability g;
  g.os_major_type = 4;
  g.extra_flags =
      kExtraFastPathOutputSupported | kExtraLongCredentialsSupported | kExtraNoBitmapCompressionHdr;
  BitmapCapability b;
  b.desktop_width = 1280;
  b.desktop_height = 800;
  b.desktop_resize_flag = 1;
  OrderCapability o;
  o.desktop_save_size = 0x38400;
  InputCapability in;
  in.input_flags = kInputFlagScancodes | kInputFlagMouseX | kInputFlagFastPathInput |
                   kInputFlagUnicode | kInputFlagFastPathInput2;
  in.keyboard_function_key = 12;
  return {g,
          b,
          o,
          PointerCapability{1, 25, std::uint16_t{25}},
          in,
          ShareCapability{kServer},
          FontCapability{},
          ColorCacheCapability{},
          VirtualChannelCapability{0, std::nullopt},
          MultifragmentUpdateCapability{8388608},
          LargePointerCapability{1}};
}

// A fast-path update PDU (or several fragments) for one encoded payload.
Bytes fastpath(FastPathUpdateCode code, const Bytes& payload) {
  Bytes out(fastpath_fragments_size(payload.size()));
  auto n = encode_fastpath_fragments(static_cast<std::uint8_t>(code), payload, out);
  EXPECT_TRUE(n);
  return out;
}

TEST(XfreerdpShare, CapabilityExchangeFinalizationAndFastPath) {
  if (!on_path("xfreerdp") || !on_path("Xvfb"))
    GTEST_SKIP() << "xfreerdp or Xvfb is not installed; the real-client check is skipped";

  std::string display = ":" + std::to_string(700 + getpid() % 200);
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
  const int port = ntohs(addr.sin_port);

  Child client({"xfreerdp", "/v:127.0.0.1:" + std::to_string(port), "/u:alice", "/p:pw", "/sec:rdp",
                "/cert:ignore", "/size:1280x800", "-clipboard", "/log-level:OFF"},
               display);
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1) << "xfreerdp did not connect";
  int fd = accept(listener, nullptr, nullptr);
  close(listener);
  ASSERT_GE(fd, 0);
  Conn conn(fd);

  // Connection initiation, basic settings, channel connection and Client Info, plainly.
  auto frame = conn.read_frame(kWait);
  ASSERT_TRUE(frame) << "no Connection Request";
  auto cr = ConnectionRequest::decode(*frame);
  ASSERT_TRUE(cr.ok()) << cr.error().to_string();
  ConnectionConfirm cc;
  if (cr->negotiation)
    cc.response = NegotiationResponse{kExtendedClientDataSupported, kProtocolRdp};
  conn.send_bytes(encode(cc));
  frame = conn.read_frame(kWait);
  ASSERT_TRUE(frame) << "no Connect Initial";
  auto ci = ClientConnectInitial::decode(*frame);
  ASSERT_TRUE(ci.ok()) << ci.error().to_string();
  std::vector<std::uint16_t> ids;
  if (ci->gcc.blocks.network)
    for (std::size_t i = 0; i < ci->gcc.blocks.network->channels.size(); ++i)
      ids.push_back(static_cast<std::uint16_t>(1004 + i));
  ServerConnectResponse resp;
  resp.mcs.called_connect_id = 1;
  resp.gcc.node_id = kServer;
  resp.gcc.blocks.core = ServerCoreData{kRdpVersion5Plus, kProtocolRdp, std::nullopt};
  resp.gcc.blocks.security = ServerSecurityData{};
  resp.gcc.blocks.network = ServerNetworkData{kIo, ids};
  conn.send_bytes(encode(resp));
  bool info_seen = false;
  for (int i = 0; i < 40 && !info_seen; ++i) {
    frame = conn.read_frame(kWait);
    ASSERT_TRUE(frame) << "the client stopped during channel connection";
    auto pdu = decode_mcs_frame(*frame);
    ASSERT_TRUE(pdu.ok()) << pdu.error().to_string();
    if (std::holds_alternative<AttachUserRequest>(*pdu))
      conn.send_bytes(mcs(AttachUserConfirm{0, kUser}));
    if (auto* join = std::get_if<ChannelJoinRequest>(&*pdu))
      conn.send_bytes(mcs(ChannelJoinConfirm{0, kUser, join->channel_id, join->channel_id}));
    if (std::holds_alternative<SendDataRequest>(*pdu)) info_seen = true;
  }
  ASSERT_TRUE(info_seen) << "no Client Info PDU";
  conn.send_bytes(indication(kIo, encode(LicensingPdu::valid_client())));

  // Capability exchange: our Demand Active, the client's Confirm Active.
  ShareControlMessage demand{kIo, kShareId,
                             DemandActivePdu{kSourceDescriptorRdp, server_capabilities(), 0}};
  conn.send_bytes(share(demand));
  std::optional<ShareControlMessage> confirm;
  std::vector<ShareControlMessage> finalization;
  bool font_list = false;
  for (int i = 0; i < 40 && !font_list; ++i) {
    frame = conn.read_frame(kWait);
    ASSERT_TRUE(frame) << "the client stopped after the Demand Active"
                       << (confirm ? " and its Confirm Active" : "");
    auto pdu = decode_mcs_frame(*frame);
    ASSERT_TRUE(pdu.ok()) << pdu.error().to_string();
    auto* sdr = std::get_if<SendDataRequest>(&*pdu);
    ASSERT_NE(sdr, nullptr) << "unexpected " << mcs_pdu_name(*pdu);
    if (sdr->channel_id != kIo) continue;
    auto msg = decode_share_control(sdr->user_data);
    ASSERT_TRUE(msg.ok()) << msg.error().to_string();
    // Whatever the client sends decodes again from our own encoding to the same message.
    auto again = encode_share_control(*msg);
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    auto back = decode_share_control(*again);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, *msg) << describe(*msg);
    if (std::getenv("KX_DUMP") && Bytes(sdr->user_data.begin(), sdr->user_data.end()) != *again)
      std::fprintf(stderr, "re-encoding differs for %s\ntheirs %s\nours   %s\n",
                   describe(*msg).c_str(), base::to_hex(sdr->user_data).c_str(),
                   base::to_hex(*again).c_str());
    if (std::holds_alternative<ConfirmActivePdu>(msg->pdu)) {
      if (std::getenv("KX_DUMP_ALL"))
        std::fprintf(stderr, "confirm %s\n", base::to_hex(sdr->user_data).c_str());
      confirm = *msg;
    } else {
      finalization.push_back(*msg);
      font_list = share_data_as<FontListPdu>(*msg) != nullptr;
    }
  }
  ASSERT_TRUE(confirm) << "no Confirm Active";
  const auto& ca = std::get<ConfirmActivePdu>(confirm->pdu);
  EXPECT_EQ(confirm->share_id, kShareId);
  EXPECT_EQ(confirm->pdu_source, kUser);
  const auto* general = find_capability<GeneralCapability>(ca.capabilities);
  ASSERT_NE(general, nullptr);
  EXPECT_TRUE(general->extra_flags & kExtraFastPathOutputSupported);
  const auto* bitmap = find_capability<BitmapCapability>(ca.capabilities);
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(bitmap->desktop_width, 1280);
  EXPECT_EQ(bitmap->desktop_height, 800);
  EXPECT_NE(find_capability<InputCapability>(ca.capabilities), nullptr);
  EXPECT_NE(find_capability<OrderCapability>(ca.capabilities), nullptr);
  // The client's finalization: Synchronize, Control (Cooperate, Request Control), Font List.
  ASSERT_TRUE(font_list) << "no Font List";
  ASSERT_GE(finalization.size(), 4u);
  EXPECT_NE(share_data_as<SynchronizePdu>(finalization[0]), nullptr);
  ASSERT_NE(share_data_as<ControlPdu>(finalization[1]), nullptr);
  EXPECT_EQ(share_data_as<ControlPdu>(finalization[1])->action, ControlAction::Cooperate);
  ASSERT_NE(share_data_as<ControlPdu>(finalization[2]), nullptr);
  EXPECT_EQ(share_data_as<ControlPdu>(finalization[2])->action, ControlAction::RequestControl);

  // Our finalization, then fast-path output the client must accept.
  conn.send_bytes(share(make_share_data(kIo, kShareId, SynchronizePdu{1, kUser})));
  conn.send_bytes(
      share(make_share_data(kIo, kShareId, ControlPdu{ControlAction::Cooperate, 0, 0})));
  conn.send_bytes(share(
      make_share_data(kIo, kShareId, ControlPdu{ControlAction::GrantedControl, kUser, kServer})));
  conn.send_bytes(share(make_share_data(kIo, kShareId, FontMapPdu{})));

  BitmapUpdate bmp;
  BitmapData tile;
  tile.dest_left = 0;
  tile.dest_top = 0;
  tile.dest_right = 95;
  tile.dest_bottom = 95;
  tile.width = 96;
  tile.height = 96;
  tile.bits_per_pixel = 32;
  tile.data.assign(96 * 96 * 4, 0x80);
  bmp.rectangles = {tile};
  base::ByteWriter bw;
  ASSERT_TRUE(encode_bitmap_update(bmp, bw));
  conn.send_bytes(
      fastpath(FastPathUpdateCode::Bitmap, bw.buffer()));  // 36,886 bytes: three fragments
  base::ByteWriter pw;
  encode_pointer_position({100, 100}, pw);
  conn.send_bytes(fastpath(FastPathUpdateCode::PointerPosition, pw.buffer()));
  NewPointerUpdate np;
  np.xor_bpp = 32;
  np.color = ColorPointerUpdate{0, 1, 1, 32, 32, Bytes(32 * 32 * 4, 0xFF), Bytes(32 * 32 / 8, 0)};
  base::ByteWriter nw;
  ASSERT_TRUE(encode_new_pointer(np, nw));
  conn.send_bytes(fastpath(FastPathUpdateCode::NewPointer, nw.buffer()));
  base::ByteWriter cw;
  encode_cached_pointer({0}, cw);
  conn.send_bytes(fastpath(FastPathUpdateCode::CachedPointer, cw.buffer()));
  conn.send_bytes(fastpath(FastPathUpdateCode::PointerDefault, {}));

  // The client keeps the session and sends input; every PDU it sends decodes.
  // Pointer motion over the client's window, when xdotool is there to make it.
  if (on_path("xdotool"))
    (void)std::system(("DISPLAY=" + display + " xdotool mousemove 300 200").c_str());
  int fastpath_pdus = 0;
  int events = 0;
  auto until = Clock::now() + std::chrono::milliseconds(2500);
  while (Clock::now() < until) {
    auto f = conn.read_frame(std::chrono::milliseconds(300));
    if (!f) continue;
    if (classify_first_byte((*f)[0]) == FrameKind::FastPath) {
      auto in = decode_fastpath_input(*f);
      ASSERT_TRUE(in.ok()) << in.error().to_string() << " " << base::to_hex(*f);
      ++fastpath_pdus;
      events += static_cast<int>(in->events.size());
      continue;
    }
    auto pdu = decode_mcs_frame(*f);
    ASSERT_TRUE(pdu.ok()) << pdu.error().to_string();
    ASSERT_FALSE(std::holds_alternative<DisconnectProviderUltimatum>(*pdu))
        << "the client disconnected";
    if (auto* sdr = std::get_if<SendDataRequest>(&*pdu); sdr && sdr->channel_id == kIo) {
      auto msg = decode_share_control(sdr->user_data);
      ASSERT_TRUE(msg.ok()) << msg.error().to_string();
      EXPECT_EQ(share_data_as<ShutdownRequestPdu>(*msg), nullptr)
          << "the client shut the session down";
    }
  }
  if (std::getenv("KX_DUMP"))
    std::fprintf(stderr, "confirm: %s\nfast-path input: %d PDUs, %d events\n",
                 describe(*confirm).c_str(), fastpath_pdus, events);
  EXPECT_GT(fastpath_pdus, 0) << "no fast-path input arrived";
  EXPECT_GT(events, 0);
}

}  // namespace
}  // namespace rdp::core
