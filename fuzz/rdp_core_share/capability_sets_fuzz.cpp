// Decodes a list of capability sets (the first byte is the count); whatever decodes must
// re-encode and decode to the same sets.
#include <cstdint>
#include <cstdlib>

#include "common/rdp/core/capabilities.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 1) return 0;
  base::ByteView input(data + 1, size - 1);
  auto sets = rdp::core::decode_capability_sets(input, data[0]);
  if (!sets) return 0;
  base::ByteWriter w;
  if (!rdp::core::encode_capability_sets(*sets, w)) return 0;  // a set grew past 65,535 bytes
  auto again = rdp::core::decode_capability_sets(w.buffer(), sets->size());
  if (!again || *again != *sets) std::abort();
  return 0;
}
