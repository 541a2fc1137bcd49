// Fuzzes the server's conversion of a client's CF_DIB / CF_DIBV5 into a PNG: any header and
// pixel data must give a PNG or a refusal, never a crash, a read past the input or an
// allocation the input does not justify. A PNG that comes out is converted back to a DIB.
#include <cstddef>
#include <cstdint>

#include "server/src/clipboard/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto png = quorix::clipboard::dib_to_png(base::ByteView(data, size));
  if (png.ok()) (void)quorix::clipboard::image_to_dib(*png);
  return 0;
}
