// Fuzzes the conversion of the parent's PNG into a CF_DIB: any PNG stream must give a DIB or a
// refusal within the pixel and memory limits. A DIB that comes out is converted back.
#include <cstddef>
#include <cstdint>

#include "client/src/clipboard_image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto dib = kx_rdp::clipboard::png_to_dib(base::ByteView(data, size));
  if (dib.ok()) (void)kx_rdp::clipboard::dib_to_png(*dib);
  return 0;
}
