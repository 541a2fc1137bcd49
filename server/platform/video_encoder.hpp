// VideoEncoder: the system's hardware video compression session as the H.264 pipeline uses it.
// 4:2:0 (NV12) or BGRA pictures go in with `submit`; H.264 or HEVC access units come out,
// asynchronously, through a completion callback that runs on a thread of the encoder's own.
// `linux`: libx264 (H.264) and libx265 (HEVC), each with an encoding thread of its own.
//
// Contract every implementation keeps:
// - Real time and low latency: no frame reordering (no B-frames), no look-ahead; a frame comes
//   out before the next one is needed, so one submitted frame is at most one frame of latency.
// - Every submitted frame is reported back exactly once, in submission order, with its `pts`:
//   encoded, dropped (the encoder could not take it in time) or failed. So a caller that
//   counts frames in flight can never stick at its limit.
// - The callback never runs on the thread that called `submit`, and never after the
//   encoder's destructor has returned. Frames still queued at destruction are reported as
//   dropped before the destructor returns.
// - A key frame (IDR) carries every parameter set of the stream in `parameter_sets` (H.264:
//   SPS, PPS; HEVC: VPS, SPS, PPS), in that order; `data` never holds them. Other frames have
//   no parameter sets.
// - The size is fixed for the life of an encoder: a new size is a new encoder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/base/result.hpp"

namespace quorix::platform {

enum class VideoCodec : std::uint8_t { H264, Hevc };

// How `EncodedVideoFrame::data` is laid out.
enum class VideoBitstream : std::uint8_t {
  // Each NAL unit preceded by its length as a 4-byte big-endian integer (AVCC/HVCC samples).
  LengthPrefixed,
  // Each NAL unit preceded by the start code 00 00 00 01.
  AnnexB,
};

// A data-rate limit: at most `bytes` in any window of `seconds`.
struct VideoDataRateLimit {
  std::int32_t bytes = 0;
  float seconds = 0;
};

// An extra encoder property, by the property's plain name, set after the built-in ones:
// "ProfileLevel" (text: "H264_Baseline_AutoLevel", "H264_Main_AutoLevel",
// "H264_High_AutoLevel", "HEVC_Main_AutoLevel"), "H264EntropyMode" (text: "CAVLC", "CABAC"),
// "MaxFrameDelayCount" (integer, only 0 is real time), "DataRateLimits" (data-rate limit),
// "Quality" (float 0..1). An implementation refuses a name or value it does not know.
struct VideoTuning {
  std::string key;
  std::variant<std::int32_t, float, VideoDataRateLimit, std::string> value;
};

struct VideoEncoderConfig {
  VideoCodec codec = VideoCodec::H264;
  std::uint16_t width = 0;  // pixels, at least 1; odd sizes are allowed
  std::uint16_t height = 0;
  std::uint32_t fps = 60;  // frames per second: the time scale of `pts` and rate control
  std::uint32_t bitrate_bps = 10'000'000;  // average bit rate
  std::uint32_t keyframe_interval = 120;   // maximum frames between key frames, at least 1
  VideoBitstream bitstream = VideoBitstream::LengthPrefixed;
  // Colour description written into the stream's video usability information. Full range:
  // the pictures are BT.709 full range (what our own converter produces); otherwise the
  // implementation's own conversion of BGRA pictures decides.
  bool full_range = true;
  // Encoding threads: 0 lets the implementation choose what is fastest for the size.
  std::uint32_t threads = 0;
  // Granularity of the coded size. 0: the stream's pictures are `width` × `height` (the stream
  // crops what the codec pads; odd sizes come out one larger). N > 1 (even): they are `width` and
  // `height` rounded up to a multiple of N, the padding repeating the picture's last column
  // and row, and the stream carries no cropping, so a decoder outputs the whole coded picture
  // (for a receiver that takes only whole macroblocks and crops by rectangles of its own).
  std::uint32_t coded_alignment = 0;
  std::vector<VideoTuning> tuning;
};

enum class VideoPictureFormat : std::uint8_t {
  // Plane 0: `width` × `height` luma bytes; plane 1: interleaved Cb, Cr at half width and half
  // height, both rounded up.
  Nv12,
  // One plane of `width` × `height` pixels, bytes B, G, R, A; the encoder converts.
  Bgra,
};

// A picture to encode: views of the caller's memory, read before `submit` returns.
struct VideoPicture {
  VideoPictureFormat format = VideoPictureFormat::Nv12;
  const std::uint8_t* plane[2] = {nullptr, nullptr};
  std::size_t stride[2] = {0, 0};  // bytes per row of each plane
};

enum class VideoFrameStatus : std::uint8_t {
  Encoded,  // `data` holds the access unit
  Dropped,  // the encoder did not encode this frame (queue full, encoder shutting down)
  Failed,   // the encoder tried and failed; `error` says why
};

struct EncodedVideoFrame {
  VideoFrameStatus status = VideoFrameStatus::Encoded;
  std::int64_t pts = 0;            // the value given to `submit`
  bool keyframe = false;           // a sync sample (IDR)
  std::vector<std::uint8_t> data;  // the NAL units of the frame in the configured layout
  std::vector<std::vector<std::uint8_t>> parameter_sets;  // key frames only; without prefixes
  std::string error;                                      // Failed only
};

// Called once per submitted frame on the encoder's thread. It must not block for long and
// must not call back into the encoder that is calling it.
using VideoEncoderCallback = std::function<void(EncodedVideoFrame&& frame)>;

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // "H.264 (x264)", "HEVC (x265)" …: for log fields.
  virtual std::string_view name() const = 0;
  // Queues one picture of the encoder's size. `pts` is reported back with the frame;
  // `force_keyframe` makes it an IDR. An error means the picture was not taken and will not
  // be reported (wrong format or size, missing plane); otherwise it is reported exactly once.
  virtual base::Status submit(const VideoPicture& picture, std::int64_t pts,
                              bool force_keyframe) = 0;
  // Take effect from the next frame encoded. 0 is raised to 1.
  virtual base::Status set_bitrate(std::uint32_t bits_per_second) = 0;
  virtual base::Status set_keyframe_interval(std::uint32_t frames) = 0;
};

// Whether this system's encoder makes HEVC that clients can decode. The Mac's encoder needs
// macOS 13 or later for that. `linux`: whether libx265 opens an HEVC encoder here (probed once,
// on a small picture), whatever operating-system version the process is told it runs on.
bool hevc_encoding_available();

// Creates an encoder for `config`; `on_frame` receives every submitted frame. An error names
// what the library refused (size, profile, a tuning entry).
base::Result<std::unique_ptr<VideoEncoder>> create_video_encoder(const VideoEncoderConfig& config,
                                                                 VideoEncoderCallback on_frame);

}  // namespace quorix::platform
