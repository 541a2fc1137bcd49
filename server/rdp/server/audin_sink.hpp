// AudinSink: where the audio-input channel hands the client's microphone audio. The channel
// calls on_format when it opens (and on every valid format change) and on_data for the body of
// every Data PDU while a format is set, both on the session thread.
#pragma once

#include <cstdint>
#include <span>

#include "server/rdp/server/server.hpp"

namespace tessel::audin {

class AudinSink {
 public:
  virtual ~AudinSink() = default;
  virtual void on_format(const AudioFormat& format) = 0;
  virtual void on_data(std::span<const std::uint8_t> pcm) = 0;
};

}  // namespace tessel::audin
