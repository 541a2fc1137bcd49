// Decodes arbitrary bytes as clipboard PDUs and as a file list; what decodes re-encodes to
// something that decodes to the same value.
#include <cstdint>
#include <cstdlib>

#include "common/rdp/cliprdr/cliprdr.hpp"

using namespace rdp::cliprdr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  base::ByteView in(data, size);
  if (auto files = decode_file_list(in)) {
    if (auto again = encode_file_list(*files)) {
      auto back = decode_file_list(*again);
      if (!back || *back != *files) std::abort();
    }
  }
  auto pdu = decode_header(in);
  if (!pdu) return 0;
  if (auto caps = decode_capabilities(*pdu)) {
    base::Bytes enc = encode_capabilities(*caps);
    auto back = decode_capabilities(*decode_header(enc));
    if (!back || *back != *caps) std::abort();
  }
  if (auto list = decode_format_list(*pdu, true)) {
    base::Bytes enc = encode_format_list(*list, {true, false});
    auto back = decode_format_list(*decode_header(enc), true);
    if (!back || *back != *list) std::abort();
  }
  (void)decode_format_list(*pdu, false);
  if (auto req = decode_file_contents_request(*pdu)) {
    base::Bytes enc = encode_file_contents_request(*req);
    auto back = decode_file_contents_request(*decode_header(enc));
    if (!back || *back != *req) std::abort();
  }
  if (auto req = read_file_contents_request(*pdu)) {
    base::Bytes enc = encode_file_contents_request(*req);
    auto back = read_file_contents_request(*decode_header(enc));
    if (!back || *back != *req) std::abort();
  }
  if (auto resp = decode_file_contents_response(*pdu)) (void)decode_file_size(resp->data);
  (void)decode_format_data_request(*pdu);
  (void)decode_format_data_response(*pdu);
  (void)decode_temp_directory(*pdu);
  (void)decode_clipdata_id(*pdu);
  return 0;
}
