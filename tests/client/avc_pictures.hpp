// H.264 access units of the client's "h264" events decoded with libavcodec, for picture checks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/client/frame_compositor.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace kx_rdp_test {

// Decodes H.264 (or, given AV_CODEC_ID_HEVC, HEVC) access units in order with libavcodec; the
// last picture as RGBA, converted with the matrix of BT.601 or BT.709, at limited or full range.
class AvcPictures {
 public:
  explicit AvcPictures(AVCodecID codec = AV_CODEC_ID_H264) {
    const AVCodec* decoder = avcodec_find_decoder(codec);
    ctx_ = decoder ? avcodec_alloc_context3(decoder) : nullptr;
    ok_ = ctx_ && avcodec_open2(ctx_, decoder, nullptr) == 0;
    pkt_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~AvcPictures() {
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    avcodec_free_context(&ctx_);
  }
  bool ok() const { return ok_; }
  // Feeds one unit; true when it gave a picture at once.
  bool feed(const std::vector<std::uint8_t>& unit) {
    if (av_new_packet(pkt_, static_cast<int>(unit.size())) != 0) return false;
    std::memcpy(pkt_->data, unit.data(), unit.size());
    int rc = avcodec_send_packet(ctx_, pkt_);
    av_packet_unref(pkt_);
    if (rc != 0) return false;
    bool got = false;
    AVFrame* f = av_frame_alloc();
    while (avcodec_receive_frame(ctx_, f) == 0) {
      av_frame_unref(frame_);
      av_frame_move_ref(frame_, f);
      got = true;
    }
    av_frame_free(&f);
    if (got) ++pictures;
    return got;
  }
  Rgba rgba(bool bt709, bool full = false) const {
    const int w = frame_->width, h = frame_->height;
    Rgba out{w, h, std::vector<std::uint8_t>(size_t(w) * h * 4, 255)};
    const double kr = bt709 ? 0.2126 : 0.299, kb = bt709 ? 0.0722 : 0.114, kg = 1 - kr - kb;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const double ys = full ? 1.0 : 255.0 / 219.0, cs = full ? 1.0 : 255.0 / 224.0;
        double Y = (frame_->data[0][y * frame_->linesize[0] + x] - (full ? 0 : 16)) * ys;
        double U = (frame_->data[1][(y / 2) * frame_->linesize[1] + x / 2] - 128) * cs;
        double V = (frame_->data[2][(y / 2) * frame_->linesize[2] + x / 2] - 128) * cs;
        double r = Y + 2 * (1 - kr) * V, b = Y + 2 * (1 - kb) * U;
        double g = (Y - kr * r - kb * b) / kg;
        std::uint8_t* d = out.px.data() + (size_t(y) * w + x) * 4;
        d[0] = static_cast<std::uint8_t>(std::clamp(r + 0.5, 0.0, 255.0));
        d[1] = static_cast<std::uint8_t>(std::clamp(g + 0.5, 0.0, 255.0));
        d[2] = static_cast<std::uint8_t>(std::clamp(b + 0.5, 0.0, 255.0));
      }
    return out;
  }
  int pictures = 0;

 private:
  AVCodecContext* ctx_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
  bool ok_ = false;
};

}  // namespace kx_rdp_test
