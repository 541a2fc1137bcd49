// The pipeline's encoder over the platform's video encoder: pictures go in as BGRA, every
// submitted frame comes back on the pipeline's bounded channel (encoded, or as a drop marker).
#pragma once

#include <vector>

#include "server/platform/video_encoder.hpp"
#include "server/src/h264/pipeline.hpp"

namespace quorix::h264 {

// The extra properties of an H.264 session from QUORIX_H264_PROFILE ("main", "high",
// "baseline"; anything else is ignored with a warning).
std::vector<platform::VideoTuning> h264_profile_tuning();

// Encoders from platform::create_video_encoder.
EncoderFactory platform_encoder_factory();

}  // namespace quorix::h264
