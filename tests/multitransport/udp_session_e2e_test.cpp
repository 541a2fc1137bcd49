// UDP multitransport on a real session: the real kx-rdpd (--enable-udp-multitransport
// --udp-migrate-egfx --enable-h264, sim desktop) and a scripted client built on our client
// library that announces multitransport (UDPFECR | SOFTSYNC_TCP_TO_UDP) in its GCC data. The
// client reads the Initiate Multitransport Request, runs the test initiator's reliable flow with
// TLS over a real UDP socket to the server's port with that cookie and request id, answers the
// request with S_OK (a second late, to check that Soft-Sync waits for it), sees the Soft-Sync
// request that moves the graphics pipeline, and decodes the H.264 frames arriving over the tunnel
// with libavcodec. Then it stops answering on UDP and the frames must go on arriving over TCP. Own
// HOME and port.
// GCC 12 reports a false mismatched new/delete inside the coroutine frames of asio awaitables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>

#include "client/src/channels.hpp"
#include "client/src/config.hpp"
#include "client/src/connector.hpp"
#include "common/rdp/core/mcs.hpp"
#include "common/rdp/core/multitransport.hpp"
#include "common/rdp/drdynvc/pdu.hpp"
#include "common/rdp/rdpsnd/rdpsnd.hpp"
#include "tests/multitransport/dtls_client.hpp"
#include "tests/support/rdpd_process.hpp"
#include "tests/support/udp_initiator.hpp"
#include "tests/support/udp_link_relay.hpp"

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
  std::vector<std::string> args{"--enable-h264", "--enable-udp-multitransport",
                                "--udp-migrate-egfx"};
  pr::Env env{
      {"QUORIX_PLATFORM", "sim"}, {"QUORIX_LOG", "debug"}, {"QUORIX_UDP_TUNNEL_DEAD_SECS", "2"}};
  auto server = pr::start_rdpd(home.path(), port, args, env);
  auto log = [&] { return pr::slurp(pr::server_log(home.path())); };
  auto logs = [&] {
    return "server:\n" + pr::slurp(home.path() / "server.out") + "\nlog:\n" + log();
  };
  ASSERT_TRUE(pr::wait_listening(home.path(), 15s)) << logs();

  Outcome out;
  asio::io_context io;
  auto fut = asio::co_spawn(io, run_client(port, out), asio::use_future);
  io.run();
  fut.get();
  server->signal(SIGTERM);
  server->wait(5s);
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

// ---- lossy audio over the DTLS flow ------------------------------------------------------

namespace snd = rdp::rdpsnd;

// The tone in waves of 16-bit stereo PCM: its frequency (the median over waves of the spacing of
// the left channel's rising zero crossings, interpolated between samples, so a wave lost or
// dropped between two others does not bias it) and its peak level (0..1 of full scale).
struct Tone {
  std::vector<std::vector<std::int16_t>> waves;
  size_t samples = 0;
  void add(const base::Bytes& pcm) {
    auto& left = waves.emplace_back();
    for (size_t i = 0; i + 3 < pcm.size(); i += 4)
      left.push_back(static_cast<std::int16_t>(pcm[i] | (pcm[i + 1] << 8)));
    samples += left.size();
  }
  double frequency() const {
    std::vector<double> f;
    for (const auto& w : waves) {
      std::vector<double> at;
      for (size_t i = 1; i < w.size(); ++i)
        if (w[i - 1] < 0 && w[i] >= 0)
          at.push_back(double(i - 1) + double(-w[i - 1]) / double(w[i] - w[i - 1]));
      if (at.size() >= 3) f.push_back(double(at.size() - 1) * 44100.0 / (at.back() - at.front()));
    }
    if (f.empty()) return 0;
    std::nth_element(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(f.size() / 2), f.end());
    return f[f.size() / 2];
  }
  double peak() const {
    int m = 0;
    for (const auto& w : waves)
      for (auto v : w) m = std::max(m, std::abs(int{v}));
    return m / 32768.0;
  }
};

const snd::AudioFormat kPcm{snd::WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, {}};

// The client's "rdpsnd": offers PCM only (version 8, so waves come as Wave2), confirms the
// training, and keeps the waves it receives.
class SoundClient final : public rdp::core::SvcProcessor {
 public:
  std::string_view channel_name() const override { return "rdpsnd"; }
  base::Result<std::vector<rdp::SvcMessage>> process(base::ByteView payload) override {
    std::vector<rdp::SvcMessage> out;
    auto h = snd::decode_header(payload);
    if (!h) return out;
    if (h->msg_type == snd::SNDC_FORMATS) {
      snd::AudioFormatsPdu p;
      p.version = 8;
      p.flags = snd::TSSNDCAPS_ALIVE;
      p.formats = {kPcm};
      out.push_back({KX_TRY(snd::encode_audio_formats(p))});
    } else if (h->msg_type == snd::SNDC_TRAINING) {
      auto t = KX_TRY(snd::decode_training(*h));
      out.push_back({snd::encode_training({t.timestamp, t.pack_size, {}})});
    } else if (h->msg_type == snd::SNDC_WAVE2) {
      auto w = KX_TRY(snd::decode_wave2(*h));
      waves.push_back(std::move(w.data));
    }
    return out;
  }
  std::vector<base::Bytes> waves;
};

// "drdynvc" for the audio client: our client library's dynamic-channel client for everything
// but the two audio channels, which the test serves itself (the reliable one over TCP, the
// lossy one over whichever path its data comes).
class AudioDrdynvc final : public rdp::core::SvcProcessor {
 public:
  explicit AudioDrdynvc(std::shared_ptr<kx_rdp::gfx::H264Link> link)
      : inner_(false, std::move(link)) {}
  std::string_view channel_name() const override { return "drdynvc"; }
  std::uint32_t channel_options() const override { return inner_.channel_options(); }
  base::Result<std::vector<rdp::SvcMessage>> process(base::ByteView payload) override {
    if (!payload.empty() &&
        (payload[0] >> 4) == static_cast<std::uint8_t>(dyc::Cmd::SoftSyncRequest)) {
      soft_sync.emplace_back(payload.begin(), payload.end());
      return std::vector<rdp::SvcMessage>{};
    }
    auto mine = handle(payload, false);
    if (mine) return std::move(*mine);
    return inner_.process(payload);
  }
  // Handles PDUs of the audio channels; none for the others.
  std::optional<std::vector<rdp::SvcMessage>> handle(base::ByteView payload, bool over_udp) {
    auto pdu = dyc::decode_server_pdu(payload);
    if (!pdu) return std::nullopt;
    std::vector<rdp::SvcMessage> out;
    if (auto* c = std::get_if<dyc::CreateRequestPdu>(&*pdu)) {
      if (c->channel_name == "AUDIO_PLAYBACK_DVC")
        reliable = c->channel_id;
      else if (c->channel_name == "AUDIO_PLAYBACK_LOSSY_DVC")
        lossy = c->channel_id;
      else
        return std::nullopt;
      auto rsp = dyc::encode_client_pdu(
          dyc::DrdynvcClientPdu{dyc::CreateResponsePdu{{}, c->channel_id, {0}}});
      if (rsp) out.push_back({std::move(*rsp)});
      return out;
    }
    auto* d = std::get_if<dyc::DrdynvcDataPdu>(&*pdu);
    if (!d) return std::nullopt;
    std::uint32_t id = std::visit([](auto& x) { return x.channel_id; }, *d);
    if (id != reliable && id != lossy) return std::nullopt;
    auto& buf = partial[id];
    if (auto* f = std::get_if<dyc::DataFirstPdu>(&*d)) {
      buf.total = f->length;
      buf.bytes = f->data;
    } else {
      auto& x = std::get<dyc::DataPdu>(*d);
      if (buf.total == 0) buf.bytes.clear();
      buf.bytes.insert(buf.bytes.end(), x.data.begin(), x.data.end());
    }
    if (buf.total != 0 && buf.bytes.size() < buf.total) return out;
    base::Bytes msg = std::exchange(buf.bytes, {});
    buf.total = 0;
    on_audio(id, msg, over_udp, out);
    return out;
  }
  void on_audio(std::uint32_t id, const base::Bytes& msg, bool over_udp,
                std::vector<rdp::SvcMessage>& out) {
    auto h = snd::decode_header(msg);
    if (!h) return;
    auto reply = [&](std::uint32_t ch, const base::Bytes& m) {
      (void)dyc::encode_dvc_bytes(ch, m, rdp::core::kChannelFlagShowProtocol, out);
    };
    if (id == reliable && h->msg_type == snd::SNDC_FORMATS) {
      snd::AudioFormatsPdu p;
      p.version = 8;
      p.flags = snd::TSSNDCAPS_ALIVE;
      p.formats = {kPcm};
      reply(id, *snd::encode_audio_formats(p));
      reply(id, snd::encode_quality_mode({snd::HIGH_QUALITY}));
    } else if (id == reliable && h->msg_type == snd::SNDC_TRAINING) {
      reliable_trained = true;
      reply(id, snd::encode_training({0, 0, {}}));
    } else if (id == lossy && h->msg_type == snd::SNDC_WAVE2) {
      auto w = snd::decode_wave2(*h);
      if (!w) return;
      if (over_udp) {
        lossy_waves.push_back(std::move(w->data));
        lossy_blocks.push_back(w->block_no);
        lossy_arrivals.push_back(Clock::now());
        lossy_format_no = w->format_no;
        lossy_wtimestamp_zero = lossy_wtimestamp_zero && w->timestamp == 0;
      } else {
        lossy_over_tcp += 1;
      }
    }
  }
  kx_rdp::channels::DrdynvcClient& inner() { return inner_; }
  std::vector<base::Bytes> soft_sync;
  std::optional<std::uint32_t> reliable, lossy;
  bool reliable_trained = false;
  std::vector<base::Bytes> lossy_waves;
  std::vector<std::uint8_t> lossy_blocks;         // cBlockNo of each lossy wave, as received
  std::vector<Clock::time_point> lossy_arrivals;  // when each lossy wave arrived
  std::optional<std::uint16_t> lossy_format_no;
  bool lossy_wtimestamp_zero = true;
  int lossy_over_tcp = 0;

 private:
  struct Partial {
    std::uint32_t total = 0;
    base::Bytes bytes;
  };
  std::map<std::uint32_t, Partial> partial;
  kx_rdp::channels::DrdynvcClient inner_;
};

// The lossy flow as the client runs it: RDPEUDP with SYN_LOSSY, DTLS 1.2 over it, the RDPEMT
// Tunnel Create Request, then RDP_TUNNEL_DATA both ways.
class LossyTunnel {
 public:
  LossyTunnel(std::array<std::uint8_t, 16> cookie, std::uint32_t request_id)
      : flow_(0x00BADA55), cookie_(cookie), request_id_(request_id) {}
  base::Bytes syn() { return flow_.syn(true, 0, true); }
  std::vector<base::Bytes> on_datagram(base::ByteView dg, std::uint64_t now) {
    auto out = flow_.receive(dg, now);
    auto in = flow_.take_stream();
    if (!in.empty()) dtls_.give({in});
    pump(now, out);
    return out;
  }
  std::vector<base::Bytes> tick(std::uint64_t now) {
    auto out = flow_.tick(now);
    if (flow_.established() && now - last_sent_ >= 250) out.push_back(flow_.keepalive());
    pump(now, out);
    if (!out.empty()) last_sent_ = now;
    return out;
  }
  std::vector<base::Bytes> send_data(const base::Bytes& pdu, std::uint64_t now) {
    std::vector<base::Bytes> out;
    if (!SSL_is_init_finished(dtls_.ssl)) return out;
    base::Bytes t = {0x02, static_cast<std::uint8_t>(pdu.size() & 0xFF),
                     static_cast<std::uint8_t>(pdu.size() >> 8), 0x04};
    t.insert(t.end(), pdu.begin(), pdu.end());
    SSL_write(dtls_.ssl, t.data(), static_cast<int>(t.size()));
    flush(now, out);
    return out;
  }
  bool dtls_up() const { return SSL_is_init_finished(dtls_.ssl) == 1; }
  std::string dtls_version() const { return SSL_get_version(dtls_.ssl); }
  std::optional<std::uint32_t> create_response() const { return create_response_; }
  std::vector<base::Bytes>& received() { return received_; }

 private:
  void flush(std::uint64_t now, std::vector<base::Bytes>& out) {
    for (const auto& rec : kx_test::records(dtls_.take())) out.push_back(flow_.send_one(rec, now));
  }
  void pump(std::uint64_t now, std::vector<base::Bytes>& out) {
    if (!flow_.established()) return;
    if (!dtls_up()) {
      // A lost flight is sent again when OpenSSL's handshake timer says so.
      DTLSv1_handle_timeout(dtls_.ssl);
      dtls_.step();
      flush(now, out);
      if (!dtls_up()) return;
    }
    // The request goes again until its answer comes (either may be lost on a lossy link).
    if (!sent_create_ || (!create_response_ && now - create_sent_at_ >= 500)) {
      sent_create_ = true;
      create_sent_at_ = now;
      base::Bytes req = {0x00, 24, 0x00, 0x04};
      for (int i = 0; i < 4; ++i) req.push_back(static_cast<std::uint8_t>(request_id_ >> (8 * i)));
      req.insert(req.end(), 4, 0);
      req.insert(req.end(), cookie_.begin(), cookie_.end());
      SSL_write(dtls_.ssl, req.data(), static_cast<int>(req.size()));
      flush(now, out);
    }
    // Each record holds whole tunnel PDUs (the server keeps every PDU of the lossy flow within
    // one record), so what a lost record leaves behind is never joined to the next one.
    plain_ = dtls_.read_all();
    size_t pos = 0;
    while (plain_.size() - pos >= 4) {
      const std::uint8_t action = plain_[pos] & 0x0F;
      const size_t len = plain_[pos + 1] | (size_t{plain_[pos + 2]} << 8);
      const size_t head = plain_[pos + 3];
      if (head < 4 || plain_.size() - pos < head + len) break;
      base::Bytes payload(plain_.begin() + static_cast<std::ptrdiff_t>(pos + head),
                          plain_.begin() + static_cast<std::ptrdiff_t>(pos + head + len));
      if (action == 0x01 && payload.size() >= 4)
        create_response_ =
            payload[0] | (payload[1] << 8) | (payload[2] << 16) | (std::uint32_t{payload[3]} << 24);
      else if (action == 0x02)
        received_.push_back(std::move(payload));
      pos += head + len;
    }
    if (pos != plain_.size()) ++partial_records_;
  }

 public:
  int partial_records() const { return partial_records_; }

 private:
  int partial_records_ = 0;

  kx_test::UdpFlowClient flow_;
  kx_test::Client dtls_;
  std::array<std::uint8_t, 16> cookie_;
  std::uint32_t request_id_;
  bool sent_create_ = false;
  std::uint64_t create_sent_at_ = 0;
  std::uint64_t last_sent_ = 0;
  base::Bytes plain_;
  std::optional<std::uint32_t> create_response_;
  std::vector<base::Bytes> received_;
};

struct AudioOutcome {
  std::optional<rdp::core::InitiateMultitransportRequest> request;
  std::optional<std::uint32_t> create_response;
  std::string dtls_version;
  std::vector<base::Bytes> soft_sync;
  std::optional<std::uint32_t> lossy_channel;
  std::optional<std::uint16_t> lossy_format_no;
  bool lossy_wtimestamp_zero = false;
  bool reliable_trained = false;
  Tone tcp_before, udp, tcp_after;
  int static_waves_while_lossy =
      0;  // static-channel waves between the first lossy one and the kill
  int lossy_over_tcp = 0;
  int pictures_after_kill = 0;
  int partial_records = 0;                   // DTLS records that ended inside a tunnel PDU
  std::optional<Clock::time_point> loss_on;  // pace runs: when the measured stretch began
  std::uint64_t dropped_before_sound = 0;    // datagrams the relay lost before that
  std::vector<std::uint8_t> lossy_blocks;
  std::vector<Clock::time_point> lossy_arrivals;
  std::string error;
};

// How the audio client reaches the server's UDP port, and what it does with the lossy flow.
struct AudioLink {
  kx_test::UdpLinkRelay* relay = nullptr;  // UDP goes through it when set
  double loss = 0;                         // the relay's loss from the first lossy wave on
  // When non-zero: measure the lossy waves' pace for this long once they flow, then end the
  // session (the UDP path is not killed).
  std::chrono::milliseconds pace_window{0};
};

asio::awaitable<void> run_audio_client(std::uint16_t port, AudioOutcome& out,
                                       AudioLink shaped = {}) {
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
  cfg.multitransport_flags = rdp::core::kTransportTypeUdpFecL | rdp::core::kSoftSyncTcpToUdp;
  auto link = std::make_shared<kx_rdp::gfx::H264Link>(1024, 768);
  rdp::core::StaticChannelSet channels;
  channels.insert(std::make_unique<AudioDrdynvc>(link));
  channels.insert(std::make_unique<SoundClient>());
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
  auto* dvc = res.channels.get<AudioDrdynvc>();
  auto* sound = res.channels.get<SoundClient>();
  const auto dvc_id = res.channels.channel_id_of<AudioDrdynvc>();
  const auto snd_id = res.channels.channel_id_of<SoundClient>();
  if (!dvc || !dvc_id || !sound || !snd_id) {
    out.error = "no drdynvc or rdpsnd";
    co_return;
  }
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
  udp.connect(shaped.relay ? shaped.relay->address()
                           : asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  udp.non_blocking(true);
  LossyTunnel tunnel(out.request->security_cookie, out.request->request_id);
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
  base::ByteWriter tcp_out;
  auto respond = [&](std::uint16_t channel, std::vector<rdp::SvcMessage> msgs) {
    (void)rdp::core::encode_svc_messages(msgs, res.user_channel_id, channel, false, tcp_out,
                                         res.svc_chunk_size);
  };
  // Pictures are decoded and acknowledged over TCP (graphics never move in this session).
  auto take_pictures = [&](int* count) {
    for (auto& u : link->drain()) {
      int got = avc.feed(u);
      if (count) *count += got;
      auto* gfx = dvc->inner().gfx();
      if (!gfx) continue;
      while (auto rel = gfx->browser_ack()) {
        std::vector<rdp::SvcMessage> msgs;
        for (const auto& m : rel->messages)
          (void)dyc::encode_dvc_bytes(rel->channel_id, m, rdp::core::kChannelFlagShowProtocol,
                                      msgs);
        respond(*dvc_id, std::move(msgs));
      }
    }
  };
  size_t static_seen = 0, lossy_seen = 0;
  const auto deadline = Clock::now() + 40s;
  std::optional<Clock::time_point> killed_at;
  asio::steady_timer timer(ex);
  while (Clock::now() < deadline) {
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
      if (*replies && !(*replies)->empty()) respond(sdi->channel_id, std::move(**replies));
      if (dvc->soft_sync.size() > out.soft_sync.size()) {
        out.soft_sync = dvc->soft_sync;
        // The answer goes over the tunnel, naming the lossy tunnel the channel moved onto.
        dyc::SoftSyncResponsePdu rsp;
        rsp.tunnels.push_back(3);
        auto bytes = dyc::encode_client_pdu(dyc::DrdynvcClientPdu{rsp});
        if (bytes) send_udp(tunnel.send_data(*bytes, now_ms()));
      }
      take_pictures(killed_at ? &out.pictures_after_kill : nullptr);
    }
    if (reads->ended) {
      out.error = "tcp: " + *reads->ended;
      break;
    }
    // Static-channel waves, by phase.
    for (; static_seen < sound->waves.size(); ++static_seen) {
      const auto& w = sound->waves[static_seen];
      if (killed_at)
        out.tcp_after.add(w);
      else if (lossy_seen > 0)
        ++out.static_waves_while_lossy;
      else
        out.tcp_before.add(w);
    }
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
        out.dtls_version = tunnel.dtls_version();
        if (*out.create_response == 0) {
          rdp::core::InitiateMultitransportResponse rsp{out.request->request_id, rdp::core::kHrSOk};
          base::ByteWriter body;
          (void)rsp.encode(body);
          rdp::core::SendDataRequest sdr;
          sdr.initiator = res.user_channel_id;
          sdr.channel_id = res.io_channel_id;
          sdr.user_data = body.buffer();
          (void)rdp::core::encode_mcs_frame(tcp_out, sdr);
        }
      }
      for (auto& pdu : tunnel.received()) {
        auto mine = dvc->handle(pdu, true);
        if (mine)
          for (auto& m : *mine) send_udp(tunnel.send_data(m.data, now_ms()));
      }
      tunnel.received().clear();
      for (; lossy_seen < dvc->lossy_waves.size(); ++lossy_seen)
        out.udp.add(dvc->lossy_waves[lossy_seen]);
      if (shaped.pace_window.count() > 0) {
        // The set-up ran over a delaying but lossless link; the loss starts with the sound.
        if (lossy_seen > 0 && !out.loss_on) {
          out.loss_on = Clock::now();
          if (shaped.relay) {
            out.dropped_before_sound =
                shaped.relay->to_client().dropped + shaped.relay->to_server().dropped;
            shaped.relay->set_loss(shaped.loss);
          }
        }
        if (out.loss_on && Clock::now() - *out.loss_on >= shaped.pace_window) break;
      } else if (lossy_seen >= 100) {
        // A second of sound over the lossy flow: the UDP path dies.
        udp_alive = false;
        killed_at = Clock::now();
        asio::error_code ec;
        udp.close(ec);
      }
    }
    if (killed_at && out.tcp_after.samples >= 44100 && out.pictures_after_kill >= 3) break;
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
  out.lossy_channel = dvc->lossy;
  out.lossy_format_no = dvc->lossy_format_no;
  out.lossy_wtimestamp_zero = dvc->lossy_wtimestamp_zero;
  out.reliable_trained = dvc->reliable_trained;
  out.lossy_over_tcp = dvc->lossy_over_tcp;
  out.lossy_blocks = dvc->lossy_blocks;
  out.lossy_arrivals = dvc->lossy_arrivals;
  out.partial_records = tunnel.partial_records();
  t->close();
}

TEST(UdpSessionE2e, LossyAudioOverDtlsAndBackToTcpWhenUdpDies) {
  pr::TempHome home;
  const auto port = pr::free_loopback_port();
  ASSERT_NE(port, 0);
  std::vector<std::string> args{"--enable-h264", "--enable-aac", "--enable-lossy-audio"};
  pr::Env env{{"QUORIX_PLATFORM", "sim"},
              {"QUORIX_AUDIO_CAPTURE", "sim"},
              {"QUORIX_LOG", "debug"},
              {"QUORIX_UDP_TUNNEL_DEAD_SECS", "2"}};
  auto server = pr::start_rdpd(home.path(), port, args, env);
  auto log = [&] { return pr::slurp(pr::server_log(home.path())); };
  auto logs = [&] {
    return "server:\n" + pr::slurp(home.path() / "server.out") + "\nlog:\n" + log();
  };
  ASSERT_TRUE(pr::wait_listening(home.path(), 15s)) << logs();

  AudioOutcome out;
  asio::io_context io;
  auto fut = asio::co_spawn(io, run_audio_client(port, out), asio::use_future);
  io.run();
  fut.get();
  server->signal(SIGTERM);
  server->wait(5s);
  std::printf(
      "[udp audio e2e] tcp before %zu samples (%.1f Hz), udp %zu (%.2f Hz, peak %.3f), tcp after "
      "kill %zu (%.2f Hz, "
      "peak %.3f); static waves while lossy %d; pictures after kill %d\n",
      out.tcp_before.samples, out.tcp_before.frequency(), out.udp.samples, out.udp.frequency(),
      out.udp.peak(), out.tcp_after.samples, out.tcp_after.frequency(), out.tcp_after.peak(),
      out.static_waves_while_lossy, out.pictures_after_kill);

  // The lossy offer, DTLS on the lossy flow, the tunnel bound by cookie.
  ASSERT_TRUE(out.request) << out.error << "\n" << logs();
  EXPECT_EQ(out.request->requested_protocol, rdp::core::kInitiateRequestProtocolUdpFecL);
  ASSERT_TRUE(out.create_response) << out.error << "\n" << logs();
  EXPECT_EQ(*out.create_response, 0u);
  EXPECT_EQ(out.dtls_version, "DTLSv1.2");
  // The format handshake on the reliable audio channel ran over TCP; the Soft-Sync moved exactly
  // the lossy audio channel onto the lossy tunnel.
  EXPECT_TRUE(out.reliable_trained);
  ASSERT_TRUE(out.lossy_channel);
  ASSERT_EQ(out.soft_sync.size(), 1u) << out.error << "\n" << logs();
  auto sync = dyc::decode_server_pdu(out.soft_sync.back());
  ASSERT_TRUE(sync) << sync.error().to_string();
  auto* req = std::get_if<dyc::SoftSyncRequestPdu>(&*sync);
  ASSERT_NE(req, nullptr);
  ASSERT_EQ(req->lists.size(), 1u);
  EXPECT_EQ(req->lists[0].tunnel_type, 3u);
  EXPECT_EQ(req->lists[0].channel_ids, std::vector<std::uint32_t>{*out.lossy_channel});
  // Sound over the lossy flow: Wave2 in the format the client chose (PCM, its only format), the
  // server's 1 kHz tone at half scale; the static channel fell silent meanwhile.
  ASSERT_GE(out.udp.samples, 44100u) << out.error << "\n" << logs();
  EXPECT_EQ(out.lossy_format_no, std::optional<std::uint16_t>(0));
  EXPECT_TRUE(out.lossy_wtimestamp_zero);
  EXPECT_NEAR(out.udp.frequency(), 1000.0, 10.0);
  EXPECT_NEAR(out.udp.peak(), 0.5, 0.05);
  EXPECT_LE(out.static_waves_while_lossy, 3) << "waves in flight at the switch only";
  EXPECT_EQ(out.lossy_over_tcp, 0);
  EXPECT_EQ(out.partial_records, 0) << "every tunnel PDU of the lossy flow fits one DTLS record";
  // The UDP path died: sound (the same tone) and pictures go on over TCP.
  EXPECT_GE(out.tcp_after.samples, 44100u) << out.error << "\n" << logs();
  EXPECT_NEAR(out.tcp_after.frequency(), 1000.0, 10.0);
  EXPECT_NEAR(out.tcp_after.peak(), 0.5, 0.05);
  EXPECT_GE(out.pictures_after_kill, 3);
  const auto text = log();
  EXPECT_NE(text.find("UDP tunnel DEAD"), std::string::npos);
  EXPECT_NE(text.find("UDP tunnel lost"), std::string::npos);
}

// ---- lossy audio through a shaped link --------------------------------------------------

struct ShapedAudioRun {
  AudioOutcome out;
  std::uint64_t dropped_to_client = 0, forwarded_to_client = 0;
  std::uint64_t dropped_to_server = 0, forwarded_to_server = 0;
  std::string logs;
};

// One session of the lossy-audio server: UDP straight to the server's port (one_way_ms < 0) or
// through a relay with that one-way delay, losing `loss` of the datagrams once the sound flows;
// the lossy waves' pace is measured for `window`. With `duplicate` the server runs as
// --enable-lossy-audio sets it up (each lossy datagram sent twice); without, the same gates are
// switched on one by one, leaving the duplication off, so every lost datagram costs a wave.
ShapedAudioRun shaped_audio_session(int one_way_ms, double loss, bool duplicate,
                                    bool loss_from_start, std::uint32_t seed,
                                    std::chrono::milliseconds window) {
  ShapedAudioRun run;
  pr::TempHome home;
  const auto port = pr::free_loopback_port();
  if (port == 0) {
    run.out.error = "no free port";
    return run;
  }
  std::vector<std::string> args{"--enable-h264", "--enable-aac"};
  pr::Env env{{"QUORIX_PLATFORM", "sim"}, {"QUORIX_AUDIO_CAPTURE", "sim"}, {"QUORIX_LOG", "debug"}};
  if (duplicate) {
    args.push_back("--enable-lossy-audio");
  } else {
    args.push_back("--enable-udp-multitransport");
    for (const char* gate :
         {"QUORIX_UDP_OFFER_FECL", "QUORIX_UDP_LOSSY_DELIVERY", "QUORIX_UDP_LOSSY_AUDIO"})
      env.emplace_back(gate, "1");
  }
  auto server = pr::start_rdpd(home.path(), port, args, env);
  auto log = [&] { return pr::slurp(pr::server_log(home.path())); };
  pr::wait_listening(home.path(), 15s);
  std::unique_ptr<kx_test::UdpLinkRelay> relay;
  if (one_way_ms >= 0)
    relay = std::make_unique<kx_test::UdpLinkRelay>(
        asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port), one_way_ms,
        loss_from_start ? loss : 0.0, seed);
  asio::io_context io;
  auto fut = asio::co_spawn(
      io, run_audio_client(port, run.out, AudioLink{relay.get(), loss, window}), asio::use_future);
  io.run();
  fut.get();
  server->signal(SIGTERM);
  server->wait(5s);
  if (relay) {
    run.dropped_to_client = relay->to_client().dropped;
    run.forwarded_to_client = relay->to_client().forwarded;
    run.dropped_to_server = relay->to_server().dropped;
    run.forwarded_to_server = relay->to_server().forwarded;
  }
  run.logs = "server:\n" + pr::slurp(home.path() / "server.out") + "\nlog:\n" + log();
  return run;
}

// The lossy waves of the measured stretch (from 100 ms after the loss began, so nothing that
// was already past the relay counts): how many arrived, how many the sender went through
// (cBlockNo, unwrapped), their arrival pace and the largest gap between two arrivals.
struct Pace {
  size_t received = 0;
  long span = 0;
  double seconds = 0;
  double max_gap_ms = 0;
  bool increasing = true;  // no wave repeated or overtaken by a later one
  Tone tone;
  double delivered() const { return span > 0 ? double(received) / double(span) : 0; }
  double blocks_per_second() const { return seconds > 0 ? double(span - 1) / seconds : 0; }
};

Pace pace_of(const AudioOutcome& o) {
  Pace p;
  if (!o.loss_on) return p;
  const auto from = *o.loss_on + 100ms;
  long first = 0, block = 0;
  std::optional<Clock::time_point> t_first, t_prev;
  for (size_t i = 0; i < o.lossy_blocks.size() && i < o.udp.waves.size(); ++i) {
    const auto at = o.lossy_arrivals[i];
    if (at < from) continue;
    if (!t_first) {
      first = block = o.lossy_blocks[i];
      t_first = at;
    } else {
      const long step = (o.lossy_blocks[i] - (block & 0xFF)) & 0xFF;
      if (step == 0) p.increasing = false;
      block += step;
      p.max_gap_ms =
          std::max(p.max_gap_ms, std::chrono::duration<double, std::milli>(at - *t_prev).count());
      p.seconds = std::chrono::duration<double>(at - *t_first).count();
    }
    t_prev = at;
    ++p.received;
    p.tone.waves.push_back(o.udp.waves[i]);
    p.tone.samples += o.udp.waves[i].size();
  }
  p.span = p.received ? block - first + 1 : 0;
  return p;
}

TEST(UdpSessionE2e, LossyAudioKeepsItsPaceThroughAShapedLink) {
  constexpr auto kWindow = 3s;
  struct Row {
    int one_way_ms;
    double loss;
    bool duplicate;
    bool loss_from_start;  // else from the first lossy wave on
  };
  // The first row is the baseline: straight to the server, no delay, no loss. The "sent once"
  // row sends each datagram once, so the link's loss really costs waves; the last one loses
  // datagrams from the first SYN on (RDPEUDP, DTLS and tunnel set-up included).
  const Row rows[] = {{-1, 0.0, true, false},
                      {25, 0.01, true, false},
                      {25, 0.05, true, false},
                      {25, 0.05, false, false},
                      {25, 0.05, true, true}};
  std::vector<Pace> paces;
  for (const Row& row : rows) {
    SCOPED_TRACE("one-way " + std::to_string(row.one_way_ms) + " ms, loss " +
                 std::to_string(row.loss) + (row.duplicate ? ", sent twice" : ", sent once") +
                 (row.loss_from_start ? ", lossy from the SYN" : ""));
    auto run = shaped_audio_session(row.one_way_ms, row.loss, row.duplicate, row.loss_from_start,
                                    static_cast<std::uint32_t>(&row - rows) * 7919u + 1u, kWindow);
    const Pace p = pace_of(run.out);
    std::printf(
        "[shaped audio] one-way %d ms loss %.0f %% %s%s: %zu of %ld waves (%.1f %%) in %.2f s, "
        "sender "
        "pace %.1f waves/s, largest gap %.0f ms, %.2f Hz peak %.3f; relay dropped %llu of %llu to "
        "the client, %llu of %llu to the server (%llu before the sound)\n",
        row.one_way_ms, row.loss * 100, row.duplicate ? "sent twice" : "sent once",
        row.loss_from_start ? " from the SYN" : "", p.received, p.span, 100 * p.delivered(),
        p.seconds, p.blocks_per_second(), p.max_gap_ms, p.tone.frequency(), p.tone.peak(),
        static_cast<unsigned long long>(run.dropped_to_client),
        static_cast<unsigned long long>(run.dropped_to_client + run.forwarded_to_client),
        static_cast<unsigned long long>(run.dropped_to_server),
        static_cast<unsigned long long>(run.dropped_to_server + run.forwarded_to_server),
        static_cast<unsigned long long>(run.out.dropped_before_sound));
    ASSERT_TRUE(run.out.create_response) << run.out.error << "\n" << run.logs;
    EXPECT_EQ(*run.out.create_response, 0u);
    EXPECT_EQ(run.out.dtls_version, "DTLSv1.2");
    ASSERT_TRUE(run.out.loss_on) << "no lossy wave arrived: " << run.out.error << "\n" << run.logs;
    ASSERT_GE(p.span, 100) << run.out.error << "\n" << run.logs;
    ASSERT_GE(p.received, 50u);
    // Each wave arrives once and in the order sent: none waited for a retransmission behind a
    // lost datagram (a late one would arrive after its successors).
    EXPECT_TRUE(p.increasing);
    EXPECT_EQ(run.out.lossy_over_tcp, 0);
    // The received waves are the server's 1 kHz tone at half scale.
    EXPECT_NEAR(p.tone.frequency(), 1000.0, 10.0);
    EXPECT_NEAR(p.tone.peak(), 0.5, 0.05);
    paces.push_back(p);
    if (paces.size() == 1) {
      EXPECT_GE(p.delivered(), 0.98) << "nothing is lost on loopback";
      continue;
    }
    const Pace& base = paces.front();
    // The sender keeps its pace: the waves it goes through per second are the baseline's.
    EXPECT_NEAR(p.blocks_per_second() / base.blocks_per_second(), 1.0, 0.15);
    // A wave is a few datagrams (the server cuts it into pieces that fit a DTLS record; five for
    // the sim's 4,096-byte waves): it survives when each piece does, at least one copy of it
    // when each is sent twice. The bound allows eight pieces and a margin of 5 % (sent once at
    // 5 %: 61 % against about 78 % seen, some four standard deviations of a 3 s window).
    const double piece_loss = row.duplicate ? row.loss * row.loss : row.loss;
    EXPECT_GE(p.delivered(), base.delivered() * (std::pow(1 - piece_loss, 8) - 0.05));
    // No stall: the largest gap between two arrivals stays under the 300 ms a retransmission
    // takes at the least (or the baseline's own largest gap, on a loaded machine, plus 100 ms).
    EXPECT_LT(p.max_gap_ms, std::max(250.0, base.max_gap_ms + 100.0));
    if (row.loss >= 0.05) {
      EXPECT_GT(run.dropped_to_client, 0u);
    }
    // Sent once, lost waves stay lost (nothing is repaired by retransmission) and the others
    // keep their pace around the holes.
    if (!row.duplicate) {
      EXPECT_LT(p.delivered(), 0.99);
    }
  }
}

// The graphics migration switched on by its knob instead of the option: the session engine reads
// QUORIX_UDP_MIGRATE_EGFX itself, and the offer's protocol comes from QUORIX_UDP_OFFER_FECL
// (off: the reliable tunnel).
TEST(UdpSessionE2e, TheMigrationKnobMovesGraphicsOntoTheTunnelWithoutTheOption) {
  pr::TempHome home;
  const auto port = pr::free_loopback_port();
  ASSERT_NE(port, 0);
  std::vector<std::string> args{"--enable-h264", "--enable-udp-multitransport"};
  pr::Env env{{"QUORIX_PLATFORM", "sim"},
              {"QUORIX_LOG", "debug"},
              {"QUORIX_UDP_MIGRATE_EGFX", " Yes "},
              {"QUORIX_UDP_OFFER_FECL", "off"},
              {"QUORIX_UDP_TUNNEL_DEAD_SECS", "2"}};
  auto server = pr::start_rdpd(home.path(), port, args, env);
  auto log = [&] { return pr::slurp(pr::server_log(home.path())); };
  auto logs = [&] {
    return "server:\n" + pr::slurp(home.path() / "server.out") + "\nlog:\n" + log();
  };
  ASSERT_TRUE(pr::wait_listening(home.path(), 15s)) << logs();
  Outcome out;
  asio::io_context io;
  auto fut = asio::co_spawn(io, run_client(port, out), asio::use_future);
  io.run();
  fut.get();
  server->signal(SIGTERM);
  server->wait(5s);
  ASSERT_TRUE(out.request) << out.error << "\n" << logs();
  EXPECT_EQ(out.request->requested_protocol, rdp::core::kInitiateRequestProtocolUdpFecR);
  EXPECT_NE(log().find("migrate_egfx=true"), std::string::npos) << logs();
  ASSERT_FALSE(out.soft_sync.empty()) << out.error << "\n" << logs();
  ASSERT_TRUE(out.gfx_channel);
  auto sync = dyc::decode_server_pdu(out.soft_sync.back());
  ASSERT_TRUE(sync) << sync.error().to_string();
  auto* req = std::get_if<dyc::SoftSyncRequestPdu>(&*sync);
  ASSERT_NE(req, nullptr);
  ASSERT_EQ(req->lists.size(), 1u);
  EXPECT_EQ(req->lists[0].channel_ids, std::vector<std::uint32_t>{*out.gfx_channel});
  EXPECT_GE(out.udp_pictures, 5) << out.error << "\n" << logs();
}

}  // namespace
