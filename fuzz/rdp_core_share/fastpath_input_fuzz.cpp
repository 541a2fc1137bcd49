// Decodes a fast-path input PDU; whatever decodes must re-encode and decode to the same events.
#include <cstdint>
#include <cstdlib>

#include "common/rdp/core/fastpath_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::vector<rdp::core::FastPathInputEvent> events;
  if (!rdp::core::decode_fastpath_input_into(base::ByteView(data, size), events)) return 0;
  auto bytes = rdp::core::encode_fastpath_input(events);
  if (!bytes) std::abort();
  auto again = rdp::core::decode_fastpath_input(*bytes);
  if (!again || again->events != events) std::abort();
  return 0;
}
