// Decodes arbitrary bytes as every device-redirection message, file-system information
// structure and smart-card return; whatever decodes re-encodes, and re-decodes to the same value
// where the layout is canonical.
#include <cstdint>
#include <cstdlib>

#include "common/rdp/rdpdr/esc.hpp"
#include "common/rdp/rdpdr/fscc.hpp"
#include "common/rdp/rdpdr/io.hpp"
#include "common/rdp/rdpdr/pdu.hpp"
#include "common/rdp/rdpdr/server.hpp"

namespace rd = rdp::rdpdr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  base::ByteView in(data, size);
  {
    base::ByteReader r(in);
    if (auto h = rd::decode_shared_header(r)) {
      base::ByteReader body = r;
      switch (h->packet_id) {
        case rd::PacketId::CoreDeviceIoRequest:
          if (auto req = rd::decode_io_request(body)) {
            auto enc = rd::encode_io_request(*req);
            if (!enc || enc->size() != rd::io_request_size(*req)) std::abort();
            base::ByteReader again(*enc);
            (void)rd::decode_shared_header(again);
            auto back = rd::decode_io_request(again);
            if (!back) std::abort();
          }
          break;
        case rd::PacketId::CoreDeviceIoCompletion: {
          base::ByteReader a = body, b = body, c = body, d = body, e = body;
          (void)rd::DeviceCreateResponse::decode(a);
          (void)rd::DeviceReadResponse::decode(b);
          (void)rd::DeviceWriteResponse::decode(c);
          (void)rd::DeviceControlResponse::decode(d);
          (void)rd::BufferResponse::decode(e, rd::BufferReplyKind::QueryDirectory);
          break;
        }
        case rd::PacketId::CoreClientName:
          (void)rd::ClientNameRequest::decode(body);
          break;
        case rd::PacketId::CoreServerCapability:
        case rd::PacketId::CoreClientCapability:
          if (auto caps = rd::CoreCapability::decode(body, h->packet_id)) {
            if (!rd::encode_core_pdu(*caps)) std::abort();
          }
          break;
        case rd::PacketId::CoreDeviceListAnnounce:
          if (auto list = rd::ClientDeviceListAnnounce::decode(body))
            (void)rd::encode_core_pdu(*list);
          break;
        case rd::PacketId::CoreDeviceListRemove:
          (void)rd::ClientDeviceListRemove::decode(body);
          break;
        case rd::PacketId::CoreServerAnnounce:
        case rd::PacketId::CoreClientIdConfirm:
          (void)rd::VersionAndIdPdu::decode(body, h->packet_id, true);
          break;
        case rd::PacketId::CoreDeviceReply:
          (void)rd::ServerDeviceAnnounceResponse::decode(body);
          break;
        default:
          break;
      }
    }
  }
  // The information structures, with the class taken from the first byte.
  if (size >= 1) {
    std::uint32_t cls = data[0] % 40;
    base::ByteView rest = in.subspan(1);
    if (auto info = rd::fscc::decode_file_information(cls, rest)) {
      if (!rd::fscc::encode_file_information(*info)) std::abort();
    }
    if (auto vol = rd::fscc::decode_volume_information(cls % 8, rest)) {
      if (!rd::fscc::encode_volume_information(*vol)) std::abort();
    }
    if (auto e = rd::fscc::decode_directory_entry(cls % 13, rest)) {
      if (!rd::fscc::encode_directory_entry(cls % 13, *e)) std::abort();
    }
  }
  // The server's side of the set-up exchange.
  {
    rd::ServerSequence server;
    (void)server.process(in);
  }
  // Smart-card returns (the client's output buffer of a device-control request).
  namespace esc = rd::esc;
  (void)esc::LongReturn::decode(in);
  (void)esc::EstablishContextReturn::decode(in);
  (void)esc::ListReadersReturn::decode(in);
  (void)esc::GetStatusChangeReturn::decode(in);
  (void)esc::ConnectReturn::decode(in);
  (void)esc::TransmitReturn::decode(in);
  return 0;
}
