// Decodes a share-control PDU (Demand/Confirm Active, Deactivate All, every share-data PDU);
// whatever decodes and re-encodes must decode to the same message.
#include <cstdint>
#include <cstdlib>

#include "common/rdp/core/output_updates.hpp"
#include "common/rdp/core/share.hpp"

using namespace rdp::core;

namespace {
// Texts in fixed-size logon fields may be cut on re-encoding, and flow PDUs are not re-encoded
// in their own form, so those are only decoded.
bool comparable(const ShareControlMessage& m) {
  if (std::holds_alternative<UnknownShareControlPdu>(m.pdu)) return false;
  if (const auto* s = share_data_as<SaveSessionInfoPdu>(m))
    return !std::holds_alternative<LogonInfo>(s->info);
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  auto m = decode_share_control(base::ByteView(data, size));
  if (!m) return 0;
  (void)describe(*m);
  // Slow-path graphics go through the same payload decoders as fast-path updates.
  if (const auto* u = share_data_as<UnknownShareDataPdu>(*m)) {
    auto g = slow_path_graphics(u->pdu_type2, u->data);
    if (g && g->has_value()) {
      switch ((*g)->code) {
        case 0x1:
          (void)decode_bitmap_update((*g)->data);
          break;
        case 0x2:
          (void)decode_palette_update((*g)->data);
          break;
        case 0x8:
          (void)decode_pointer_position((*g)->data);
          break;
        case 0x9:
          (void)decode_color_pointer((*g)->data);
          break;
        case 0xA:
          (void)decode_cached_pointer((*g)->data);
          break;
        case 0xB:
          (void)decode_new_pointer((*g)->data);
          break;
        case 0xC:
          (void)decode_large_pointer((*g)->data);
          break;
        default:
          break;
      }
    }
  }
  auto bytes = encode_share_control(*m);
  if (!bytes) return 0;  // canonical forms may outgrow the 16-bit totalLength
  auto again = decode_share_control(*bytes);
  if (!again) std::abort();
  if (comparable(*m) && !(*again == *m)) std::abort();
  return 0;
}
