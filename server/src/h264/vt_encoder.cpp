#include "server/src/h264/vt_encoder.hpp"

#include <cmath>
#include <limits>

#include "common/base/env.hpp"
#include "common/base/log.hpp"
#include "common/codecs/nv12.hpp"

namespace quorix::h264 {

namespace {
constexpr std::string_view kTarget = "quorix::h264";
}

bool full_range_from_env() {
  const auto v = base::env::get_raw("QUORIX_H264_FULL_RANGE");
  return !(v && (*v == "0" || *v == "false" || *v == "FALSE"));
}

std::uint32_t keyframe_interval_frames(std::uint32_t fps, float keyframe_secs) {
  const double frames = std::round(static_cast<double>(fps) * static_cast<double>(keyframe_secs));
  if (!(frames >= 1)) return 1;
  if (frames > std::numeric_limits<std::int32_t>::max())
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::uint32_t>(frames);
}

std::vector<VtTuning> h264_profile_tuning() {
  const auto v = base::env::get("QUORIX_H264_PROFILE");
  if (!v || v->empty() || *v == "baseline") return {};
  if (*v == "main")
    return {{"ProfileLevel", std::string("H264_Main_AutoLevel")},
            {"H264EntropyMode", std::string("CABAC")}};
  if (*v == "high")
    return {{"ProfileLevel", std::string("H264_High_AutoLevel")},
            {"H264EntropyMode", std::string("CABAC")}};
  KX_WARN(kTarget, "QUORIX_H264_PROFILE ignored: expected main, high or baseline", kv("value", *v));
  return {};
}

EncodedFrame to_encoded_frame(platform::EncodedVideoFrame&& f) {
  EncodedFrame out;
  out.pts = f.pts;
  if (f.status != platform::VideoFrameStatus::Encoded) {
    out.dropped = true;
  } else {
    out.data = std::move(f.data);
    out.parameter_sets = std::move(f.parameter_sets);
    out.keyframe = f.keyframe;
  }
  return out;
}

base::Status VtEncoder::open(std::uint16_t width, std::uint16_t height, std::uint32_t fps,
                             std::uint32_t bitrate_bps, float keyframe_secs, bool hevc,
                             std::vector<VtTuning> tuning,
                             platform::VideoEncoderCallback on_frame) {
  fps_ = fps;
  width_ = width;
  height_ = height;
  hevc_ = hevc;
  keyframe_interval_ = keyframe_interval_frames(fps, keyframe_secs);

  platform::VideoEncoderConfig cfg;
  cfg.codec = hevc ? platform::VideoCodec::Hevc : platform::VideoCodec::H264;
  cfg.width = width;
  cfg.height = height;
  cfg.fps = static_cast<std::int32_t>(fps) < 0 ? 30 : fps;
  cfg.bitrate_bps = std::max(1u, bitrate_bps);
  cfg.keyframe_interval = keyframe_interval_;
  cfg.bitstream = platform::VideoBitstream::LengthPrefixed;
  cfg.full_range = full_range_;
  // The graphics pipeline's AVC420 bitstream is coded in whole macroblocks and is cropped to
  // the surface by the frame's region rectangles, not by the stream: a decoder must see a
  // picture of the aligned size (1920 × 1088 for a 1920 × 1080 surface).
  cfg.coded_alignment = kCodedAlignment;
  cfg.tuning = std::move(tuning);
  auto made = platform::create_video_encoder(cfg, std::move(on_frame));
  if (!made) return std::move(made).take_error();
  encoder_ = std::move(made).value();
  return {};
}

base::Result<std::unique_ptr<VtEncoder>> VtEncoder::create(std::uint16_t width,
                                                           std::uint16_t height, std::uint32_t fps,
                                                           std::uint32_t bitrate_bps,
                                                           float keyframe_secs, bool hevc,
                                                           std::vector<VtTuning> tuning) {
  std::unique_ptr<VtEncoder> enc(new VtEncoder());
  auto [tx, rx] = runtime::unbounded_channel<EncodedFrame>();
  enc->sender_.emplace(std::move(tx));
  enc->receiver_.emplace(std::move(rx));
  enc->full_range_ = full_range_from_env();
  // The callback runs on the encoder's thread and touches only the sender (thread-safe).
  runtime::Sender<EncodedFrame>* sender = &*enc->sender_;
  KX_TRY(enc->open(
      width, height, fps, bitrate_bps, keyframe_secs, hevc, std::move(tuning),
      [sender](platform::EncodedVideoFrame&& f) {
        if (f.status != platform::VideoFrameStatus::Encoded)
          KX_WARN(
              kTarget, "VT produced no encoded frame",
              kv("status", f.status == platform::VideoFrameStatus::Dropped ? "dropped" : "failed"),
              kv("null_sample", true), kv("error", f.error));
        // A receiver that is gone: ignored.
        (void)sender->try_send(to_encoded_frame(std::move(f)));
      }));
  if (enc->full_range_) {
    const std::size_t cw = (width + 1u) / 2;
    enc->y_.resize(std::size_t{width} * height);
    enc->uv_.resize(cw * 2 * ((height + 1u) / 2));
  }
  return enc;
}

base::Result<std::unique_ptr<VtEncoder>> VtEncoder::create_for_pictures(
    std::uint16_t width, std::uint16_t height, std::uint32_t fps, std::uint32_t bitrate_bps,
    float keyframe_secs, bool hevc, std::vector<VtTuning> tuning, bool full_range,
    platform::VideoEncoderCallback on_frame) {
  std::unique_ptr<VtEncoder> enc(new VtEncoder());
  enc->full_range_ = full_range;
  KX_TRY(enc->open(width, height, fps, bitrate_bps, keyframe_secs, hevc, std::move(tuning),
                   std::move(on_frame)));
  return enc;
}

VtEncoder::~VtEncoder() {
  encoder_.reset();  // stops the callbacks before the sender goes
}

base::Status VtEncoder::encode_bgra(std::span<const std::uint8_t> bgra, std::size_t stride,
                                    bool force_keyframe) {
  std::size_t need = 0;
  if (__builtin_mul_overflow(stride, std::size_t{height_}, &need))
    return base::Error::msg("stride {} * height {} overflows", stride, height_);
  if (bgra.size() < need)
    return base::Error::msg("BGRA buffer too small: have {}, need {} (stride {} * height {})",
                            bgra.size(), need, stride, height_);
  if (stride < std::size_t{width_} * 4)
    return base::Error::msg("BGRA stride {} is shorter than a row of {} pixels", stride, width_);
  platform::VideoPicture pic;
  if (full_range_) {
    const std::size_t uv_stride = (width_ + 1u) / 2 * 2;
    codecs::bgra_to_nv12(bgra.data(), stride, width_, height_, y_.data(), width_, uv_.data(),
                         uv_stride);
    pic.format = platform::VideoPictureFormat::Nv12;
    pic.plane[0] = y_.data();
    pic.plane[1] = uv_.data();
    pic.stride[0] = width_;
    pic.stride[1] = uv_stride;
  } else {
    pic.format = platform::VideoPictureFormat::Bgra;
    pic.plane[0] = bgra.data();
    pic.stride[0] = stride;
  }
  return submit(pic, force_keyframe);
}

base::Status VtEncoder::submit(const platform::VideoPicture& picture, bool force_keyframe) {
  return encoder_->submit(picture, static_cast<std::int64_t>(frame_index_++), force_keyframe);
}

base::Status VtEncoder::set_bitrate(std::uint32_t bits_per_second) {
  return encoder_->set_bitrate(std::max(1u, bits_per_second));
}

base::Status VtEncoder::set_keyframe_interval(std::uint32_t frames) {
  keyframe_interval_ = std::max(1u, frames);
  return encoder_->set_keyframe_interval(keyframe_interval_);
}

std::optional<runtime::Receiver<EncodedFrame>> VtEncoder::take_receiver() {
  auto r = std::move(receiver_);
  receiver_.reset();
  return r;
}

}  // namespace quorix::h264
