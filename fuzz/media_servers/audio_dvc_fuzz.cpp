// Feeds both dynamic sound channels of the lossy audio path a sequence of client PDUs (each
// prefixed by one length byte): nothing the client sends may crash them, every reply must be a
// sound PDU that decodes, and the published format number is always one the client offered.
#include <cstdint>
#include <cstdlib>

#include "common/rdp/core/encodable.hpp"
#include "server/rdp/server/multitransport/audio_dvc.hpp"

namespace {
namespace snd = rdp::rdpsnd;
using tessel::multitransport::AudioLossyDvc;
using tessel::multitransport::kNoAudioFormat;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  auto cell = std::make_shared<std::atomic<std::uint32_t>>(kNoAudioFormat);
  AudioLossyDvc reliable(
      "AUDIO_PLAYBACK_DVC",
      {snd::AudioFormat{snd::WAVE_FORMAT_AAC_MS, 2, 44100, 16000, 4, 16, {}}, snd::AudioFormat{}},
      cell, false);
  AudioLossyDvc lossy("AUDIO_PLAYBACK_LOSSY_DVC", {}, nullptr, true);
  (void)reliable.start(1);
  (void)lossy.start(2);
  base::ByteView in(data, size);
  while (!in.empty()) {
    const size_t n = std::min<size_t>(in[0], in.size() - 1);
    const auto pdu = in.subspan(1, n);
    in = in.subspan(1 + n);
    for (AudioLossyDvc* dvc : {&reliable, &lossy}) {
      auto r = dvc->process(dvc == &reliable ? 1 : 2, pdu);
      if (!r) continue;
      for (const auto& m : *r) {
        auto bytes = rdp::encode_to_vec(*m);
        if (!bytes || !snd::decode_header(*bytes)) std::abort();
      }
    }
    const std::uint32_t v = cell->load();
    if (v != kNoAudioFormat &&
        (!reliable.chosen() || v != *reliable.chosen() || !reliable.chosen_format()))
      std::abort();
  }
  return 0;
}
