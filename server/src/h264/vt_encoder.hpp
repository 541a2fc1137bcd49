// VtEncoder: one video compression session of the H.264 pipeline. Captured BGRA frames go in
// with `encode_bgra` (converted here to BT.709 full-range NV12 unless QUORIX_H264_FULL_RANGE
// turns that off); encoded access units come out on an unbounded channel whose receiver the
// frame shipping thread takes. Every frame submitted comes out, a frame the encoder dropped or
// failed as an item with `dropped` set, so an in-flight count never sticks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/base/result.hpp"
#include "common/runtime/channel.hpp"
#include "server/platform/video_encoder.hpp"

namespace quorix::h264 {

struct EncodedFrame {
  std::vector<std::uint8_t> data;  // NAL units, each after a 4-byte big-endian length (AVCC)
  std::vector<std::vector<std::uint8_t>>
      parameter_sets;    // key frames: SPS, PPS (HEVC: VPS, SPS, PPS)
  std::int64_t pts = 0;  // the frame index it was submitted with
  bool keyframe = false;
  bool dropped = false;  // the encoder dropped or failed this frame: no data
};

using VtTuning = platform::VideoTuning;

// The coded size of every session is the picture size rounded up to this (whole macroblocks),
// without cropping in the stream: the surface's region rectangles crop it.
inline constexpr std::uint32_t kCodedAlignment = 16;

class VtEncoder {
 public:
  // A session whose output goes to its own channel (take_receiver); pictures go in as BGRA
  // (encode_bgra), in the range full_range_from_env() chooses.
  static base::Result<std::unique_ptr<VtEncoder>> create(std::uint16_t width, std::uint16_t height,
                                                         std::uint32_t fps,
                                                         std::uint32_t bitrate_bps,
                                                         float keyframe_secs, bool hevc,
                                                         std::vector<VtTuning> tuning);
  // A session for pictures the caller has converted already (submit), full or video range;
  // every output goes to `on_frame` on the encoder's thread, and take_receiver() has none.
  static base::Result<std::unique_ptr<VtEncoder>> create_for_pictures(
      std::uint16_t width, std::uint16_t height, std::uint32_t fps, std::uint32_t bitrate_bps,
      float keyframe_secs, bool hevc, std::vector<VtTuning> tuning, bool full_range,
      platform::VideoEncoderCallback on_frame);
  ~VtEncoder();
  VtEncoder(const VtEncoder&) = delete;
  VtEncoder& operator=(const VtEncoder&) = delete;

  // Submits one frame (rows of width × 4 bytes, `stride` apart); the result arrives on the
  // channel. A buffer shorter than stride × height is refused before the index moves.
  base::Status encode_bgra(std::span<const std::uint8_t> bgra, std::size_t stride,
                           bool force_keyframe);
  // Submits one picture as the next frame; it is read before this returns.
  base::Status submit(const platform::VideoPicture& picture, bool force_keyframe);
  base::Status set_bitrate(std::uint32_t bits_per_second);
  base::Status set_keyframe_interval(std::uint32_t frames);
  // The receiving end of the output channel, once.
  std::optional<runtime::Receiver<EncodedFrame>> take_receiver();

  // "VideoToolbox H.264" or "VideoToolbox HEVC" (the log name of this encoder kind), and
  // the implementation's own description.
  std::string_view name() const { return hevc_ ? "VideoToolbox HEVC" : "VideoToolbox H.264"; }
  std::string_view description() const { return encoder_->name(); }
  std::uint64_t frame_index() const { return frame_index_; }
  std::uint32_t keyframe_interval() const { return keyframe_interval_; }
  bool full_range() const { return full_range_; }

 private:
  VtEncoder() = default;
  // Sets the session up and opens the platform encoder with `on_frame` as its output.
  base::Status open(std::uint16_t width, std::uint16_t height, std::uint32_t fps,
                    std::uint32_t bitrate_bps, float keyframe_secs, bool hevc,
                    std::vector<VtTuning> tuning, platform::VideoEncoderCallback on_frame);

  std::optional<runtime::Receiver<EncodedFrame>> receiver_;
  std::optional<runtime::Sender<EncodedFrame>> sender_;
  std::uint64_t frame_index_ = 0;
  std::uint32_t fps_ = 0;
  std::uint16_t width_ = 0, height_ = 0;
  bool hevc_ = false;
  bool full_range_ = true;
  std::uint32_t keyframe_interval_ = 1;
  std::vector<std::uint8_t> y_, uv_;  // NV12 conversion buffers, reused frame to frame
  // Last member: destroyed first, so no callback runs once the sender is gone.
  std::unique_ptr<platform::VideoEncoder> encoder_;
};

// One output of the platform encoder as an EncodedFrame: the access unit and its parameter
// sets, or a drop marker for a frame the encoder dropped or failed.
EncodedFrame to_encoded_frame(platform::EncodedVideoFrame&& frame);

// The tuning list for an H.264 session from QUORIX_H264_PROFILE: "main" or "high" select that
// profile with CABAC; unset, empty or "baseline" none; anything else a warning and none.
std::vector<VtTuning> h264_profile_tuning();

// QUORIX_H264_FULL_RANGE: "0", "false" and "FALSE" turn our own conversion off.
bool full_range_from_env();

// max(1, round(fps × keyframe_secs)), rounding half away from zero.
std::uint32_t keyframe_interval_frames(std::uint32_t fps, float keyframe_secs);

}  // namespace quorix::h264
