// Decodes arbitrary bytes as a run of graphics pipeline PDUs; every PDU that decodes
// re-encodes to bytes that decode to the same value.
#include <cstdint>
#include <cstdlib>

#include "common/rdp/egfx/egfx.hpp"

using namespace rdp::egfx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  base::ByteView in(data, size);
  (void)decode_header(in);
  if (auto one = decode_pdu(in)) {
    auto enc = encode_pdu(*one);
    if (!enc) std::abort();
    auto back = decode_pdu(*enc);
    if (!back || *back != *one) std::abort();
  }
  if (auto pdus = decode_pdus(in)) {
    for (const auto& p : *pdus) {
      auto enc = encode_pdu(p);
      if (!enc) std::abort();
      auto back = decode_pdu(*enc);
      if (!back || *back != p) std::abort();
    }
  }
  return 0;
}
