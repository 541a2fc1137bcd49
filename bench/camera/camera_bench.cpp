// Milliseconds per decoded camera frame (H.264 made with libx264 and MJPEG made with
// libavcodec, a moving gradient), from the sample to the picture in the virtual camera's queue:
// the delay a sample adds on the session thread, before the next input PDU is handled.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "server/src/camera/camera_backend.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <x264.h>
}

namespace {

std::vector<std::vector<std::uint8_t>> encode(int w, int h, int frames) {
  x264_param_t p;
  x264_param_default_preset(&p, "veryfast", "zerolatency");
  p.i_width = w;
  p.i_height = h;
  p.i_csp = X264_CSP_I420;
  p.b_annexb = 1;
  p.b_repeat_headers = 1;
  p.i_log_level = X264_LOG_ERROR;
  p.i_keyint_max = frames;  // one key frame, then P frames, as a webcam sends
  x264_param_apply_profile(&p, "main");
  x264_t* enc = x264_encoder_open(&p);
  x264_picture_t pic, out;
  x264_picture_alloc(&pic, X264_CSP_I420, w, h);
  std::vector<std::vector<std::uint8_t>> samples;
  for (int f = 0; f < frames; ++f) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) pic.img.plane[0][y * pic.img.i_stride[0] + x] = static_cast<std::uint8_t>(x + y + 4 * f);
    std::memset(pic.img.plane[1], 128, static_cast<size_t>(pic.img.i_stride[1]) * (h / 2));
    std::memset(pic.img.plane[2], 128, static_cast<size_t>(pic.img.i_stride[2]) * (h / 2));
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

void BM_CameraDecode(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const auto samples = encode(w, h, 60);
  auto queue = quorix::platform::register_virtual_camera(quorix::camera::kVirtualCameraUid, 4);
  quorix::camera::MacCameraBackend b;
  b.on_media_type(quorix::camera::kFormatH264, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  size_t i = 0;
  for (auto _ : state) {
    if (i == samples.size()) {
      state.PauseTiming();
      b.on_media_type(quorix::camera::kFormatH264, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
      i = 0;
      state.ResumeTiming();
    }
    b.on_sample(samples[i++]);
    while (queue->try_pop()) {
    }
  }
  state.counters["decoded"] = static_cast<double>(b.stats().decoded);
}
BENCHMARK(BM_CameraDecode)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

std::vector<std::vector<std::uint8_t>> encode_mjpeg(int w, int h, int frames) {
  std::vector<std::vector<std::uint8_t>> out;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  AVCodecContext* c = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!c) return out;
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
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) f->data[0][y * f->linesize[0] + x] = static_cast<std::uint8_t>(x + y + 4 * i);
    for (int y = 0; y < h / 2; ++y) {
      std::memset(f->data[1] + y * f->linesize[1], 128, static_cast<size_t>(w / 2));
      std::memset(f->data[2] + y * f->linesize[2], 128, static_cast<size_t>(w / 2));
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

void BM_CameraDecodeMjpeg(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const auto samples = encode_mjpeg(w, h, 30);
  auto queue = quorix::platform::register_virtual_camera(quorix::camera::kVirtualCameraUid, 4);
  quorix::camera::MacCameraBackend b;
  b.on_media_type(quorix::camera::kFormatMjpg, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  size_t i = 0;
  for (auto _ : state) {
    b.on_sample(samples[i++ % samples.size()]);
    while (queue->try_pop()) {
    }
  }
  state.counters["decoded"] = static_cast<double>(b.stats().decoded);
}
BENCHMARK(BM_CameraDecodeMjpeg)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
