#include "common/rdp/rdpdr/client.hpp"

#include "common/base/log.hpp"
#include "common/rdp/core/pdu_error.hpp"
#include "common/rdp/rdpdr/fields.hpp"

namespace rdp::rdpdr {
namespace {

constexpr std::string_view kTarget = "tessel_rdpdr::client";
// The protocol version the client speaks (MS-RDPEFS minor 12: the server's client id is used).
constexpr std::uint16_t kClientVersionMinor = 0x000C;

base::Status push(std::vector<SvcMessage>& out, const CorePdu& pdu) {
  out.push_back(SvcMessage{KX_TRY(encode_core_pdu(pdu)), 0});
  return {};
}

base::Status push(std::vector<SvcMessage>& out, const IoCompletion& c) {
  out.push_back(SvcMessage{KX_TRY(encode_io_completion(c)), 0});
  return {};
}

}  // namespace

ClientChannel::ClientChannel(std::unique_ptr<DeviceRedirectionBackend> backend,
                             std::string computer_name, std::vector<DeviceAnnounceHeader> devices)
    : backend_(std::move(backend)),
      computer_name_(std::move(computer_name)),
      devices_(std::move(devices)) {}

std::uint32_t ClientChannel::channel_options() const {
  return core::kChannelOptionInitialized | core::kChannelOptionEncryptRdp;
}

CoreCapability ClientChannel::client_capabilities() const {
  CoreCapability c;
  c.kind = CapabilityKind::ClientResponse;
  CapabilityMessage general;
  general.type = CAP_GENERAL_TYPE;
  general.version = GENERAL_CAPABILITY_VERSION_02;
  general.general.protocol_minor_version = kClientVersionMinor;
  general.general.io_code_1 = 0x0000FFFF;
  general.general.extended_pdu = RDPDR_DEVICE_REMOVE_PDUS | RDPDR_USER_LOGGEDON_PDU;
  c.capabilities.push_back(general);
  bool drive = false;
  for (const auto& d : devices_) drive = drive || d.device_type == RDPDR_DTYP_FILESYSTEM;
  if (drive) c.capabilities.push_back(CapabilityMessage{CAP_DRIVE_TYPE, 2, {}});
  return c;
}

base::Status ClientChannel::announce(std::vector<SvcMessage>& out) {
  if (announced_) return {};
  announced_ = true;
  return push(out, ClientDeviceListAnnounce{devices_});
}

base::Status ClientChannel::on_io_request(base::ByteReader& r, std::vector<SvcMessage>& out) {
  // The 20-byte header first, so a request whose body does not decode can still be answered.
  base::ByteReader peek = r;
  auto header = fields::read<DeviceIoRequest>(peek, "DR_DEVICE_IOREQUEST");
  if (!header) {
    base::log::log(base::log::Level::Warn, kTarget, "undecodable device I/O request dropped");
    return {};
  }
  DeviceIoResponse io{header->device_id, header->completion_id, STATUS_SUCCESS};
  bool known = false;
  for (const auto& d : devices_) known = known || d.device_id == header->device_id;
  if (!known) {
    io.io_status = STATUS_UNSUCCESSFUL;
    return push(out, EmptyResponse{io});
  }
  auto request = decode_io_request(r);
  if (!request) {
    base::log::log(base::log::Level::Warn, kTarget, "device I/O request refused",
                   base::log::kv("error", request.error().to_string()));
    io.io_status = STATUS_INVALID_PARAMETER;
    return push(out, EmptyResponse{io});
  }
  if (auto reply = backend_->handle_drive_io_request(*request)) KX_TRY(push(out, *reply));
  return {};
}

base::Result<std::vector<SvcMessage>> ClientChannel::process(base::ByteView payload) {
  std::vector<SvcMessage> out;
  base::ByteReader r(payload, "rdpdr");
  auto header = decode_shared_header(r);
  if (!header) {
    base::log::log(base::log::Level::Warn, kTarget, "message with an unknown header ignored");
    return out;
  }
  base::Status st;
  switch (header->packet_id) {
    case PacketId::CoreServerAnnounce: {
      auto v = VersionAndIdPdu::decode(r, header->packet_id, false);
      if (!v) break;
      // From minor 12 on the client keeps the server's id; older servers get one of ours.
      client_id_ = v->version_minor >= kClientVersionMinor ? v->client_id
                                                           : (v->client_id ? v->client_id : 1);
      st = push(out, VersionAndIdPdu{1, kClientVersionMinor, client_id_,
                                     VersionKind::ClientAnnounceReply});
      if (st) st = push(out, ClientNameRequest{true, 0, computer_name_});
      break;
    }
    case PacketId::CoreServerCapability: {
      auto caps = CoreCapability::decode(r, header->packet_id);
      if (!caps) break;
      const CapabilityMessage* general = caps->find(CAP_GENERAL_TYPE);
      server_sends_logon_ = general && (general->general.extended_pdu & RDPDR_USER_LOGGEDON_PDU);
      st = push(out, client_capabilities());
      break;
    }
    case PacketId::CoreClientIdConfirm: {
      auto v = VersionAndIdPdu::decode(r, header->packet_id, false);
      if (!v) break;
      client_id_ = v->client_id;
      // A server that sends the user-logged-on message gets the drives after it.
      if (!server_sends_logon_) st = announce(out);
      break;
    }
    case PacketId::CoreUserLoggedOn:
      st = announce(out);
      break;
    case PacketId::CoreDeviceReply: {
      auto reply = ServerDeviceAnnounceResponse::decode(r);
      if (reply)
        backend_->handle_server_device_announce_response(reply->device_id, reply->result_code);
      break;
    }
    case PacketId::CoreDeviceIoRequest:
      st = on_io_request(r, out);
      break;
    default:
      break;  // printer and client-direction messages mean nothing here
  }
  KX_TRY(std::move(st));
  for (auto& c : backend_->poll_deferred_messages()) KX_TRY(push(out, c));
  return out;
}

}  // namespace rdp::rdpdr
