// The codec libraries behind VideoEncoder. A backend encodes one NV12 picture at a time,
// synchronously, on the encoder's thread; the queue around it (video_encoder.cpp) makes
// submission asynchronous and reports every frame.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/base/result.hpp"
#include "server/platform/video_encoder.hpp"

namespace quorix::platform::detail {

// An NV12 picture of the backend's coded size (even width and height: odd sizes are padded
// by repeating the last column and row).
struct Nv12View {
  const std::uint8_t* y = nullptr;
  std::size_t y_stride = 0;
  const std::uint8_t* uv = nullptr;
  std::size_t uv_stride = 0;
};

// One NAL unit of a frame, without start code or length prefix.
struct Nal {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  bool parameter_set = false;  // VPS, SPS, PPS
  bool skip = false;           // SEI, access unit delimiter: not part of what we send
};

class VideoBackend {
 public:
  virtual ~VideoBackend() = default;
  virtual std::string_view name() const = 0;
  // Encodes one picture. Fills `nals` (valid until the next call) and `keyframe`.
  virtual base::Status encode(const Nv12View& picture, bool idr, std::vector<Nal>& nals,
                              bool& keyframe) = 0;
  // Rate control change from the next frame on.
  virtual base::Status set_bitrate(std::uint32_t bits_per_second) = 0;
};

// Coded size for a picture size: rounded up to even (4:2:0) or to the configured alignment,
// and for HEVC at least one coding tree unit of the preset (32).
inline std::uint32_t coded_dimension(std::uint32_t n, const VideoEncoderConfig& config) {
  const std::uint32_t a = config.coded_alignment;
  const std::uint32_t even = (n + 1) & ~1u;
  const std::uint32_t coded = a > 1 ? (even + a - 1) / a * a : even;
  return config.codec == VideoCodec::Hevc && coded < 32 ? 32 : coded;
}

base::Result<std::unique_ptr<VideoBackend>> make_x264_backend(const VideoEncoderConfig& config);
base::Result<std::unique_ptr<VideoBackend>> make_x265_backend(const VideoEncoderConfig& config);

// The asynchronous queue around any backend (what create_video_encoder returns); tests give it
// a fake backend.
std::unique_ptr<VideoEncoder> make_queued_encoder(std::unique_ptr<VideoBackend> backend,
                                                  const VideoEncoderConfig& config,
                                                  VideoEncoderCallback on_frame);

// Threads a backend uses when the configuration leaves it open (0).
std::uint32_t default_encoder_threads(const VideoEncoderConfig& config);

}  // namespace quorix::platform::detail
