// Decodes arbitrary bytes as audio-input PDUs; the formats and open PDUs that decode
// re-encode to something that decodes to the same value.
#include <cstdint>
#include <cstdlib>

#include "common/rdp/audin/audin.hpp"

using namespace rdp::audin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  base::ByteView in(data, size);
  if (!message_id(in)) return 0;
  if (auto formats = decode_formats(in)) {
    auto enc = encode_formats(*formats);
    if (!enc) std::abort();
    auto back = decode_formats(*enc);
    if (!back || *back != *formats) std::abort();
  }
  if (auto open = decode_open(in)) {
    auto enc = encode_open(*open);
    if (!enc) std::abort();
    auto back = decode_open(*enc);
    if (!back || *back != *open) std::abort();
  }
  (void)decode_version(in);
  (void)decode_open_reply(in);
  (void)decode_incoming_data(in);
  (void)decode_data(in);
  (void)decode_format_change(in);
  return 0;
}
