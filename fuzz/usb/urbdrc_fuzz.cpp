// Decodes arbitrary bytes as every kind of URBDRC PDU and TS_URB; whatever decodes must encode
// again and decode to the same value.
#include <cstdint>
#include <cstdlib>

#include "common/rdp/rdpeusb/pdu.hpp"

using namespace rdp::rdpeusb;

namespace {
template <class Decode>
void round_trip(base::ByteView in, Decode decode) {
  auto p = decode(in);
  if (!p) return;
  auto enc = encode(*p);
  if (!enc) return;  // the encoder may refuse what it would never send
  auto back = decode(*enc);
  if (!back || !(*back == *p)) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  base::ByteView in(data, size);
  round_trip(in, decode_client_control);
  round_trip(in, decode_client_device);
  round_trip(in, decode_server);
  (void)decode_header(in);
  if (auto u = decode_ts_urb(in)) {
    auto enc = encode_ts_urb(*u);
    if (enc) {
      auto back = decode_ts_urb(*enc);
      if (!back || !(*back == *u)) std::abort();
    }
  }
  if (auto r = decode_select_configuration_result(in)) {
    auto back = decode_select_configuration_result(encode_select_configuration_result(*r));
    if (!back || back->interfaces != r->interfaces) std::abort();
  }
  (void)decode_urb_result_header(in);
  return 0;
}
