// Decodes arbitrary bytes as RDPEMT tunnel PDUs and frames them as a byte stream would.
#include <cstdint>
#include <cstdlib>

#include "common/rdp/rdpemt/rdpemt.hpp"

using namespace rdp::rdpemt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  base::ByteView in(data, size);
  if (auto req = TunnelCreateRequest::decode(in)) {
    if (req->total_length < 28) std::abort();
  }
  (void)TunnelCreateResponse::decode(in);
  if (auto p = tunnel_data_payload(in)) {
    if (p->data() < in.data() || p->data() + p->size() > in.data() + in.size()) std::abort();
    auto again = encode_tunnel_data(*p);
    if (!again) std::abort();
    auto back = tunnel_data_payload(*again);
    if (!back || back->size() != p->size()) std::abort();
  }
  // Frame the input as a stream of PDUs.
  while (!in.empty()) {
    auto len = complete_pdu_length(in);
    if (!len || !*len) break;
    if (**len > in.size() || **len < 4) std::abort();
    in = in.subspan(**len);
  }
  return 0;
}
