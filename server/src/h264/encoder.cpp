#include "server/src/h264/encoder.hpp"

#include "common/base/log.hpp"

namespace quorix::h264 {

namespace {

// The pipeline's encoder: a VtEncoder session fed NV12 pictures the pipeline converted.
class PlatformEncoder final : public PipelineEncoder {
 public:
  explicit PlatformEncoder(std::unique_ptr<VtEncoder> enc) : enc_(std::move(enc)) {}
  ~PlatformEncoder() override {
    // The encoder reports what it still holds before its destructor returns; the channel's
    // sender (held by the callback) goes with it, which ends the shipping thread.
    enc_.reset();
  }
  base::Status encode_nv12(const Nv12View& v, bool force) override {
    platform::VideoPicture pic;
    pic.format = platform::VideoPictureFormat::Nv12;
    pic.plane[0] = v.y;
    pic.stride[0] = v.y_stride;
    pic.plane[1] = v.uv;
    pic.stride[1] = v.uv_stride;
    return enc_->submit(pic, force);
  }
  // With QUORIX_H264_FULL_RANGE off the encoder session converts the captured BGRA itself.
  bool takes_bgra() const override { return !enc_->full_range(); }
  base::Status encode_bgra(std::span<const std::uint8_t> frame, std::size_t stride,
                           bool force) override {
    return enc_->encode_bgra(frame, stride, force);
  }
  base::Status set_bitrate(std::uint32_t bps) override { return enc_->set_bitrate(bps); }
  base::Status set_keyframe_interval(std::uint32_t frames) override {
    return enc_->set_keyframe_interval(frames);
  }
  std::string description() const override { return std::string(enc_->description()); }

 private:
  std::unique_ptr<VtEncoder> enc_;
};

}  // namespace

// h264_profile_tuning is defined with VtEncoder (vt_encoder.cpp).

EncoderFactory platform_encoder_factory() {
  return [](const EncoderParams& p, EncodedSender tx) -> base::Result<std::unique_ptr<PipelineEncoder>> {
    auto sender = std::make_shared<EncodedSender>(std::move(tx));
    // The pipeline's own conversion makes full-range NV12; QUORIX_H264_FULL_RANGE (read for
    // every new encoder) can leave the conversion to the encoder session instead.
    auto enc = VtEncoder::create_for_pictures(
        p.width, p.height, p.fps, p.bitrate, p.keyframe_secs, p.hevc,
        p.hevc ? std::vector<VtTuning>{} : h264_profile_tuning(), full_range_from_env(),
        [sender](platform::EncodedVideoFrame&& f) {
          if (f.status == platform::VideoFrameStatus::Failed)
            KX_WARN(kTarget, "encoder failed a frame", kv("error", f.error), kv("pts", f.pts));
          // Admission keeps the queue below its bound, so this waits only if the shipping thread
          // is between two batches; a closed channel (shipping ended) takes nothing.
          (void)sender->blocking_send(to_encoded_frame(std::move(f)));
        });
    if (!enc) return std::move(enc).take_error();
    return std::unique_ptr<PipelineEncoder>(std::make_unique<PlatformEncoder>(std::move(*enc)));
  };
}

}  // namespace quorix::h264
