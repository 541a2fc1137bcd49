// Fuzzes the conversion of a server's CF_DIB into a PNG: any header, masks and pixel data must
// give a PNG or a refusal, never a crash or a read past the input. A PNG that comes out is read
// back as a DIB.
#include <cstddef>
#include <cstdint>

#include "client/src/clipboard_image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto png = kx_rdp::clipboard::dib_to_png(base::ByteView(data, size));
  if (png.ok()) (void)kx_rdp::clipboard::png_to_dib(*png);
  return 0;
}
