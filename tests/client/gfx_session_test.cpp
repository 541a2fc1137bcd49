// kx-rdp with "h264" against a scripted server that opens the graphics pipeline and sends real
// libx264-encoded AVC420 frames through our egfx PDUs: the "h264" events' units decode with
// libavcodec to the server's picture, the first is a key frame, "codec" matches the SPS, and the
// frame acknowledgements reach the server only as the browser's "h264ack"s (or the forced
// release every 3 s) allow, with server PDUs no longer read while 16 replies are held.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <x264.h>
#include <x265.h>
}

#include "common/base/base64.hpp"
#include "common/rdp/core/fastpath_output.hpp"
#include "common/rdp/core/mcs.hpp"
#include "common/rdp/core/output_updates.hpp"
#include "common/rdp/core/svc.hpp"
#include "common/rdp/disp/disp.hpp"
#include "common/rdp/drdynvc/pdu.hpp"
#include "common/rdp/egfx/avc.hpp"
#include "common/rdp/egfx/egfx.hpp"
#include "common/rdp/egfx/segmented.hpp"
#include "tests/client/peer_harness.hpp"
#include "tests/client/scripted_rdp.hpp"
#include "tests/support/tls_test_context.hpp"

namespace kx_rdp_test {
namespace {

using namespace std::chrono_literals;
namespace core = rdp::core;
namespace dyc = rdp::drdynvc;
namespace egfx = rdp::egfx;
using Clock = std::chrono::steady_clock;
const std::string kClient = KX_RDP_BINARY;

constexpr int kW = 320, kH = 240, kFrames = 20;
constexpr std::uint32_t kGfxChannel = 2;

struct Picture {
  std::vector<std::uint8_t> y, u, v;
};

// A picture with a gradient, a few bars and a box that moves with the frame number.
Picture picture(int n) {
  Picture p{std::vector<std::uint8_t>(kW * kH), std::vector<std::uint8_t>(kW * kH / 4),
            std::vector<std::uint8_t>(kW * kH / 4)};
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      int v = (x * 200 / kW) + 20;
      if ((x / 40) % 2 == 0 && y > 180) v = 230;
      if (x >= 10 + n * 8 && x < 60 + n * 8 && y >= 40 && y < 90) v = 16;
      p.y[y * kW + x] = static_cast<std::uint8_t>(v);
    }
  for (int y = 0; y < kH / 2; ++y)
    for (int x = 0; x < kW / 2; ++x) {
      p.u[y * kW / 2 + x] = static_cast<std::uint8_t>(128 + (x - kW / 4) / 4);
      p.v[y * kW / 2 + x] = static_cast<std::uint8_t>(128 + (y - kH / 4) / 4);
    }
  return p;
}

// The access units of kFrames pictures, one per picture, Annex-B with parameter sets first.
std::vector<base::Bytes> encode_frames() {
  x264_param_t prm;
  EXPECT_EQ(x264_param_default_preset(&prm, "ultrafast", "zerolatency"), 0);
  prm.i_width = kW;
  prm.i_height = kH;
  prm.i_csp = X264_CSP_I420;
  prm.i_threads = 1;
  prm.b_annexb = 1;
  prm.b_repeat_headers = 1;
  prm.i_keyint_max = 1000;
  prm.rc.i_rc_method = X264_RC_CQP;
  prm.rc.i_qp_constant = 18;
  EXPECT_EQ(x264_param_apply_profile(&prm, "baseline"), 0);
  x264_t* enc = x264_encoder_open(&prm);
  x264_picture_t in, out;
  x264_picture_alloc(&in, X264_CSP_I420, kW, kH);
  std::vector<base::Bytes> units;
  for (int n = 0; n < kFrames; ++n) {
    Picture p = picture(n);
    std::memcpy(in.img.plane[0], p.y.data(), p.y.size());
    std::memcpy(in.img.plane[1], p.u.data(), p.u.size());
    std::memcpy(in.img.plane[2], p.v.data(), p.v.size());
    in.i_pts = n;
    x264_nal_t* nals = nullptr;
    int count = 0;
    int size = x264_encoder_encode(enc, &nals, &count, &in, &out);
    EXPECT_GT(size, 0);
    units.emplace_back(nals[0].p_payload, nals[0].p_payload + size);
  }
  x264_picture_clean(&in);
  x264_encoder_close(enc);
  return units;
}

// The same pictures as HEVC access units (x265, Annex-B, parameter sets on the key frame), each
// with the number of the picture it carries.
std::vector<std::pair<int, base::Bytes>> encode_frames_hevc() {
  x265_param* prm = x265_param_alloc();
  x265_param_default_preset(prm, "ultrafast", "zerolatency");
  prm->sourceWidth = kW;
  prm->sourceHeight = kH;
  prm->fpsNum = 30;
  prm->fpsDenom = 1;
  prm->internalCsp = X265_CSP_I420;
  prm->bRepeatHeaders = 1;
  prm->bAnnexB = 1;
  prm->keyframeMax = 1000;
  prm->frameNumThreads = 1;
  prm->logLevel = X265_LOG_NONE;
  prm->rc.rateControlMode = X265_RC_CQP;
  prm->rc.qp = 18;
  x265_encoder* enc = x265_encoder_open(prm);
  x265_picture* in = x265_picture_alloc();
  x265_picture_init(prm, in);
  x265_picture out;
  x265_picture_init(prm, &out);
  std::vector<std::pair<int, base::Bytes>> units;
  auto take = [&](x265_nal* nals, std::uint32_t count) {
    if (count == 0) return;
    base::Bytes au;
    for (std::uint32_t i = 0; i < count; ++i)
      au.insert(au.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
    units.emplace_back(static_cast<int>(out.pts), std::move(au));
  };
  std::vector<Picture> pics;
  for (int n = 0; n < kFrames; ++n) pics.push_back(picture(n));
  for (int n = 0; n < kFrames; ++n) {
    in->planes[0] = pics[n].y.data();
    in->planes[1] = pics[n].u.data();
    in->planes[2] = pics[n].v.data();
    in->stride[0] = kW;
    in->stride[1] = in->stride[2] = kW / 2;
    in->pts = n;
    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    if (x265_encoder_encode(enc, &nals, &count, in, &out) > 0) take(nals, count);
  }
  for (;;) {
    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    if (x265_encoder_encode(enc, &nals, &count, nullptr, &out) <= 0) break;
    take(nals, count);
  }
  x265_picture_free(in);
  x265_encoder_close(enc);
  x265_param_free(prm);
  return units;
}

double psnr(const std::vector<std::uint8_t>& a, const std::uint8_t* b, int stride, int w, int h) {
  double se = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double d = double(a[y * w + x]) - b[y * stride + x];
      se += d * d;
    }
  double mse = se / (w * h);
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

class GfxServer {
 public:
  GfxServer() : ctx_(kx_test::make_tls_server_context()) {}
  ~GfxServer() {
    listen_.shut_down();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return listen_.port(); }

  void run(std::vector<base::Bytes> units) {
    thread_ = std::thread([this, units = std::move(units)] {
      int fd = listen_.accept_one(20000);
      if (fd < 0) return;
      ServerConn c(fd);
      if (!serve_connection(c, ctx_, kW, kH)) return;
      if (before) before(c);
      send_dvc(c, dyc::CapabilitiesRequestPdu{});
      send_dvc(c, dyc::CreateRequestPdu{kGfxChannel, std::string(egfx::kChannelName)});
      // The client's capabilities advertise comes first on the channel.
      while (!advertised_) {
        auto f = c.frame();
        if (!f) return;
        record(*f);
      }
      send_gfx(c, {egfx::CapsConfirm{{egfx::RDPGFX_CAPVERSION_81, 0x10, {}}},
                   egfx::ResetGraphics{kW, kH, {{0, 0, kW - 1, kH - 1, 1}}},
                   egfx::CreateSurface{1, kW, kH, egfx::GFX_PIXEL_FORMAT_XRGB_8888},
                   egfx::MapSurfaceToOutput{1, 0, 0}});
      for (std::uint32_t n = 0; n < units.size(); ++n) {
        auto bitmap = egfx::encode_avc420_stream({{{0, 0, kW, kH}}, {{18, false, 100}}}, units[n]);
        send_gfx(c, {egfx::StartFrame{0, n + 1},
                     egfx::WireToSurface1{1,
                                          egfx::RDPGFX_CODECID_AVC420,
                                          egfx::GFX_PIXEL_FORMAT_XRGB_8888,
                                          {0, 0, kW, kH},
                                          *bitmap},
                     egfx::EndFrame{n + 1}});
      }
      while (auto f = c.frame()) record(*f);
    });
  }

  // Sent once the connection is active, before the graphics pipeline opens.
  std::function<void(ServerConn&)> before;

  std::vector<egfx::CapabilitySet> caps() {
    std::lock_guard l(mu_);
    return caps_;
  }
  std::vector<std::uint32_t> acks() {
    std::lock_guard l(mu_);
    return acks_;
  }

 private:
  void send_dvc(ServerConn& c, const dyc::DrdynvcServerPdu& pdu) {
    auto body = dyc::encode_pdu(pdu);
    ASSERT_TRUE(body.ok());
    c.send_svc(kFirstStaticChannel, {rdp::SvcMessage{*body, 0}});
  }
  // One graphics pipeline message as DVC data (Data First and Data PDUs).
  void send_gfx(ServerConn& c, std::initializer_list<egfx::Pdu> pdus) {
    base::Bytes all;
    for (const auto& p : pdus) {
      auto b = egfx::encode_pdu(p);
      ASSERT_TRUE(b.ok());
      all.insert(all.end(), b->begin(), b->end());
    }
    base::Bytes msg = egfx::wrap_segmented(all);
    std::vector<rdp::SvcMessage> out;
    ASSERT_TRUE(dyc::encode_dvc_bytes(kGfxChannel, msg, 0, out).ok());
    c.send_svc(kFirstStaticChannel, out);
  }
  void record(const base::Bytes& frame) {
    if (frame[0] != 0x03) return;
    auto pdu = core::decode_mcs_frame(frame);
    if (!pdu.ok()) return;
    auto* sdr = std::get_if<core::SendDataRequest>(&*pdu);
    if (!sdr || sdr->channel_id != kFirstStaticChannel) return;
    auto chunk = core::decode_svc_chunk(sdr->user_data);
    if (!chunk.ok()) return;
    auto dvc = dyc::decode_client_pdu(chunk->data);
    if (!dvc.ok()) return;
    auto* data = std::get_if<dyc::DrdynvcDataPdu>(&*dvc);
    if (!data) return;
    base::Bytes body = std::visit([](const auto& d) { return d.data; }, *data);
    auto pdus = egfx::decode_pdus(body);
    if (!pdus.ok()) return;
    std::lock_guard l(mu_);
    for (const auto& p : *pdus) {
      if (auto* a = std::get_if<egfx::CapsAdvertise>(&p)) {
        caps_ = a->sets;
        advertised_ = true;
      }
      if (auto* a = std::get_if<egfx::FrameAcknowledge>(&p)) acks_.push_back(a->frame_id);
    }
  }

  std::shared_ptr<const security::TlsServerContext> ctx_;
  Listener listen_;
  std::thread thread_;
  std::mutex mu_;
  std::atomic<bool> advertised_{false};
  std::vector<egfx::CapabilitySet> caps_;
  std::vector<std::uint32_t> acks_;
};

TEST(GfxSession, H264PassThroughPacedByTheBrowser) {
  auto units = encode_frames();
  ASSERT_EQ(units.size(), size_t{kFrames});
  GfxServer server;
  server.run(units);
  TempDir home;
  Client c(kClient, {{"HOME", home.path}});
  std::string line = connect_line(server.port(), "bob", "pw", kW, kH);
  line.insert(line.size() - 1, R"(,"h264":true)");
  c.send(line);
  ASSERT_TRUE(c.wait_event("\"connected\"", 20s));

  std::vector<nlohmann::json> events;
  auto collect_until = [&](Clock::time_point until, size_t want) {
    while (events.size() < want && Clock::now() < until) {
      auto e = c.next_event(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::max(until - Clock::now(), Clock::duration(1ms))));
      if (!e) continue;
      auto j = nlohmann::json::parse(*e);
      if (j["event"] == "h264") events.push_back(j);
    }
  };
  // No "h264ack": reading stops once 16 replies are held.
  collect_until(Clock::now() + 15s, 1);
  ASSERT_EQ(events.size(), 1u);
  auto first_at = Clock::now();
  collect_until(first_at + 2500ms, kFrames);
  EXPECT_EQ(events.size(), 16u);
  EXPECT_TRUE(server.acks().empty()) << "no acknowledgement before the browser's";

  // The forced release after 3 s lets one acknowledgement go and one more unit in.
  collect_until(first_at + 4500ms, 17);
  EXPECT_EQ(events.size(), 17u);
  EXPECT_GE(Clock::now() - first_at, 3s);
  for (auto until = Clock::now() + 1s; server.acks().empty() && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.acks().size(), 1u);

  // The browser acknowledges each unit it has decoded: the rest flows and every frame is
  // acknowledged, in order.
  size_t acked = 0;
  for (auto until = Clock::now() + 10s; Clock::now() < until;) {
    for (; acked < events.size(); ++acked) c.send(R"({"cmd":"h264ack"})");
    if (events.size() == size_t{kFrames} && server.acks().size() == size_t{kFrames}) break;
    collect_until(Clock::now() + 100ms, events.size() + 1);
  }
  ASSERT_EQ(events.size(), size_t{kFrames});
  auto acks = server.acks();
  ASSERT_EQ(acks.size(), size_t{kFrames});
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(acks[i], std::uint32_t(i + 1));

  // The client advertised 8.1 (SMALL_CACHE | AVC420_ENABLED) then 8.
  auto caps = server.caps();
  ASSERT_EQ(caps.size(), 2u);
  EXPECT_EQ(caps[0].version, egfx::RDPGFX_CAPVERSION_81);
  EXPECT_EQ(caps[0].flags, 0x12u);

  // The units decode, in order, to the server's pictures.
  EXPECT_TRUE(events[0]["key"].get<bool>());
  const auto& sps = units[0];
  char want_codec[32];
  // x264 writes the SPS first: 00 00 00 01 67 profile constraints level.
  std::snprintf(want_codec, sizeof want_codec, "avc1.%02X%02X%02X", sps[5], sps[6], sps[7]);
  EXPECT_EQ(events[0]["codec"].get<std::string>(), want_codec);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ASSERT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int decoded = 0;
  for (int n = 0; n < kFrames; ++n) {
    if (n > 0) {
      EXPECT_FALSE(events[n]["key"].get<bool>());
    }
    auto data = base::base64_decode(events[n]["data"].get<std::string>());
    ASSERT_TRUE(data.ok());
    ASSERT_EQ(av_new_packet(pkt, static_cast<int>(data->size())), 0);
    std::memcpy(pkt->data, data->data(), data->size());
    ASSERT_EQ(avcodec_send_packet(ctx, pkt), 0);
    av_packet_unref(pkt);
    // Every unit yields its picture at once.
    ASSERT_EQ(avcodec_receive_frame(ctx, frame), 0) << "unit " << n;
    ASSERT_EQ(frame->width, kW);
    ASSERT_EQ(frame->height, kH);
    Picture p = picture(n);
    double py = psnr(p.y, frame->data[0], frame->linesize[0], kW, kH);
    double pu = psnr(p.u, frame->data[1], frame->linesize[1], kW / 2, kH / 2);
    EXPECT_GE(py, 35.0) << "unit " << n;
    EXPECT_GE(pu, 35.0) << "unit " << n;
    if (n == 0) std::printf("PSNR of the first picture: Y %.2f dB, U %.2f dB\n", py, pu);
    ++decoded;
  }
  EXPECT_EQ(decoded, kFrames);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);

  c.send(R"({"cmd":"quit"})");
  EXPECT_TRUE(c.wait_event(R"({"event":"disconnected","reason":"quit"})", 10s));
  EXPECT_EQ(c.wait_exit(10s), 0);
}

// "h265": the client asks for HEVC with the private bit of the 8.1 set, and HEVC units sent in
// AVC420 commands reach the browser unchanged, as "hev1." units that libavcodec's HEVC decoder
// turns into the server's pictures.
TEST(GfxSession, H265PassThrough) {
  auto coded = encode_frames_hevc();
  ASSERT_EQ(coded.size(), size_t{kFrames});
  std::vector<base::Bytes> units;
  for (auto& [n, au] : coded) units.push_back(au);
  GfxServer server;
  server.run(units);
  TempDir home;
  Client c(kClient, {{"HOME", home.path}});
  std::string line = connect_line(server.port(), "bob", "pw", kW, kH);
  line.insert(line.size() - 1, R"(,"h264":true,"h265":true)");
  c.send(line);
  ASSERT_TRUE(c.wait_event("\"connected\"", 20s));
  std::vector<nlohmann::json> events;
  for (auto until = Clock::now() + 20s; events.size() < size_t{kFrames} && Clock::now() < until;) {
    auto e = c.next_event(500ms);
    if (!e) continue;
    auto j = nlohmann::json::parse(*e);
    if (j["event"] != "h264") continue;
    events.push_back(j);
    c.send(R"({"cmd":"h264ack"})");
  }
  ASSERT_EQ(events.size(), size_t{kFrames});
  auto caps = server.caps();
  ASSERT_EQ(caps.size(), 2u);
  EXPECT_EQ(caps[0].flags, 0x40000012u);
  EXPECT_TRUE(events[0]["key"].get<bool>());
  EXPECT_EQ(events[0]["codec"].get<std::string>().rfind("hev1.1.", 0), 0u)
      << events[0]["codec"].get<std::string>();

  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  ASSERT_NE(codec, nullptr);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ASSERT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int pictures = 0;
  double worst = 99;
  auto check = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      ASSERT_LT(pictures, kFrames);
      Picture p = picture(coded[pictures].first);
      worst = std::min(worst, psnr(p.y, frame->data[0], frame->linesize[0], kW, kH));
      ++pictures;
    }
  };
  for (int n = 0; n < kFrames; ++n) {
    auto data = base::base64_decode(events[n]["data"].get<std::string>());
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(*data, units[n]) << "HEVC units pass unchanged";
    ASSERT_EQ(av_new_packet(pkt, static_cast<int>(data->size())), 0);
    std::memcpy(pkt->data, data->data(), data->size());
    ASSERT_EQ(avcodec_send_packet(ctx, pkt), 0);
    av_packet_unref(pkt);
    check();
  }
  avcodec_send_packet(ctx, nullptr);
  check();
  EXPECT_EQ(pictures, kFrames);
  EXPECT_GE(worst, 35.0);
  std::printf("HEVC: %d pictures, lowest luma PSNR %.2f dB\n", pictures, worst);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  c.send(R"({"cmd":"quit"})");
  EXPECT_EQ(c.wait_exit(10s), 0);
}

// The data of one dynamic-channel message from the client in `frame`, if it carries one.
std::optional<dyc::DataPdu> client_dvc_data(const base::Bytes& frame) {
  if (frame.empty() || frame[0] != 0x03) return std::nullopt;
  auto pdu = core::decode_mcs_frame(frame);
  if (!pdu.ok()) return std::nullopt;
  auto* sdr = std::get_if<core::SendDataRequest>(&*pdu);
  if (!sdr || sdr->channel_id != kFirstStaticChannel) return std::nullopt;
  auto chunk = core::decode_svc_chunk(sdr->user_data);
  if (!chunk.ok()) return std::nullopt;
  auto d = dyc::decode_client_pdu(chunk->data);
  if (!d.ok()) return std::nullopt;
  auto* data = std::get_if<dyc::DrdynvcDataPdu>(&*d);
  if (!data) return std::nullopt;
  auto* first = std::get_if<dyc::DataPdu>(data);
  if (!first) return std::nullopt;
  return *first;
}

// A resize with the graphics pipeline, against servers that answer it in different ways:
// - through the pipeline: the monitor layout is answered with a Reset Graphics of the size the
//   server chose, which answers the pending resize at once with that size (no reactivation);
// - with Display Control open before the pipeline, the resize sent before the pipeline's first
//   Reset Graphics: that reset (the size the pipeline starts at) is no answer; the Deactivate
//   All that carries out the layout answers with the requested size and the client connects
//   again at it;
// - a Reset Graphics that answered, then a Deactivate All: the new connection asks for the
//   size of the reset, not the size of the first connection.
TEST(GfxSession, ResizeWithTheGraphicsPipeline) {
  struct Case {
    const char* name;
    bool display_control_first;  // Display Control opens before the pipeline has started
    std::optional<std::pair<std::uint16_t, std::uint16_t>> reset_answer;  // after the layout
    bool deactivate;  // a Deactivate All after the layout
    std::vector<std::string> answers;
    std::uint16_t reconnect_w, reconnect_h;  // the size the second connection asks for
  };
  const std::string ok_1280 =
      R"({"event":"resize","ok":true,"width":1280,"height":720,"reason":""})";
  const std::string ok_1282 =
      R"({"event":"resize","ok":true,"width":1282,"height":720,"reason":""})";
  const Case cases[] = {
      {"answered by Reset Graphics",
       false,
       std::pair<std::uint16_t, std::uint16_t>{1280, 720},
       false,
       {ok_1280},
       0,
       0},
      {"sent before the pipeline's first Reset Graphics",
       true,
       std::nullopt,
       true,
       {ok_1282},
       1282,
       720},
      {"Reset Graphics answer, then Deactivate All",
       false,
       std::pair<std::uint16_t, std::uint16_t>{1280, 720},
       true,
       {ok_1280, ok_1280},
       1280,
       720},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto ctx = kx_test::make_tls_server_context();
    Listener listen;
    constexpr std::uint32_t kDisp = 3;
    std::atomic<bool> layout_seen{false};
    std::mutex mu;
    std::vector<Asked> asked;
    std::thread server([&] {
      int fd = listen.accept_one(20000);
      if (fd < 0) return;
      {
        ServerConn c(fd);
        auto first = serve_connection(c, ctx, kW, kH);
        if (!first) return;
        {
          std::lock_guard l(mu);
          asked.push_back(*first);
        }
        auto dvc = [&](const dyc::DrdynvcServerPdu& pdu) {
          auto body = dyc::encode_pdu(pdu);
          ASSERT_TRUE(body.ok());
          c.send_svc(kFirstStaticChannel, {rdp::SvcMessage{*body, 0}});
        };
        auto gfx = [&](std::initializer_list<egfx::Pdu> pdus) {
          base::Bytes all;
          for (const auto& p : pdus) {
            auto b = egfx::encode_pdu(p);
            ASSERT_TRUE(b.ok());
            all.insert(all.end(), b->begin(), b->end());
          }
          std::vector<rdp::SvcMessage> out;
          ASSERT_TRUE(dyc::encode_dvc_bytes(kGfxChannel, egfx::wrap_segmented(all), 0, out).ok());
          c.send_svc(kFirstStaticChannel, out);
        };
        auto open_display_control = [&] {
          dvc(dyc::CreateRequestPdu{kDisp, std::string(rdp::disp::kChannelName)});
          dyc::DataPdu caps;
          caps.channel_id = kDisp;
          caps.data = rdp::disp::encode_caps(rdp::disp::CapsPdu{});
          dvc(dyc::DrdynvcDataPdu(caps));
        };
        auto start_pipeline = [&] {
          gfx({egfx::CapsConfirm{{egfx::RDPGFX_CAPVERSION_81, 0x10, {}}},
               egfx::ResetGraphics{kW, kH, {{0, 0, kW - 1, kH - 1, 1}}}});
        };
        dvc(dyc::CapabilitiesRequestPdu{});
        if (k.display_control_first) open_display_control();
        dvc(dyc::CreateRequestPdu{kGfxChannel, std::string(egfx::kChannelName)});
        bool advertised = false;
        while (auto f = c.frame()) {
          auto d = client_dvc_data(*f);
          if (!d) continue;
          if (d->channel_id == kGfxChannel && !advertised) {
            advertised = true;
            // The pipeline starts at once, unless Display Control came first: then it starts
            // only after the client's layout.
            if (!k.display_control_first) {
              start_pipeline();
              open_display_control();
            }
          }
          if (d->channel_id != kDisp) continue;
          auto layout = rdp::disp::decode_monitor_layout(d->data);
          if (!layout.ok() || layout->monitors.empty()) continue;
          layout_seen = true;
          if (k.display_control_first) start_pipeline();
          if (k.reset_answer) {
            auto [w, h] = *k.reset_answer;
            gfx({egfx::ResetGraphics{w, h, {{0, 0, w - 1, h - 1, 1}}}});
          }
          if (k.deactivate) {
            c.send_share(core::DeactivateAllPdu{});
            break;
          }
        }
        if (!k.deactivate) {
          while (c.frame()) {
          }
          return;
        }
      }
      fd = listen.accept_one(20000);
      if (fd < 0) return;
      ServerConn c(fd);
      auto again = serve_connection(c, ctx, k.reconnect_w, k.reconnect_h);
      if (!again) return;
      {
        std::lock_guard l(mu);
        asked.push_back(*again);
      }
      while (c.frame()) {
      }
    });
    TempDir home;
    Client c(kClient, {{"HOME", home.path}});
    std::string line = connect_line(listen.port(), "bob", "pw", kW, kH);
    line.insert(line.size() - 1, R"(,"h264":true)");
    c.send(line);
    ASSERT_TRUE(c.wait_event("\"connected\"", 20s));
    // As a parent would: the resize again while Display Control is not open yet.
    const std::string want = R"({"cmd":"resize","width":1282,"height":720})";
    std::vector<std::string> answers;
    for (auto until = Clock::now() + 20s; Clock::now() < until;) {
      c.send(want);
      auto r = c.wait_event("\"resize\"", 20s);
      ASSERT_TRUE(r);
      if (r->find("Display Control") == std::string::npos) {
        answers.push_back(*r);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    if (k.deactivate) {
      auto again = c.wait_event("\"connected\"", 20s);
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, R"({"event":"connected","width":)" + std::to_string(k.reconnect_w) +
                            R"(,"height":)" + std::to_string(k.reconnect_h) + "}");
    } else {
      ASSERT_EQ(answers.size(), 1u);
    }
    // Every answer, also the one before the reconnection's "connected".
    answers.clear();
    for (const auto& e : c.seen())
      if (e.find("\"resize\"") != std::string::npos &&
          e.find("Display Control") == std::string::npos)
        answers.push_back(e);
    EXPECT_TRUE(layout_seen);
    EXPECT_EQ(answers, k.answers);
    c.send(R"({"cmd":"quit"})");
    EXPECT_TRUE(c.wait_event(R"({"event":"disconnected","reason":"quit"})", 10s));
    EXPECT_EQ(c.wait_exit(10s), 0);
    listen.shut_down();
    server.join();
    std::lock_guard l(mu);
    ASSERT_EQ(asked.size(), k.deactivate ? 2u : 1u);
    if (k.deactivate) {
      EXPECT_EQ(asked[1].width, k.reconnect_w);
      EXPECT_EQ(asked[1].height, k.reconnect_h);
    }
  }
}

// A bitmap update (a blue 16 x 16 square) as one fast-path PDU.
void send_square(ServerConn& c) {
  core::BitmapUpdate u;
  core::BitmapData b;
  b.dest_right = 15;
  b.dest_bottom = 15;
  b.width = 16;
  b.height = 16;
  for (int i = 0; i < 16 * 16; ++i) b.data.insert(b.data.end(), {255, 0, 0, 0});
  u.rectangles.push_back(b);
  base::ByteWriter w;
  ASSERT_TRUE(core::encode_bitmap_update(u, w).ok());
  base::ByteWriter pdu;
  ASSERT_TRUE(
      core::encode_fastpath_update(static_cast<std::uint8_t>(core::FastPathUpdateCode::Bitmap),
                                   core::Fragmentation::Single, w.take(), pdu)
          .ok());
  c.send(pdu.take());
}

// With "h264" the bitmap frames wait two seconds for the pipeline's first access unit: without
// one the square's frame comes only then; when the first unit is a key frame, the picture
// comes from it and the waiting frame is dropped.
TEST(GfxSession, FramesWaitForTheFirstAccessUnitAndAKeyFrameDropsThem) {
  auto units = encode_frames();
  for (bool with_units : {false, true}) {
    SCOPED_TRACE(with_units ? "key frame first" : "no access unit");
    GfxServer server;
    server.before = send_square;
    server.run(with_units ? std::vector<base::Bytes>{units[0]} : std::vector<base::Bytes>{});
    TempDir home;
    Client c(kClient, {{"HOME", home.path}});
    std::string line = connect_line(server.port(), "bob", "pw", kW, kH);
    line.insert(line.size() - 1, R"(,"h264":true)");
    c.send(line);
    ASSERT_TRUE(c.wait_event("\"connected\"", 20s));
    const auto connected = Clock::now();
    std::optional<Clock::duration> frame_after;
    bool h264 = false;
    for (auto end = connected + 5s; Clock::now() < end;) {
      auto e = c.next_event(200ms);
      if (!e) continue;
      if (e->find("\"event\":\"h264\"") != std::string::npos) h264 = true;
      if (e->find("\"event\":\"frame\"") != std::string::npos && !frame_after)
        frame_after = Clock::now() - connected;
    }
    if (!with_units) {
      ASSERT_TRUE(frame_after) << "the square never came";
      EXPECT_GE(*frame_after, 1500ms) << "the frame did not wait for the first access unit";
    } else {
      EXPECT_TRUE(h264);
      EXPECT_FALSE(frame_after) << "the frame waiting before the key frame was not dropped";
    }
    c.send(R"({"cmd":"quit"})");
    EXPECT_EQ(c.wait_exit(10s), 0);
  }
}

}  // namespace
}  // namespace kx_rdp_test
