// The client's graphics pipeline on outside messages: each input is a run of messages (a
// 2-byte length, then the bytes; with the top bit of the length set the bytes are graphics
// PDUs wrapped here into RDP_SEGMENTED_DATA so the PDU handling is reached directly). Between
// messages the browser acknowledges or the release is forced; the hold queue never holds more
// replies than were produced.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "client/src/gfx.hpp"
#include "common/rdp/egfx/segmented.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  auto link = std::make_shared<kx_rdp::gfx::H264Link>(64, 64);
  kx_rdp::gfx::GatedGfx gfx(link, (size & 1) != 0);
  if (!gfx.start(1)) std::abort();
  base::ByteView in(data, size);
  size_t produced = 0, released = 0;
  while (in.size() >= 2) {
    size_t len = (size_t{in[0]} << 8 | in[1]) & 0x7FFF;
    bool wrap = (in[0] & 0x80) != 0;
    in = in.subspan(2);
    len = std::min(len, in.size());
    base::ByteView msg = in.first(len);
    in = in.subspan(len);
    auto r = wrap ? gfx.process(1, rdp::egfx::wrap_segmented(msg)) : gfx.process(1, msg);
    if (r) released += r->size();
    produced = gfx.client().frames_decoded();
    auto ack = (len & 1) ? gfx.force_release() : gfx.browser_ack();
    if (ack) released += ack->messages.size();
    (void)link->drain();
    if (gfx.held() + released > produced + 1) std::abort();
  }
  return 0;
}
