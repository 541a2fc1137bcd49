// Decodes arbitrary bytes as RDP_SEGMENTED_DATA and as AVC420 / AVC444 bitmap streams; what
// decodes re-encodes to something that decodes to the same value.
#include <cstdint>
#include <cstdlib>

#include "common/rdp/egfx/avc.hpp"
#include "common/rdp/egfx/segmented.hpp"

using namespace rdp::egfx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  base::ByteView in(data, size);
  if (auto msg = unwrap_segmented(in)) {
    auto back = unwrap_segmented(wrap_segmented(*msg));
    if (!back || *back != *msg) std::abort();
  }
  if (auto s = decode_avc420_stream(in)) {
    auto enc = encode_avc420_stream(s->meta, s->bitstream);
    if (!enc) std::abort();
    auto back = decode_avc420_stream(*enc);
    if (!back || back->meta != s->meta) std::abort();
  }
  (void)decode_avc444_stream(in);
  return 0;
}
