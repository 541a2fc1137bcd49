// Decodes arbitrary bytes as sound PDUs (and the rest of them as a Wave PDU after a WaveInfo);
// what decodes re-encodes to something that decodes to the same value.
#include <cstdint>
#include <cstdlib>

#include "common/rdp/rdpsnd/rdpsnd.hpp"

using namespace rdp::rdpsnd;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  base::ByteView in(data, size);
  base::ByteReader r(in, "AUDIO_FORMAT");
  (void)read_audio_format(r);
  auto pdu = decode_header(in);
  if (!pdu) return 0;
  if (auto formats = decode_audio_formats(*pdu)) {
    auto enc = encode_audio_formats(*formats);
    if (!enc) std::abort();
    auto back = decode_audio_formats(*decode_header(*enc));
    if (!back || *back != *formats) std::abort();
  }
  if (auto info = decode_wave_info(*pdu)) {
    if (info->audio_size < 4) std::abort();
    if (auto audio = decode_wave(*info, in.subspan(kWaveInfoSize))) {
      if (audio->size() != info->audio_size) std::abort();
    }
  }
  if (auto w2 = decode_wave2(*pdu)) {
    auto enc = encode_wave2(*w2);
    if (!enc) std::abort();
    auto back = decode_wave2(*decode_header(*enc));
    if (!back || *back != *w2) std::abort();
  }
  (void)decode_training(*pdu);
  (void)decode_quality_mode(*pdu);
  (void)decode_wave_confirm(*pdu);
  (void)decode_volume(*pdu);
  (void)decode_pitch(*pdu);
  return 0;
}
