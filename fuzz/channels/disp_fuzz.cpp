// Decodes arbitrary bytes as display-control PDUs; whatever decodes re-encodes to the same size.
#include <cstdint>
#include <cstdlib>

#include "common/rdp/disp/disp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  base::ByteView in(data, size);
  if (auto layout = rdp::disp::decode_monitor_layout(in)) {
    if (rdp::disp::encode_monitor_layout(*layout).size() != 16 + 40 * layout->monitors.size()) std::abort();
  }
  (void)rdp::disp::decode_caps(in);
  return 0;
}
