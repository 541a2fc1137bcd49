// A real server against our share-control and fast-path decoders: freerdp-shadow-cli (TLS, no
// authentication) shares an Xvfb display; a client built from our encoders runs the connection
// sequence, decodes the server's Demand Active and finalization, and reassembles and decodes the
// fast-path bitmap and pointer updates of the shared screen.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <map>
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

constexpr std::uint16_t kIo = 1003;
constexpr int kWidth = 1024;
constexpr int kHeight = 768;

// A TLS client stream over a connected socket with the framed reader on top.
class TlsConn {
 public:
  explicit TlsConn(int fd) : fd_(fd) {}
  ~TlsConn() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    close(fd_);
  }
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // Plain frames before the upgrade.
  std::optional<Bytes> read_plain(std::chrono::milliseconds timeout) {
    return read(timeout, false);
  }
  void send_plain(const Bytes& b) {
    ASSERT_EQ(send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
  }

  bool upgrade() {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return false;
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE,
                       nullptr);  // the test server's certificate is self-signed
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    return SSL_connect(ssl_) == 1;
  }
  std::optional<Bytes> read_frame(std::chrono::milliseconds timeout) { return read(timeout, true); }
  void send_bytes(const Bytes& b) {
    ASSERT_EQ(SSL_write(ssl_, b.data(), static_cast<int>(b.size())), static_cast<int>(b.size()));
  }

 private:
  std::optional<Bytes> read(std::chrono::milliseconds timeout, bool tls) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      auto f = reader_.next();
      if (!f.ok()) return std::nullopt;
      if (f->has_value()) return Bytes((*f)->bytes.begin(), (*f)->bytes.end());
      std::uint8_t buf[16384];
      if (tls && SSL_pending(ssl_) > 0) {
        int n = SSL_read(ssl_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        reader_.feed(base::ByteView(buf, static_cast<size_t>(n)));
        continue;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      ssize_t n = tls ? SSL_read(ssl_, buf, sizeof buf) : recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (tls && SSL_get_error(ssl_, static_cast<int>(n)) == SSL_ERROR_WANT_READ) continue;
        return std::nullopt;
      }
      reader_.feed(base::ByteView(buf, static_cast<size_t>(n)));
    }
  }

  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  FrameReader reader_;
};

// A loopback port nobody listens on right now (the server binds it a moment later).

int connect_with_retry(int port) {
  auto until = Clock::now() + std::chrono::seconds(30);  // the first start makes its certificate
  while (Clock::now() < until) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return -1;
}

std::vector<CapabilitySet> client_capabilities() {
  GeneralCapability g;
  g.os_major_type = 4;  // UNIX
  g.os_minor_type = 7;  // NATIVE_XSERVER
  g.extra_flags =
      kExtraFastPathOutputSupported | kExtraNoBitmapCompressionHdr | kExtraLongCredentialsSupported;
  BitmapCapability b;
  b.preferred_bits_per_pixel = 32;
  b.desktop_width = kWidth;
  b.desktop_height = kHeight;
  b.desktop_resize_flag = 1;
  OrderCapability o;
  o.order_flags = 0x2A;  // NEGOTIATEORDERSUPPORT | ZEROBOUNDSDELTASSUPPORT | COLORINDEXSUPPORT
  InputCapability in;
  in.input_flags =
      kInputFlagScancodes | kInputFlagMouseX | kInputFlagUnicode | kInputFlagFastPathInput2;
  in.keyboard_layout = 0x409;
  in.keyboard_type = 4;
  in.keyboard_function_key = 12;
  return {g,
          b,
          o,
          PointerCapability{1, 20, std::uint16_t{20}},
          in,
          BrushCapability{0},
          GlyphCacheCapability{},
          OffscreenCacheCapability{},
          VirtualChannelCapability{0, std::uint32_t{1600}},
          SoundCapability{0},
          ShareCapability{0},
          FontCapability{},
          ControlCapability{},
          ColorCacheCapability{},
          WindowActivationCapability{},
          LargePointerCapability{1},
          MultifragmentUpdateCapability{8388608}};
}

TEST(ShadowShare, DemandActiveFinalizationAndFastPathOutput) {
  if (!on_path("freerdp-shadow-cli") || !on_path("Xvfb"))
    GTEST_SKIP() << "freerdp-shadow-cli or Xvfb is not installed; the real-server check is skipped";

  const std::string display = ":" + std::to_string(500 + getpid() % 200);
  Child xvfb({"Xvfb", display, "-screen", "0",
              std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24", "-nolisten", "tcp", "-noreset"});
  ASSERT_FALSE(wait_for_display(display).empty()) << "Xvfb did not start on " << display;
  auto server = start_shadow_server({"/sec:tls", "-auth"}, display);
  ASSERT_GT(server.port, 0) << "freerdp-shadow-cli did not listen";
  const int port = server.port;
  const int fd = connect_with_retry(port);
  ASSERT_GE(fd, 0) << "freerdp-shadow-cli did not listen on port " << port;
  TlsConn conn(fd);
  constexpr auto kWait = std::chrono::milliseconds(10000);

  ConnectionRequest cr;
  cr.cookie = "tester";
  cr.negotiation = NegotiationRequest{0, kProtocolSsl};
  conn.send_plain(encode(cr));
  auto frame = conn.read_plain(kWait);
  ASSERT_TRUE(frame) << "no Connection Confirm";
  auto cc = ConnectionConfirm::decode(*frame);
  ASSERT_TRUE(cc.ok()) << cc.error().to_string();
  ASSERT_TRUE(cc->response) << "the server refused TLS";
  ASSERT_EQ(cc->response->selected_protocol, kProtocolSsl);
  ASSERT_TRUE(conn.upgrade()) << "TLS handshake failed";

  ClientConnectInitial ci;
  ClientCoreData core;
  core.desktop_width = kWidth;
  core.desktop_height = kHeight;
  core.keyboard_layout = 0x409;
  core.client_build = 2600;
  core.client_name = "kx-test";
  core.keyboard_type = 4;
  core.keyboard_function_key = 12;
  core.post_beta2_color_depth = 0xCA01;
  core.client_product_id = 1;
  core.serial_number = 0;
  core.high_color_depth = 24;
  core.supported_color_depths = 0x000F;
  core.early_capability_flags =
      kRnsUdCsSupportErrinfoPdu | kRnsUdCsWant32BppSession | kRnsUdCsValidConnectionType;
  core.client_dig_product_id = "";
  core.connection_type = 6;
  core.pad1octet = 0;
  core.server_selected_protocol = kProtocolSsl;
  ci.gcc.blocks.core = core;
  ci.gcc.blocks.security = ClientSecurityData{0, 0};
  ci.gcc.blocks.network = ClientNetworkData{};
  conn.send_bytes(encode(ci));
  frame = conn.read_frame(kWait);
  ASSERT_TRUE(frame) << "no Connect Response";
  auto resp = ServerConnectResponse::decode(*frame);
  ASSERT_TRUE(resp.ok()) << resp.error().to_string();

  conn.send_bytes(mcs(ErectDomainRequest{}));
  conn.send_bytes(mcs(AttachUserRequest{}));
  frame = conn.read_frame(kWait);
  ASSERT_TRUE(frame) << "no Attach User Confirm";
  auto auc = decode_mcs_frame(*frame);
  ASSERT_TRUE(auc.ok()) << auc.error().to_string();
  ASSERT_TRUE(std::holds_alternative<AttachUserConfirm>(*auc));
  const std::uint16_t user = std::get<AttachUserConfirm>(*auc).initiator.value_or(1007);
  std::vector<std::uint16_t> joins{user, kIo};
  if (resp->gcc.blocks.message_channel)
    joins.push_back(resp->gcc.blocks.message_channel->mcs_channel_id);
  for (auto id : joins) {
    conn.send_bytes(mcs(ChannelJoinRequest{user, id}));
    frame = conn.read_frame(kWait);
    ASSERT_TRUE(frame) << "no Channel Join Confirm for " << id;
  }

  ClientInfoPdu info;
  info.info.user_name = "tester";
  ExtendedClientInfo extra;
  extra.client_address = "127.0.0.1";
  extra.time_zone = TimeZoneInformation{};
  extra.session_id = 0;
  extra.performance_flags = 0;
  extra.empty_auto_reconnect_length = true;
  info.info.extra = extra;
  SendDataRequest sdr;
  sdr.initiator = user;
  sdr.channel_id = kIo;
  Bytes info_bytes = encode(info);
  sdr.user_data = info_bytes;
  conn.send_bytes(mcs(sdr));

  // Licensing and anything else until the Demand Active.
  std::optional<ShareControlMessage> demand;
  for (int i = 0; i < 20 && !demand; ++i) {
    frame = conn.read_frame(kWait);
    ASSERT_TRUE(frame) << "the server stopped before its Demand Active";
    auto pdu = decode_mcs_frame(*frame);
    ASSERT_TRUE(pdu.ok()) << pdu.error().to_string();
    auto* sdi = std::get_if<SendDataIndication>(&*pdu);
    ASSERT_NE(sdi, nullptr) << mcs_pdu_name(*pdu);
    if (LicensingPdu::decode(sdi->user_data).ok()) continue;
    auto msg = decode_share_control(sdi->user_data);
    if (msg.ok() && std::holds_alternative<DemandActivePdu>(msg->pdu)) {
      demand = *msg;
      auto ours = encode_share_control(*msg);
      if (std::getenv("KX_DUMP_ALL"))
        std::fprintf(stderr, "demand %s\n", base::to_hex(sdi->user_data).c_str());
      if (std::getenv("KX_DUMP") && ours.ok() &&
          Bytes(sdi->user_data.begin(), sdi->user_data.end()) != *ours)
        std::fprintf(stderr, "re-encoding differs\ntheirs %s\nours   %s\n",
                     base::to_hex(sdi->user_data).c_str(), base::to_hex(*ours).c_str());
    }
  }
  ASSERT_TRUE(demand) << "no Demand Active";
  const auto& da = std::get<DemandActivePdu>(demand->pdu);
  const auto* bitmap = find_capability<BitmapCapability>(da.capabilities);
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(bitmap->desktop_width, kWidth);
  EXPECT_EQ(bitmap->desktop_height, kHeight);
  const auto* general = find_capability<GeneralCapability>(da.capabilities);
  ASSERT_NE(general, nullptr);
  EXPECT_TRUE(general->extra_flags & kExtraFastPathOutputSupported);
  auto again = encode_share_control(*demand);
  ASSERT_TRUE(again.ok());
  auto back = decode_share_control(*again);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *demand) << describe(*demand);

  // Our Confirm Active and finalization.
  ConfirmActivePdu confirm;
  confirm.capabilities = client_capabilities();
  auto send_share = [&](const ShareControlMessage& m) {
    auto b = encode_share_control_frame(m, user, kIo, false);
    ASSERT_TRUE(b.ok()) << b.error().to_string();
    conn.send_bytes(*b);
  };
  send_share(ShareControlMessage{user, demand->share_id, confirm});
  send_share(make_share_data(user, demand->share_id, SynchronizePdu{1, demand->pdu_source},
                             StreamPriority::Low));
  send_share(make_share_data(user, demand->share_id, ControlPdu{ControlAction::Cooperate, 0, 0},
                             StreamPriority::Low));
  send_share(make_share_data(user, demand->share_id,
                             ControlPdu{ControlAction::RequestControl, 0, 0}, StreamPriority::Low));
  send_share(make_share_data(user, demand->share_id, FontListPdu{}, StreamPriority::Low));

  // The server's finalization, then its fast-path output.
  std::map<std::string, int> share_pdus;
  FastPathReassembler reassembler;
  std::vector<FastPathUpdate> updates;
  int rectangles = 0, fragmented = 0, pointer_updates = 0;
  bool input_sent = false;
  auto until = Clock::now() + std::chrono::seconds(6);
  while (Clock::now() < until && rectangles == 0) {
    auto f = conn.read_frame(std::chrono::milliseconds(500));
    if (!f) continue;
    if (classify_first_byte((*f)[0]) == FrameKind::FastPath) {
      ASSERT_TRUE(decode_fastpath_output_into(*f, updates).ok());
      for (const auto& u : updates) {
        if (u.fragmentation != Fragmentation::Single) ++fragmented;
        auto done = reassembler.push(u);
        ASSERT_TRUE(done.ok()) << done.error().to_string();
        if (!done->has_value()) continue;
        const auto code = static_cast<FastPathUpdateCode>((*done)->code);
        if (code == FastPathUpdateCode::Bitmap) {
          auto b = decode_bitmap_update((*done)->data);
          ASSERT_TRUE(b.ok()) << b.error().to_string();
          for (const auto& r : b->rectangles) {
            EXPECT_LE(r.dest_left, r.dest_right);
            EXPECT_LT(r.dest_right, kWidth);
            EXPECT_LT(r.dest_bottom, kHeight);
            ++rectangles;
          }
        } else if (code == FastPathUpdateCode::PointerPosition) {
          ASSERT_TRUE(decode_pointer_position((*done)->data).ok());
          ++pointer_updates;
        } else if (code == FastPathUpdateCode::ColorPointer) {
          ASSERT_TRUE(decode_color_pointer((*done)->data).ok());
          ++pointer_updates;
        } else if (code == FastPathUpdateCode::NewPointer) {
          ASSERT_TRUE(decode_new_pointer((*done)->data).ok());
          ++pointer_updates;
        } else if (code == FastPathUpdateCode::LargePointer) {
          ASSERT_TRUE(decode_large_pointer((*done)->data).ok());
          ++pointer_updates;
        } else if (code == FastPathUpdateCode::CachedPointer) {
          ASSERT_TRUE(decode_cached_pointer((*done)->data).ok());
          ++pointer_updates;
        } else if (code == FastPathUpdateCode::Palette) {
          ASSERT_TRUE(decode_palette_update((*done)->data).ok());
        }
      }
      continue;
    }
    auto pdu = decode_mcs_frame(*f);
    ASSERT_TRUE(pdu.ok()) << pdu.error().to_string();
    ASSERT_FALSE(std::holds_alternative<DisconnectProviderUltimatum>(*pdu))
        << "the server disconnected";
    if (auto* sdi = std::get_if<SendDataIndication>(&*pdu); sdi && sdi->channel_id == kIo) {
      auto msg = decode_share_control(sdi->user_data);
      ASSERT_TRUE(msg.ok()) << msg.error().to_string();
      if (const auto* d = std::get_if<ShareDataMessage>(&msg->pdu))
        ++share_pdus[share_data_pdu_name(d->pdu)];
      if (share_data_as<FontMapPdu>(*msg) && !input_sent) {
        // Once finalized, move the pointer with fast-path input so the server has input to take.
        auto in = encode_fastpath_input(std::vector<FastPathInputEvent>{
            FastPathMouseEvent{kPtrFlagsMove, 10, 10}, FastPathSyncEvent{kFpSyncNumLock}});
        ASSERT_TRUE(in.ok());
        conn.send_bytes(*in);
        input_sent = true;
      }
    }
  }
  if (std::getenv("KX_DUMP")) {
    std::fprintf(stderr, "demand: %s\n", describe(*demand).c_str());
    for (const auto& [name, n] : share_pdus) std::fprintf(stderr, "%s x%d\n", name.c_str(), n);
    std::fprintf(stderr, "rectangles %d fragmented %d pointer %d\n", rectangles, fragmented,
                 pointer_updates);
  }
  EXPECT_GE(share_pdus["Synchronize PDU"], 1);
  EXPECT_GE(share_pdus["Control PDU"], 2);
  EXPECT_EQ(share_pdus["Font Map PDU"], 1);
  EXPECT_GT(rectangles, 0) << "no bitmap update arrived";
}

}  // namespace
}  // namespace rdp::core
