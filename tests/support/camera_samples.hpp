// Camera samples for the camera tests and benchmarks: H.264 access units made with libx264
// (Annex B, headers repeated) and JPEG pictures made with libavcodec's MJPEG encoder, of a
// luma given per pixel and frame (a flat grey level or a moving gradient), chroma neutral.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <x264.h>
}

namespace kxtest {

using CameraSamples = std::vector<std::vector<std::uint8_t>>;

// A flat grey level.
inline auto flat_luma(std::uint8_t level) {
  return [level](int, int, int) { return level; };
}

// A diagonal gradient that moves by 4 levels a frame.
inline std::uint8_t moving_gradient(int x, int y, int frame) {
  return static_cast<std::uint8_t>(x + y + 4 * frame);
}

struct H264SampleSettings {
  const char* preset = "ultrafast";  // tuned for zero latency
  const char* profile = "baseline";
  int threads = 1;     // 0: libx264's choice
  int keyint_max = 0;  // 0: libx264's default
  bool drain = false;  // also take the frames the encoder still holds at the end
};

// `frames` H.264 access units of w × h; luma(x, y, frame) gives each pixel's level.
template <class Luma>
CameraSamples h264_samples(int w, int h, int frames, const H264SampleSettings& s, Luma luma) {
  x264_param_t p;
  x264_param_default_preset(&p, s.preset, "zerolatency");
  p.i_width = w;
  p.i_height = h;
  p.i_csp = X264_CSP_I420;
  p.b_annexb = 1;
  p.b_repeat_headers = 1;
  p.i_threads = s.threads;
  p.i_log_level = X264_LOG_ERROR;
  if (s.keyint_max > 0) p.i_keyint_max = s.keyint_max;
  x264_param_apply_profile(&p, s.profile);
  x264_t* enc = x264_encoder_open(&p);
  x264_picture_t pic, out;
  x264_picture_alloc(&pic, X264_CSP_I420, w, h);
  CameraSamples samples;
  auto take = [&](x264_picture_t* in) {
    x264_nal_t* nals = nullptr;
    int n = 0;
    const int size = x264_encoder_encode(enc, &nals, &n, in, &out);
    if (size > 0) samples.emplace_back(nals[0].p_payload, nals[0].p_payload + size);
  };
  for (int f = 0; f < frames; ++f) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) pic.img.plane[0][y * pic.img.i_stride[0] + x] = luma(x, y, f);
    std::memset(pic.img.plane[1], 128, static_cast<size_t>(pic.img.i_stride[1]) * (h / 2));
    std::memset(pic.img.plane[2], 128, static_cast<size_t>(pic.img.i_stride[2]) * (h / 2));
    pic.i_pts = f;
    take(&pic);
  }
  while (s.drain && x264_encoder_delayed_frames(enc) > 0) take(nullptr);
  x264_picture_clean(&pic);
  x264_encoder_close(enc);
  return samples;
}

// `frames` JPEG pictures of w × h; empty when libavcodec has no MJPEG encoder.
template <class Luma>
CameraSamples mjpeg_samples(int w, int h, int frames, Luma luma) {
  CameraSamples out;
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
      for (int x = 0; x < w; ++x) f->data[0][y * f->linesize[0] + x] = luma(x, y, i);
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

}  // namespace kxtest
