// A libavcodec H.264/HEVC decoder for tests: takes access units (Annex-B or 4-byte length
// prefixed, with parameter sets given apart) and returns the decoded 8-bit 4:2:0 pictures.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

namespace test_support {

struct DecodedPicture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> y, u, v;  // planar, tightly packed; chroma (w+1)/2 × (h+1)/2
  bool full_range = false;
  int matrix = 0;  // AVColorSpace
};

// Appends start-code framed NAL units: `nals` is either Annex-B already (`length_prefixed`
// false, copied as is) or 4-byte big-endian length prefixed.
inline void append_annex_b(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> nals,
                           bool length_prefixed) {
  if (!length_prefixed) {
    out.insert(out.end(), nals.begin(), nals.end());
    return;
  }
  std::size_t off = 0;
  while (off + 4 <= nals.size()) {
    const std::size_t n = (std::size_t{nals[off]} << 24) | (std::size_t{nals[off + 1]} << 16) |
                          (std::size_t{nals[off + 2]} << 8) | nals[off + 3];
    if (off + 4 + n > nals.size()) throw std::runtime_error("bad NAL length");
    static const std::uint8_t start[4] = {0, 0, 0, 1};
    out.insert(out.end(), start, start + 4);
    out.insert(out.end(), nals.begin() + static_cast<long>(off + 4),
               nals.begin() + static_cast<long>(off + 4 + n));
    off += 4 + n;
  }
  if (off != nals.size()) throw std::runtime_error("trailing bytes after the last NAL unit");
}

class AvDecoder {
 public:
  explicit AvDecoder(bool hevc) {
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!codec) throw std::runtime_error("no decoder");
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->thread_count = 1;
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(ctx_, codec, nullptr) < 0) throw std::runtime_error("avcodec_open2");
    pkt_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~AvDecoder() {
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    avcodec_free_context(&ctx_);
  }
  AvDecoder(const AvDecoder&) = delete;
  AvDecoder& operator=(const AvDecoder&) = delete;

  // Decodes one access unit in Annex-B form; returns the pictures that came out (normally one).
  std::vector<DecodedPicture> decode(std::span<const std::uint8_t> annex_b) {
    std::vector<std::uint8_t> buf(annex_b.begin(), annex_b.end());
    buf.resize(buf.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    pkt_->data = buf.data();
    pkt_->size = static_cast<int>(annex_b.size());
    std::vector<DecodedPicture> out;
    if (avcodec_send_packet(ctx_, pkt_) < 0) {
      ++errors_;
      return out;
    }
    drain(out);
    return out;
  }
  std::vector<DecodedPicture> flush() {
    std::vector<DecodedPicture> out;
    avcodec_send_packet(ctx_, nullptr);
    drain(out);
    return out;
  }
  int errors() const { return errors_; }

 private:
  void drain(std::vector<DecodedPicture>& out) {
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      DecodedPicture p;
      p.width = frame_->width;
      p.height = frame_->height;
      p.full_range =
          frame_->color_range == AVCOL_RANGE_JPEG || frame_->format == AV_PIX_FMT_YUVJ420P;
      p.matrix = frame_->colorspace;
      const int cw = (p.width + 1) / 2, ch = (p.height + 1) / 2;
      auto copy = [&](std::vector<std::uint8_t>& dst, int plane, int w, int h) {
        dst.resize(static_cast<std::size_t>(w) * h);
        for (int r = 0; r < h; ++r)
          std::memcpy(dst.data() + static_cast<std::size_t>(r) * w,
                      frame_->data[plane] + r * frame_->linesize[plane],
                      static_cast<std::size_t>(w));
      };
      copy(p.y, 0, p.width, p.height);
      copy(p.u, 1, cw, ch);
      copy(p.v, 2, cw, ch);
      out.push_back(std::move(p));
      av_frame_unref(frame_);
    }
  }

  AVCodecContext* ctx_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
  int errors_ = 0;
};

// PSNR in dB of an 8-bit plane region (w × h) of `a` (stride sa) against `b` (stride sb).
inline double plane_psnr(const std::uint8_t* a, std::size_t sa, const std::uint8_t* b,
                         std::size_t sb, int w, int h) {
  double se = 0;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const double d =
          double(a[static_cast<std::size_t>(r) * sa + c]) - b[static_cast<std::size_t>(r) * sb + c];
      se += d * d;
    }
  if (se == 0) return 99.0;
  const double mse = se / (double(w) * h);
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace test_support
