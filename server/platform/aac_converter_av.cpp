// The linux AacConverter: libavcodec's native AAC encoder (float planar input, 1024-frame
// frames, raw access units when no global header is asked for).
#include <cstring>
#include <vector>

#include "server/platform/aac_converter.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

namespace quorix::platform {
namespace {

constexpr std::uint32_t kRate = 44100;
constexpr int kFrameSize = 1024;
// The bit rates accepted for stereo AAC-LC at 44.1 kHz.
constexpr std::uint32_t kMinBitrate = 16000;
constexpr std::uint32_t kMaxBitrate = 320000;

class AvAacConverter final : public AacConverter {
 public:
  ~AvAacConverter() override { close(); }

  std::int32_t open(std::uint32_t bitrate) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) return kAacStatusUnavailable;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (!ctx) return kAacStatusUnavailable;
    ctx->sample_rate = kRate;
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->bit_rate = bitrate;
    ctx->profile = FF_PROFILE_AAC_LOW;
    av_channel_layout_default(&ctx->ch_layout, 2);
    if (avcodec_open2(ctx, codec, nullptr) < 0 || ctx->frame_size != kFrameSize) {
      avcodec_free_context(&ctx);
      return kAacStatusUnavailable;
    }
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    if (!frame || !pkt) {
      av_frame_free(&frame);
      av_packet_free(&pkt);
      avcodec_free_context(&ctx);
      return kAacStatusUnavailable;
    }
    frame->nb_samples = kFrameSize;
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = kRate;
    av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
    if (av_frame_get_buffer(frame, 0) < 0) {
      av_frame_free(&frame);
      av_packet_free(&pkt);
      avcodec_free_context(&ctx);
      return kAacStatusUnavailable;
    }
    close();
    ctx_ = ctx;
    frame_ = frame;
    pkt_ = pkt;
    return kAacStatusOk;
  }

  std::int32_t set_bitrate(std::uint32_t bps) override {
    if (bps < kMinBitrate || bps > kMaxBitrate) return kAacStatusBadProperty;
    if (bps == static_cast<std::uint64_t>(ctx_->bit_rate)) return kAacStatusOk;
    // libavcodec takes the bit rate when the encoder opens; nothing has been fed yet when the
    // encoder sets it, so reopening loses nothing.
    if (fed_ || buffered_) return kAacStatusBadProperty;
    return open(bps);
  }

  std::int32_t fill(AacInputProc input, void* user, std::span<std::uint8_t> out, std::uint32_t& packets,
                    std::uint32_t& packet_bytes) override {
    packets = 0;
    packet_bytes = 0;
    for (;;) {
      const int rc = avcodec_receive_packet(ctx_, pkt_);
      if (rc == 0) {
        const auto size = static_cast<size_t>(pkt_->size);
        if (size > out.size()) {
          av_packet_unref(pkt_);
          return kAacStatusBufferTooSmall;
        }
        std::memcpy(out.data(), pkt_->data, size);
        av_packet_unref(pkt_);
        packets = 1;
        packet_bytes = static_cast<std::uint32_t>(size);
        return kAacStatusOk;
      }
      if (rc != AVERROR(EAGAIN)) return kAacStatusEncodeFailed;
      // The encoder wants another frame: gather 1024 PCM frames.
      while (buffered_ < kFrameSize) {
        std::uint32_t frames = static_cast<std::uint32_t>(kFrameSize - buffered_);
        const std::uint8_t* data = nullptr;
        const std::int32_t st = input(frames, data, user);
        if (st != 0 || frames == 0) return st != 0 ? st : kAacStatusNoData;
        if (buffered_ == 0 && av_frame_make_writable(frame_) < 0) return kAacStatusEncodeFailed;
        auto* l = reinterpret_cast<float*>(frame_->data[0]);
        auto* r = reinterpret_cast<float*>(frame_->data[1]);
        for (std::uint32_t i = 0; i < frames; ++i) {
          const auto sl = static_cast<std::int16_t>(data[4 * i] | (data[4 * i + 1] << 8));
          const auto sr = static_cast<std::int16_t>(data[4 * i + 2] | (data[4 * i + 3] << 8));
          l[buffered_ + static_cast<int>(i)] = static_cast<float>(sl) / 32768.0f;
          r[buffered_ + static_cast<int>(i)] = static_cast<float>(sr) / 32768.0f;
        }
        buffered_ += static_cast<int>(frames);
      }
      frame_->pts = pts_;
      pts_ += kFrameSize;
      buffered_ = 0;
      fed_ = true;
      if (avcodec_send_frame(ctx_, frame_) < 0) return kAacStatusEncodeFailed;
    }
  }

 private:
  void close() {
    av_packet_free(&pkt_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }

  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* pkt_ = nullptr;
  int buffered_ = 0;  // frames in frame_ not yet sent
  std::int64_t pts_ = 0;
  bool fed_ = false;
};

}  // namespace

AacConverterResult create_aac_converter() {
  // libavcodec's per-encoder statistics on stderr are noise for a server.
  if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
  auto c = std::make_unique<AvAacConverter>();
  const std::int32_t st = c->open(128000);
  if (st != kAacStatusOk) return {nullptr, st};
  return {std::move(c), kAacStatusOk};
}

}  // namespace quorix::platform
