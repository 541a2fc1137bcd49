// CameraSink: where a camera device channel hands the media type it chose and every sample the
// client sends, both on the session thread.
#pragma once

#include <cstdint>
#include <span>

namespace tessel::rdcamera {

class CameraSink {
 public:
  virtual ~CameraSink() = default;
  virtual void on_media_type(std::uint8_t format, std::uint32_t width, std::uint32_t height) = 0;
  virtual void on_sample(std::span<const std::uint8_t> sample) = 0;
};

}  // namespace tessel::rdcamera
