// Decodes arbitrary bytes as DRDYNVC PDUs of either direction; whatever decodes re-encodes.
#include <cstdint>
#include <cstdlib>

#include "common/rdp/drdynvc/pdu.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  base::ByteView in(data, size);
  if (auto c = rdp::drdynvc::decode_client_pdu(in)) {
    (void)rdp::drdynvc::debug_string(*c);
    (void)rdp::drdynvc::encode_client_pdu(*c);
  }
  if (auto s = rdp::drdynvc::decode_server_pdu(in)) {
    auto bytes = rdp::drdynvc::encode_pdu(*s);
    if (bytes && bytes->size() != rdp::drdynvc::pdu_size(*s)) std::abort();
  }
  return 0;
}
