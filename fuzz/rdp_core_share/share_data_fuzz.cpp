// Decodes a share-control PDU (Demand/Confirm Active, Deactivate All, every share-data PDU);
// whatever decodes and re-encodes must decode to the same message.
#include <cstdint>
#include <cstdlib>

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
  auto bytes = encode_share_control(*m);
  if (!bytes) return 0;  // canonical forms may outgrow the 16-bit totalLength
  auto again = decode_share_control(*bytes);
  if (!again) std::abort();
  if (comparable(*m) && !(*again == *m)) std::abort();
  return 0;
}
