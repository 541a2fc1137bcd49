// The client's picture path on outside input: fast-path output PDUs (bitmap updates, surface
// bits with RemoteFX, planar and interleaved data, pointer updates) decoded into a small
// desktop image, then the dirty areas and pointer shapes encoded as PNG. Half the inputs go to
// a picture that draws the pointer into the image and moves it.
#include <cstddef>
#include <cstdint>

#include "client/src/graphics.hpp"
#include "client/src/png.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  static kx_rdp::graphics::Graphics* plain = new kx_rdp::graphics::Graphics(256, 192, 3);
  static kx_rdp::graphics::Graphics* drawn = new kx_rdp::graphics::Graphics(256, 192, 3, true);
  if (size < 1) return 0;
  std::vector<kx_rdp::graphics::Output> out;
  base::ByteView in(data + 1, size - 1);
  kx_rdp::graphics::Graphics* g = (data[0] & 0x40) ? drawn : plain;
  if (g == drawn && size >= 3) g->move_pointer(data[1], data[2], out);
  // The first byte picks a whole PDU or one update payload of that code.
  if (data[0] & 0x80)
    (void)g->fastpath(in, out);
  else
    (void)g->update(data[0] & 0x0F, in, out);
  for (const auto& o : out) {
    if (const auto* c = std::get_if<kx_rdp::graphics::Changed>(&o)) {
      const auto& r = c->rect;
      if (r.right - r.left < 32 && r.bottom - r.top < 32)
        (void)kx_rdp::png::rect_image_base64(g->image(), r.left, r.top, r.right - r.left + 1,
                                             r.bottom - r.top + 1, false);
    } else if (const auto* s = std::get_if<kx_rdp::graphics::PointerShape>(&o)) {
      (void)kx_rdp::png::pointer_png_base64(s->width, s->height, s->pixels);
    }
  }
  return 0;
}
