// UDP multitransport on a real session: the real kx-rdpd (--enable-udp-multitransport
// --udp-migrate-egfx --enable-h264, sim desktop) and a scripted client built on our client
// library that announces multitransport (UDPFECR | SOFTSYNC_TCP_TO_UDP) in its GCC data. The
// client reads the Initiate Multitransport Request, runs the test initiator's reliable flow with
// TLS over a real UDP socket to the server's port with that cookie and request id, answers the
// request with S_OK (a second late, to check that Soft-Sync waits for it), sees the Soft-Sync
// request that moves the graphics pipeline, and decodes the H.264 frames arriving over the tunnel
// with libavcodec. Then it stops answering on UDP and the frames must go on arriving over TCP. Own
// HOME and port.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <cstring>
#include <deque>

#include "client/src/channels.hpp"
#include "client/src/config.hpp"
#include "client/src/connector.hpp"
#include "common/rdp/core/mcs.hpp"
#include "common/rdp/core/multitransport.hpp"
#include "common/rdp/drdynvc/pdu.hpp"
#include "tests/support/real_peer.hpp"
#include "tests/support/udp_initiator.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

namespace pr = kxtest::peer;
namespace dyc = rdp::drdynvc;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kUdpFecR = 0x01;
constexpr std::uint32_t kSoftSyncTcpToUdp = 0x200;

// H.264 access units decoded in order; counts the pictures.
class Avc {
 public:
  Avc() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(codec);
    ok_ = ctx_ && avcodec_open2(ctx_, codec, nullptr) == 0;
    pkt_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~Avc() {
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    avcodec_free_context(&ctx_);
  }
  bool ok() const { return ok_; }
  int feed(const base::Bytes& unit) {
    if (av_new_packet(pkt_, static_cast<int>(unit.size())) != 0) return 0;
    std::memcpy(pkt_->data, unit.data(), unit.size());
    int rc = avcodec_send_packet(ctx_, pkt_);
    av_packet_unref(pkt_);
    if (rc != 0) return 0;
    int got = 0;
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      ++got;
      width = frame_->width;
      height = frame_->height;
    }
    return got;
  }
  int width = 0, height = 0;

 private:
  AVCodecContext* ctx_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
  bool ok_ = false;
};

// "drdynvc" for the scripted client: our client library's dynamic-channel client with the
// graphics pipeline, which also notes the Soft-Sync request the server sends over TCP.
class WatchedDrdynvc final : public rdp::core::SvcProcessor {
 public:
  explicit WatchedDrdynvc(std::shared_ptr<kx_rdp::gfx::H264Link> link)
      : inner_(false, std::move(link)) {}
  std::string_view channel_name() const override { return "drdynvc"; }
  std::uint32_t channel_options() const override { return inner_.channel_options(); }
  base::Result<std::vector<rdp::SvcMessage>> process(base::ByteView payload) override {
    if (!payload.empty() &&
        (payload[0] >> 4) == static_cast<std::uint8_t>(dyc::Cmd::SoftSyncRequest)) {
      soft_sync.emplace_back(payload.begin(), payload.end());
      return std::vector<rdp::SvcMessage>{};
    }
    return inner_.process(payload);
  }
  kx_rdp::channels::DrdynvcClient& inner() { return inner_; }
  std::vector<base::Bytes> soft_sync;

 private:
  kx_rdp::channels::DrdynvcClient inner_;
};

struct Outcome {
  std::optional<rdp::core::InitiateMultitransportRequest> request;
  std::optional<std::uint32_t> create_response;
  bool answered_ok = false;
  std::vector<base::Bytes> soft_sync;
  bool soft_sync_before_ok = false;  // a Soft-Sync request came before the client's S_OK
  std::optional<std::uint32_t> gfx_channel;
  int tcp_pictures_before = 0;  // before the tunnel carried graphics
  int udp_pictures = 0;
  int tcp_pictures_between = 0;  // over TCP after the Soft-Sync, before the UDP path died
  int tcp_pictures_after = 0;    // after the UDP path was killed
  int width = 0, height = 0;
  std::string error;
};

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
          .count());
}

asio::awaitable<void> run_client(std::uint16_t port, Outcome& out) {
  auto ex = co_await asio::this_coro::executor;
  auto t = std::make_shared<kx_rdp::Transport>(asio::ip::tcp::socket(ex));
  co_await t->socket().async_connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  t->set_no_delay();
  kx_rdp::protocol::Connect c;
  c.host = "127.0.0.1";
  c.port = port;
  c.username = "kxuser";
  c.password = kx_rdp::SecretString("kx-Secret-9271");
  c.width = 1024;
  c.height = 768;
  c.h264 = true;
  auto cfg = kx_rdp::config(c);
  cfg.multitransport_flags = kUdpFecR | kSoftSyncTcpToUdp;
  auto link = std::make_shared<kx_rdp::gfx::H264Link>(1024, 768);
  rdp::core::StaticChannelSet channels;
  channels.insert(std::make_unique<WatchedDrdynvc>(link));
  auto r =
      co_await kx_rdp::connect_sequence(*t, cfg, "127.0.0.1", "127.0.0.1", std::move(channels));
  if (!r) {
    out.error = "connect: " + r.error().to_string();
    co_return;
  }
  auto res = std::move(*r);
  out.request = res.multitransport_request;
  if (!out.request) {
    out.error = "no Initiate Multitransport Request";
    co_return;
  }
  auto* dvc = res.channels.get<WatchedDrdynvc>();
  const auto dvc_id = res.channels.channel_id_of<WatchedDrdynvc>();
  if (!dvc || !dvc_id) {
    out.error = "no drdynvc";
    co_return;
  }

  // The reader: TCP PDUs queue up for the loop, which is the only writer.
  struct Reads {
    std::deque<kx_rdp::ReceivedPdu> pdus;
    std::optional<std::string> ended;
  };
  auto reads = std::make_shared<Reads>();
  for (auto& early : res.early_pdus) reads->pdus.push_back(std::move(early));
  asio::co_spawn(
      ex,
      [](std::shared_ptr<kx_rdp::Transport> tr, std::shared_ptr<Reads> q) -> asio::awaitable<void> {
        for (;;) {
          auto pdu = co_await tr->read_pdu();
          if (!pdu) {
            q->ended = pdu.error().to_string();
            co_return;
          }
          q->pdus.push_back(std::move(*pdu));
        }
      }(t, reads),
      asio::detached);

  asio::ip::udp::socket udp(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp.connect(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  udp.non_blocking(true);
  kx_test::TunnelClient tunnel(out.request->security_cookie, out.request->request_id);
  bool udp_alive = true;
  auto send_udp = [&](const std::vector<base::Bytes>& dgs) {
    if (!udp_alive) return;
    for (const auto& d : dgs) {
      asio::error_code ec;
      udp.send(asio::buffer(d), 0, ec);
    }
  };
  send_udp({tunnel.syn()});

  Avc avc;
  if (!avc.ok()) {
    out.error = "no H.264 decoder";
    co_return;
  }
  base::ByteWriter tcp_out;
  std::optional<std::uint32_t> gfx_channel;
  bool migrated = false;
  // Units in the link are decoded and acknowledged on the path they came by.
  auto take_units = [&](int& count, bool over_udp) {
    for (auto& u : link->drain()) {
      count += avc.feed(u);
      auto* gfx = dvc->inner().gfx();
      if (!gfx) continue;
      while (auto rel = gfx->browser_ack()) {
        std::vector<rdp::SvcMessage> msgs;
        for (const auto& m : rel->messages)
          (void)dyc::encode_dvc_bytes(rel->channel_id, m, rdp::core::kChannelFlagShowProtocol,
                                      msgs);
        for (auto& m : msgs) {
          if (over_udp) {
            send_udp(tunnel.send_data(m.data, now_ms()));
          } else {
            std::vector<rdp::SvcMessage> one;
            one.push_back(std::move(m));
            (void)rdp::core::encode_svc_messages(one, res.user_channel_id, *dvc_id, false, tcp_out,
                                                 res.svc_chunk_size);
          }
        }
      }
    }
  };
  auto respond_tcp = [&](std::vector<rdp::SvcMessage> msgs) {
    (void)rdp::core::encode_svc_messages(msgs, res.user_channel_id, *dvc_id, false, tcp_out,
                                         res.svc_chunk_size);
  };

  const auto deadline = Clock::now() + 40s;
  std::optional<Clock::time_point> killed_at;
  std::optional<Clock::time_point> ok_due;
  asio::steady_timer timer(ex);
  while (Clock::now() < deadline) {
    // TCP.
    while (!reads->pdus.empty()) {
      auto pdu = std::move(reads->pdus.front());
      reads->pdus.pop_front();
      if (pdu.kind != rdp::core::FrameKind::Tpkt) continue;
      auto mcs = rdp::core::decode_mcs_frame(pdu.bytes);
      if (!mcs) continue;
      auto* sdi = std::get_if<rdp::core::SendDataIndication>(&*mcs);
      if (!sdi || sdi->channel_id == res.io_channel_id) continue;
      auto replies = res.channels.process_chunk(sdi->channel_id, sdi->user_data);
      if (!replies) {
        out.error = "channel: " + replies.error().to_string();
        co_return;
      }
      if (*replies && !(*replies)->empty()) respond_tcp(std::move(**replies));
      if (dvc->soft_sync.size() > out.soft_sync.size()) {
        out.soft_sync = dvc->soft_sync;
        if (!out.answered_ok) out.soft_sync_before_ok = true;
        auto* gfx = dvc->inner().gfx();
        if (gfx && gfx->channel_id()) gfx_channel = gfx->channel_id();
        out.gfx_channel = gfx_channel;
        // The Soft-Sync answer goes over the tunnel, listing the channels it moved.
        const auto& req = out.soft_sync.back();
        migrated = req.size() > 8 && gfx_channel;
        if (udp_alive) {
          dyc::SoftSyncResponsePdu rsp;
          if (migrated) rsp.tunnels.push_back(1);
          auto bytes = dyc::encode_client_pdu(dyc::DrdynvcClientPdu{rsp});
          if (bytes) send_udp(tunnel.send_data(*bytes, now_ms()));
        }
      }
      take_units(killed_at                ? out.tcp_pictures_after
                 : !out.soft_sync.empty() ? out.tcp_pictures_between
                                          : out.tcp_pictures_before,
                 false);
    }
    if (reads->ended) {
      out.error = "tcp: " + *reads->ended;
      break;
    }
    // UDP.
    if (udp_alive) {
      std::array<std::uint8_t, 2048> buf;
      for (;;) {
        asio::error_code ec;
        size_t n = udp.receive(asio::buffer(buf), 0, ec);
        if (ec) break;
        send_udp(tunnel.on_datagram(base::ByteView(buf.data(), n), now_ms()));
      }
      send_udp(tunnel.tick(now_ms()));
      if (!out.create_response && tunnel.create_response()) {
        out.create_response = tunnel.create_response();
        // The answer waits a second: the server must hold Soft-Sync back until it has it.
        if (*out.create_response == 0) ok_due = Clock::now() + 1s;
      }
      if (ok_due && Clock::now() >= *ok_due) {
        ok_due.reset();
        {
          rdp::core::InitiateMultitransportResponse rsp{out.request->request_id, rdp::core::kHrSOk};
          base::ByteWriter body;
          (void)rsp.encode(body);
          rdp::core::SendDataRequest sdr;
          sdr.initiator = res.user_channel_id;
          sdr.channel_id = res.io_channel_id;
          sdr.user_data = body.buffer();
          (void)rdp::core::encode_mcs_frame(tcp_out, sdr);
          out.answered_ok = true;
        }
      }
      for (auto& pdu : tunnel.received()) {
        auto replies = dvc->inner().process(pdu);
        if (replies && !replies->empty())
          for (auto& m : *replies) send_udp(tunnel.send_data(m.data, now_ms()));
        take_units(out.udp_pictures, true);
      }
      tunnel.received().clear();
      // Enough graphics over UDP: the UDP path dies (no more datagrams either way).
      if (out.udp_pictures >= 5) {
        udp_alive = false;
        killed_at = Clock::now();
        asio::error_code ec;
        udp.close(ec);
      }
    }
    if (killed_at && out.tcp_pictures_after >= 5) break;
    if (!tcp_out.buffer().empty()) {
      base::Bytes bytes = tcp_out.take();
      tcp_out.buffer().clear();
      auto st = t->queue(bytes);
      if (st) st = co_await t->flush();
      if (!st) {
        out.error = "write: " + st.error().to_string();
        break;
      }
    }
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  out.width = avc.width;
  out.height = avc.height;
  t->close();
}

TEST(UdpSessionE2e, GraphicsMoveOntoTheTunnelAndBackToTcpWhenUdpDies) {
  pr::TempHome home;
  const auto port = pr::free_loopback_port();
  ASSERT_NE(port, 0);
  std::vector<std::string> argv{KX_RDPD_PATH,
                                "--skip-auth",
                                "--password",
                                "kx-Secret-9271",
                                "--username",
                                "kxuser",
                                "--bind",
                                "127.0.0.1:" + std::to_string(port),
                                "--enable-h264",
                                "--enable-udp-multitransport",
                                "--udp-migrate-egfx"};
  std::vector<std::pair<std::string, std::string>> env{{"HOME", home.path().string()},
                                                       {"TMPDIR", home.path().string()},
                                                       {"QUORIX_PLATFORM", "sim"},
                                                       {"QUORIX_LOG", "debug"},
                                                       {"QUORIX_UDP_TUNNEL_DEAD_SECS", "2"}};
  pr::Process server(argv, env, home.path() / "server.out");
  auto log = [&] { return pr::slurp(home.path() / "Library" / "Logs" / "quorix.log"); };
  auto logs = [&] {
    return "server:\n" + pr::slurp(home.path() / "server.out") + "\nlog:\n" + log();
  };
  for (auto end = Clock::now() + 15s;
       Clock::now() < end && log().find("quorix listening") == std::string::npos;)
    std::this_thread::sleep_for(50ms);
  ASSERT_NE(log().find("quorix listening"), std::string::npos) << logs();

  Outcome out;
  asio::io_context io;
  auto fut = asio::co_spawn(io, run_client(port, out), asio::use_future);
  io.run();
  fut.get();
  server.signal(SIGTERM);
  server.wait(5s);
  std::printf(
      "[udp e2e] pictures: tcp before %d, udp %d (tcp meanwhile %d), tcp after kill %d (%dx%d)\n",
      out.tcp_pictures_before, out.udp_pictures, out.tcp_pictures_between, out.tcp_pictures_after,
      out.width, out.height);

  // The offer, the tunnel bound by cookie, the S_OK answer.
  ASSERT_TRUE(out.request) << out.error << "\n" << logs();
  EXPECT_EQ(out.request->requested_protocol, rdp::core::kInitiateRequestProtocolUdpFecR);
  ASSERT_TRUE(out.create_response) << out.error << "\n" << logs();
  EXPECT_EQ(*out.create_response, 0u);
  EXPECT_TRUE(out.answered_ok);
  // Soft-Sync, only after the S_OK answer, listing the graphics channel on the reliable tunnel;
  // then H.264 pictures over the tunnel.
  ASSERT_FALSE(out.soft_sync.empty()) << out.error << "\n" << logs();
  EXPECT_FALSE(out.soft_sync_before_ok);
  ASSERT_TRUE(out.gfx_channel);
  auto sync = dyc::decode_server_pdu(out.soft_sync.back());
  ASSERT_TRUE(sync) << sync.error().to_string();
  auto* req = std::get_if<dyc::SoftSyncRequestPdu>(&*sync);
  ASSERT_NE(req, nullptr);
  ASSERT_EQ(req->lists.size(), 1u);
  EXPECT_EQ(req->lists[0].tunnel_type, 1u);
  EXPECT_EQ(req->lists[0].channel_ids, std::vector<std::uint32_t>{*out.gfx_channel});
  EXPECT_GE(out.udp_pictures, 5) << out.error << "\n" << logs();
  EXPECT_EQ(out.tcp_pictures_between, 0) << "graphics of a migrated pipeline never go over TCP";
  // The UDP path died: the pictures go on over TCP.
  EXPECT_GE(out.tcp_pictures_after, 5) << out.error << "\n" << logs();
  for (const char* line : {"UDP tunnel DEAD", "de-migrating"}) {
    const auto text = log();
    auto at = text.find(line);
    if (at != std::string::npos)
      std::printf("[udp e2e] %s\n", text.substr(text.rfind('\n', at) + 1, 300).c_str());
  }
  EXPECT_EQ(out.width, 1024);
  EXPECT_EQ(out.height, 768);
}

}  // namespace
