// RDP8 bulk decompression of outside graphics pipeline messages: the input is cut in two
// messages (at the position its first byte names) decoded one after the other with one
// history; every output stays under the message cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/codecs/rdp_decode/zgfx_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  base::ByteView in(data + 1, size - 1);
  size_t cut = std::min<size_t>(data[0] * 4, in.size());
  codecs::rdp_decode::ZgfxDecoder z;
  for (base::ByteView msg : {in.first(cut), in.subspan(cut)}) {
    auto out = z.decompress(msg);
    if (out && out->size() > 8'388'608) std::abort();
  }
  return 0;
}
