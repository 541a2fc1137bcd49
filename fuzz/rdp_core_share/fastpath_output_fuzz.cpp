// Decodes fast-path output PDUs (each prefixed by a 2-byte length), reassembles fragments and
// decodes every complete update's payload by its code, as a client does.
#include <cstdint>
#include <cstdlib>

#include "common/rdp/core/fastpath_output.hpp"
#include "common/rdp/core/output_updates.hpp"

using namespace rdp::core;

namespace {
void decode_payload(std::uint8_t code, base::ByteView d) {
  switch (static_cast<FastPathUpdateCode>(code)) {
    case FastPathUpdateCode::Bitmap:
      (void)decode_bitmap_update(d);
      break;
    case FastPathUpdateCode::Palette:
      (void)decode_palette_update(d);
      break;
    case FastPathUpdateCode::SurfaceCommands:
      (void)decode_surface_commands(d);
      break;
    case FastPathUpdateCode::PointerPosition:
      (void)decode_pointer_position(d);
      break;
    case FastPathUpdateCode::ColorPointer:
      (void)decode_color_pointer(d);
      break;
    case FastPathUpdateCode::CachedPointer:
      (void)decode_cached_pointer(d);
      break;
    case FastPathUpdateCode::NewPointer:
      (void)decode_new_pointer(d);
      break;
    case FastPathUpdateCode::LargePointer:
      (void)decode_large_pointer(d);
      break;
    default:
      break;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  FastPathReassembler reasm(64 * 1024);
  std::vector<FastPathUpdate> updates;
  base::ByteView rest(data, size);
  while (rest.size() >= 2) {
    size_t n = std::min<size_t>(rest[0] | (rest[1] << 8), rest.size() - 2);
    auto pdu = rest.subspan(2, n);
    rest = rest.subspan(2 + n);
    if (!decode_fastpath_output_into(pdu, updates)) continue;
    for (const auto& u : updates) {
      auto done = reasm.push(u);
      if (done && done->has_value()) decode_payload((*done)->code, (*done)->data);
    }
  }
  return 0;
}
