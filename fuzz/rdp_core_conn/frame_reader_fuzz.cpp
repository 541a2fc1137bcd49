// Feeds the input to the framed reader in pieces whose sizes come from the input, and decodes
// each whole frame as the connection PDUs that can arrive in it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "common/rdp/core/framing.hpp"
#include "common/rdp/core/mcs.hpp"
#include "common/rdp/core/x224.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t step = 1 + data[0] % 17;
  rdp::core::FrameReader reader;
  std::size_t total = 0;
  for (std::size_t pos = 1; pos < size; pos += step) {
    std::size_t n = std::min(step, size - pos);
    reader.feed(base::ByteView(data + pos, n));
    for (;;) {
      auto f = reader.next();
      if (!f.ok() || !f->has_value()) break;
      auto bytes = (*f)->bytes;
      total += bytes.size();
      if ((*f)->kind == rdp::core::FrameKind::Tpkt) {
        (void)rdp::core::ConnectionRequest::decode(bytes);
        (void)rdp::core::ConnectionConfirm::decode(bytes);
        (void)rdp::core::decode_mcs_frame(bytes);
      }
    }
  }
  if (total > size) std::abort();  // frames never invent bytes
  return 0;
}
