// The client's end of the audio-input dynamic channel (MS-RDPEAI, "AUDIO_INPUT"): it offers
// 16-bit stereo PCM at 44,100 Hz, accepts the server's open for that format only (E_FAIL
// otherwise) and cuts the parent's "mic" bytes into packets of the size the server asked for.
// Pending bytes stay frame-aligned: a payload that is not a multiple of 4 bytes keeps its
// remainder for the next one, and at most 88,200 bytes (half a second) wait, the oldest whole
// frames being dropped beyond that. Samples are never logged.
#pragma once

#include <cstdint>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"

namespace kx_rdp::mic {

inline constexpr std::size_t kFrameBytes = 4;
inline constexpr std::size_t kMaxPendingBytes = 88200;
inline constexpr std::uint32_t kOk = 0;
inline constexpr std::uint32_t kEFail = 0x80004005;
inline constexpr std::uint32_t kMaxFramesPerPacket = 48000;

class Capture {
 public:
  // The server's message on the channel; the client's answers, in order.
  base::Result<std::vector<base::Bytes>> process(base::ByteView message);
  // The parent's bytes; the data messages to send (none while the microphone is closed).
  std::vector<base::Bytes> feed(base::ByteView bytes);
  // The channel closed: an open microphone is reported closed.
  void close();

  bool open() const { return packet_size_ != 0; }
  std::size_t packet_size() const { return packet_size_; }
  std::size_t pending() const { return pending_.size(); }

 private:
  base::Bytes pending_;
  std::size_t packet_size_ = 0;  // 0 while closed
  bool offered_pcm_ = false;    // our format is entry 0 of the list we sent
};

}  // namespace kx_rdp::mic
