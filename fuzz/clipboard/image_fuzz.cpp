// Fuzzes the decoding of a pasteboard image (PNG or TIFF, as another program put it on the
// clipboard) into the CF_DIB the client is sent.
#include <cstddef>
#include <cstdint>

#include "server/src/clipboard/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)quorix::clipboard::image_to_dib(base::ByteView(data, size));
  return 0;
}
