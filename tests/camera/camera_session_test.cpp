// Camera redirection over a real loopback session: a scripted camera client (our client
// library's connection sequence, then a test "drdynvc" that plays the client side of
// MS-RDPECAM) connects to the engine with the camera factory plugged. It announces one camera
// (twice, to check the de-duplication), walks the device through activation, stream list and
// media types, and answers every sample request with the next H.264 access unit made with
// libx264; a reader pops the decoded pictures from the virtual camera.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cstring>
#include <map>

#include "common/rdp/cam/cam.hpp"
#include "common/rdp/core/mcs.hpp"
#include "common/rdp/drdynvc/pdu.hpp"
#include "server/platform/camera_sink.hpp"
#include "server/src/camera/camera_factory.hpp"
#include "tests/audio/realpeer.hpp"
#include "tests/support/scripted_camera.hpp"
#include "tests/support/scripted_client.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <x264.h>
}

namespace {

using namespace kxtest;
namespace cam = rdp::cam;
namespace dyc = rdp::drdynvc;

std::vector<std::vector<std::uint8_t>> h264_samples(int w, int h, int frames, std::uint8_t luma) {
  x264_param_t p;
  x264_param_default_preset(&p, "ultrafast", "zerolatency");
  p.i_width = w;
  p.i_height = h;
  p.i_csp = X264_CSP_I420;
  p.b_annexb = 1;
  p.b_repeat_headers = 1;
  p.i_threads = 1;
  p.i_log_level = X264_LOG_ERROR;
  x264_param_apply_profile(&p, "baseline");
  x264_t* enc = x264_encoder_open(&p);
  x264_picture_t pic, out;
  x264_picture_alloc(&pic, X264_CSP_I420, w, h);
  std::vector<std::vector<std::uint8_t>> samples;
  for (int f = 0; f < frames; ++f) {
    std::memset(pic.img.plane[0], luma, static_cast<size_t>(w) * h);
    std::memset(pic.img.plane[1], 128, static_cast<size_t>(w / 2) * (h / 2));
    std::memset(pic.img.plane[2], 128, static_cast<size_t>(w / 2) * (h / 2));
    pic.i_pts = f;
    x264_nal_t* nals = nullptr;
    int n = 0;
    const int size = x264_encoder_encode(enc, &nals, &n, &pic, &out);
    if (size > 0) samples.emplace_back(nals[0].p_payload, nals[0].p_payload + size);
  }
  x264_picture_clean(&pic);
  x264_encoder_close(enc);
  return samples;
}

// `frames` JPEG pictures of a flat grey level, made with libavcodec's MJPEG encoder.
std::vector<std::vector<std::uint8_t>> mjpeg_samples(int w, int h, int frames, std::uint8_t luma) {
  std::vector<std::vector<std::uint8_t>> out;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (!codec) return out;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->width = w;
  c->height = h;
  c->pix_fmt = AV_PIX_FMT_YUVJ420P;
  c->time_base = AVRational{1, 30};
  if (avcodec_open2(c, codec, nullptr) < 0) {
    avcodec_free_context(&c);
    return out;
  }
  AVFrame* f = av_frame_alloc();
  f->format = c->pix_fmt;
  f->width = w;
  f->height = h;
  av_frame_get_buffer(f, 0);
  AVPacket* pkt = av_packet_alloc();
  for (int i = 0; i < frames; ++i) {
    av_frame_make_writable(f);
    for (int y = 0; y < h; ++y) std::memset(f->data[0] + y * f->linesize[0], luma, w);
    for (int y = 0; y < h / 2; ++y) {
      std::memset(f->data[1] + y * f->linesize[1], 128, w / 2);
      std::memset(f->data[2] + y * f->linesize[2], 128, w / 2);
    }
    f->pts = i;
    if (avcodec_send_frame(c, f) < 0) break;
    while (avcodec_receive_packet(c, pkt) == 0) {
      out.emplace_back(pkt->data, pkt->data + pkt->size);
      av_packet_unref(pkt);
    }
  }
  av_packet_free(&pkt);
  av_frame_free(&f);
  avcodec_free_context(&c);
  return out;
}

// Runs one session with the scripted camera and checks the protocol walk and the pictures.
void stream_session(Script& script, const cam::MediaType& want) {
  auto queue = quorix::platform::register_virtual_camera(quorix::camera::kVirtualCameraUid, 64);
  CaptureSink logs;
  auto log = std::make_shared<RecordingHandler::Log>();
  auto cert = quorix::generate_self_signed_cert();
  ASSERT_TRUE(cert);
  std::vector<base::Bytes> chain{cert->cert_der};
  auto tls = security::TlsServerContext::create(chain, cert->key_der);
  auto key = security::subject_public_key(cert->cert_der);
  ASSERT_TRUE(tls && key);
  auto server = tessel::RdpServerBuilder::create()
                    .with_addr(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
                    .with_hybrid(*tls, *key)
                    .with_input_handler(std::make_unique<RecordingInput>())
                    .with_display_handler(std::make_unique<FixedDisplay>())
                    .with_camera_factory(std::make_unique<quorix::camera::MacCameraFactory>())
                    .with_connection_handler(std::make_unique<RecordingHandler>(log))
                    .build();
  server->set_credentials(
      tessel::Credentials{"kxtest", security::Secret("correct horse"), std::nullopt});
  ServerHarness harness(std::move(server));
  harness.start();
  const auto port = harness.port();
  ASSERT_NE(port, 0);

  asio::io_context io;
  auto done = [&] {
    return script.error_sent && script.sample_requests >= script.samples.size() + 5;
  };
  rdp::core::StaticChannelSet channels;
  channels.insert(std::make_unique<CameraClientDvc>(script));
  auto fut =
      asio::co_spawn(io, run_scripted_client(port, std::move(channels), done), asio::use_future);
  io.run();
  auto st = fut.get();
  ASSERT_TRUE(st.ok()) << st.error().to_string();

  // The enumerator answered version 2 and opened one device channel for the two announcements.
  EXPECT_EQ(script.selected_version, 2);
  EXPECT_EQ(std::count(script.created.begin(), script.created.end(),
                       std::string(CameraClientDvc::kDevice)),
            1);
  // The device walked through its states in order, then kept four requests in flight.
  ASSERT_GE(script.device_events.size(), 4u);
  EXPECT_EQ(
      std::vector<std::string>(script.device_events.begin(), script.device_events.begin() + 4),
      (std::vector<std::string>{"ActivateDevice", "StreamList", "MediaTypeList", "StartStreams"}));
  ASSERT_TRUE(script.start);
  EXPECT_EQ(script.start->media_type, want);
  // 4 after the start, one per sample and one after the sample error.
  EXPECT_EQ(script.sample_requests, 4 + script.samples.size() + 1);

  // The reader: every access unit became a picture of the right size and level.
  size_t pictures = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (pictures < script.samples.size() && std::chrono::steady_clock::now() < until) {
    auto pic = queue->try_pop();
    if (!pic) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    ++pictures;
    EXPECT_EQ(pic->width, want.width);
    EXPECT_EQ(pic->height, want.height);
    double sum = 0;
    for (auto v : pic->luma) sum += v;
    EXPECT_NEAR(sum / static_cast<double>(pic->luma.size()), 180.0, 3.0);
  }
  EXPECT_EQ(pictures, script.samples.size());
  EXPECT_GE(logs.count("MS-RDPECAM sample received"), 1u);
}

TEST(CameraSession, ScriptedClientStreamsH264IntoTheVirtualCamera) {
  Script script;
  script.media_types = {{cam::FormatYuy2, 1280, 720, 30, 1, 1, 1, 0},
                        {cam::FormatH264, 320, 240, 30, 1, 1, 1, 0},
                        {cam::FormatH264, 1920, 1080, 30, 1, 1, 1, 0}};
  script.samples = h264_samples(320, 240, 12, 180);
  ASSERT_EQ(script.samples.size(), 12u);
  stream_session(script, {cam::FormatH264, 320, 240, 30, 1, 1, 1, cam::DecodingRequired});
}

TEST(CameraSession, ScriptedClientStreamsMjpegIntoTheVirtualCamera) {
  Script script;
  script.media_types = {{cam::FormatYuy2, 640, 480, 30, 1, 1, 1, 0},
                        {cam::FormatMjpg, 640, 480, 30, 1, 1, 1, 0}};
  script.samples = mjpeg_samples(640, 480, 8, 180);
  ASSERT_EQ(script.samples.size(), 8u);
  stream_session(script, {cam::FormatMjpg, 640, 480, 30, 1, 1, 1, cam::DecodingRequired});
}

}  // namespace
