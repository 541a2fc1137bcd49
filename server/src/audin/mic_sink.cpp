#include "server/src/audin/mic_sink.hpp"

#include "common/base/env.hpp"
#include "common/base/log.hpp"
#include "server/src/audin/shm_sink.hpp"
#include "server/src/audin/wav_dump.hpp"

namespace quorix::audin {

std::unique_ptr<tessel::audin::AudinSink> make_mic_sink() {
  const auto v = base::env::get("QUORIX_MIC_DUMP");
  if (v && (*v == "1" || *v == "true")) {
    KX_INFO("quorix::audin", "mic: QUORIX_MIC_DUMP set — dumping received PCM to WAV, NOT feeding the virtual mic");
    return std::make_unique<wav_dump::WavDumpSink>();
  }
  return std::make_unique<shm_sink::ShmRingSink>(shm_sink::kRingName);
}

}  // namespace quorix::audin
