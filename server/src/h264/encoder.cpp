#include "server/src/h264/encoder.hpp"

#include <cmath>
#include <cstdlib>

#include "common/base/log.hpp"

namespace quorix::h264 {

namespace {

class PlatformEncoder final : public PipelineEncoder {
 public:
  explicit PlatformEncoder(std::unique_ptr<platform::VideoEncoder> enc) : enc_(std::move(enc)) {}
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
    return enc_->submit(pic, pts_++, force);
  }
  base::Status set_bitrate(std::uint32_t bps) override { return enc_->set_bitrate(std::max<std::uint32_t>(bps, 1)); }
  base::Status set_keyframe_interval(std::uint32_t frames) override {
    return enc_->set_keyframe_interval(std::max<std::uint32_t>(frames, 1));
  }
  std::string description() const override { return std::string(enc_->name()); }

 private:
  std::unique_ptr<platform::VideoEncoder> enc_;
  std::int64_t pts_ = 0;
};

}  // namespace

// h264_profile_tuning is defined with VtEncoder (vt_encoder.cpp).

EncoderFactory platform_encoder_factory() {
  return [](const EncoderParams& p, EncodedSender tx) -> base::Result<std::unique_ptr<PipelineEncoder>> {
    platform::VideoEncoderConfig c;
    c.codec = p.hevc ? platform::VideoCodec::Hevc : platform::VideoCodec::H264;
    c.width = p.width;
    c.height = p.height;
    c.fps = p.fps;
    c.bitrate_bps = std::max<std::uint32_t>(p.bitrate, 1);
    double kf = std::round(double(p.fps) * double(p.keyframe_secs));
    c.keyframe_interval = kf < 1 ? 1 : kf > 4294967295.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(kf);
    c.bitstream = platform::VideoBitstream::LengthPrefixed;
    c.full_range = true;
    if (!p.hevc) c.tuning = h264_profile_tuning();
    auto sender = std::make_shared<EncodedSender>(std::move(tx));
    auto enc = platform::create_video_encoder(c, [sender](platform::EncodedVideoFrame&& f) {
      EncodedFrame out;
      out.pts = f.pts;
      out.keyframe = f.keyframe;
      if (f.status == platform::VideoFrameStatus::Encoded) {
        out.data = std::move(f.data);
        out.parameter_sets.reserve(f.parameter_sets.size());
        for (auto& ps : f.parameter_sets) out.parameter_sets.push_back(std::move(ps));
      } else {
        if (f.status == platform::VideoFrameStatus::Failed)
          KX_WARN(kTarget, "encoder failed a frame", kv("error", f.error), kv("pts", f.pts));
        out.dropped = true;
      }
      // Admission keeps the queue below its bound, so this waits only if the shipping thread
      // is between two batches; a closed channel (shipping ended) takes nothing.
      (void)sender->blocking_send(std::move(out));
    });
    if (!enc) return std::move(enc).take_error();
    return std::unique_ptr<PipelineEncoder>(std::make_unique<PlatformEncoder>(std::move(*enc)));
  };
}

}  // namespace quorix::h264
