// AacEncoder: the capture loop's 44.1 kHz stereo 16-bit PCM into raw AAC-LC packets of 1024
// frames each (no ADTS, no AudioSpecificConfig), for the sound channel's AAC format. One encoder
// lives for a whole capture loop; PCM that does not complete a packet waits in the converter.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "server/platform/aac_converter.hpp"

namespace quorix::aac {

inline constexpr size_t kOutputBufferBytes = 4096;

class AacEncoder {
 public:
  // A new encoder at `bitrate` bits per second (a refused bit rate is logged and the
  // converter's default kept).
  static base::Result<AacEncoder> create(std::uint32_t bitrate);
  // With a given converter (tests use this to inject one).
  static base::Result<AacEncoder> create(platform::AacConverterResult converter, std::uint32_t bitrate);

  // Encodes interleaved little-endian s16 PCM; returns the packets completed by this call.
  // A trailing partial frame is ignored.
  base::Result<std::vector<base::Bytes>> encode(std::span<const std::uint8_t> pcm);

  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint32_t channels() const { return channels_; }
  // Duration of one packet in milliseconds (1024 frames).
  double packet_ms() const { return 1024.0 / static_cast<double>(sample_rate_) * 1000.0; }

 private:
  explicit AacEncoder(std::unique_ptr<platform::AacConverter> c) : converter_(std::move(c)) {}

  std::unique_ptr<platform::AacConverter> converter_;
  std::uint32_t sample_rate_ = 44100;
  std::uint32_t channels_ = 2;
  std::vector<std::uint8_t> out_;  // the 4096-byte output buffer, reused
};

}  // namespace quorix::aac
