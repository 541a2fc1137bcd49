// AacConverter: the system's PCM-to-AAC converter as the AAC encoder uses it. 16-bit stereo
// interleaved PCM at 44.1 kHz goes in through an input callback; raw AAC-LC access units of 1024
// frames come out, one per fill call, with no ADTS header and no AudioSpecificConfig.
// `linux`: FFmpeg's native AAC encoder through libavcodec.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace quorix::platform {

// Status codes in the converter's own convention (0 is success).
inline constexpr std::int32_t kAacStatusOk = 0;
// The encoder's input callback returns this when it has no more PCM for the current call.
inline constexpr std::int32_t kAacStatusNoData = 0x4E6F4474;  // 'NoDt'
inline constexpr std::int32_t kAacStatusBadProperty = 0x21707270;  // '!prp': a refused setting
inline constexpr std::int32_t kAacStatusUnavailable = 0x21656E63;  // '!enc': no encoder
inline constexpr std::int32_t kAacStatusBufferTooSmall = 0x21627566;  // '!buf'
inline constexpr std::int32_t kAacStatusEncodeFailed = 0x21616163;  // '!aac'

// Supplies up to `frames` PCM frames: sets `frames` to the number given and `data` to them
// (frames × 4 bytes); returns 0, or a non-zero status (with frames 0) when it has none.
using AacInputProc = std::int32_t (*)(std::uint32_t& frames, const std::uint8_t*& data, void* user);

class AacConverter {
 public:
  virtual ~AacConverter() = default;
  // Sets the encoder's bit rate (bits per second); a non-zero status when refused, in which
  // case the previous bit rate stays.
  virtual std::int32_t set_bitrate(std::uint32_t bits_per_second) = 0;
  // Produces at most one access unit into `out`. Pulls PCM through `input` until a packet is
  // complete or the callback reports no data; then returns that status with `packets` 0.
  // PCM taken but not yet encoded stays inside the converter for the next call.
  virtual std::int32_t fill(AacInputProc input, void* user, std::span<std::uint8_t> out, std::uint32_t& packets,
                            std::uint32_t& packet_bytes) = 0;
};

struct AacConverterResult {
  std::unique_ptr<AacConverter> converter;  // null on failure
  std::int32_t status = kAacStatusOk;
};

// A converter for 44.1 kHz stereo 16-bit PCM to AAC-LC.
AacConverterResult create_aac_converter();

}  // namespace quorix::platform
