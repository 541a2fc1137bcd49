// Decodes arbitrary text as base64; whatever decodes must encode back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/base/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = base::base64_decode(text);
  if (decoded && base::base64_encode(*decoded) != text) std::abort();
  return 0;
}
