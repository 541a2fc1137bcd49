// The choice of microphone sink for a new audio-input connection: the WAV dump while
// QUORIX_MIC_DUMP is exactly "1" or "true", else the shared-memory ring of the virtual
// microphone.
#pragma once

#include <memory>

#include "server/rdp/server/audin_sink.hpp"

namespace quorix::audin {

std::unique_ptr<tessel::audin::AudinSink> make_mic_sink();

}  // namespace quorix::audin
