#include "common/rdp/rdpdr/server.hpp"

#include "common/base/log.hpp"
#include "common/rdp/rdpdr/io.hpp"

namespace rdp::rdpdr {
namespace {

constexpr std::string_view kTarget = "tessel_server::rdpdr";
using base::log::kv;
using base::log::Level;

base::Status push(std::vector<SvcMessage>& out, const CorePdu& pdu) {
  out.push_back(SvcMessage{KX_TRY(encode_core_pdu(pdu)), 0});
  return {};
}

}  // namespace

CoreCapability server_capability_request() {
  CoreCapability c = CoreCapability::server_default();
  c.capabilities.push_back(CapabilityMessage{CAP_DRIVE_TYPE, 2, {}});
  return c;
}

std::string query_pattern(std::string_view dir) {
  if (dir.empty() || dir == "\\") return "\\*";
  if (dir.back() == '\\') return std::string(dir) + "*";
  return std::string(dir) + "\\*";
}

base::Result<std::vector<SvcMessage>> ServerSequence::start() const {
  base::log::log(Level::Debug, kTarget, "RDPDR: sending Server Announce Request");
  std::vector<SvcMessage> out;
  KX_TRY(push(out, VersionAndIdPdu{1, 5, client_id_, VersionKind::ServerAnnounceRequest}));
  return out;
}

base::Result<ServerStep> ServerSequence::process(base::ByteView message) {
  base::ByteReader r(message, "rdpdr");
  auto header = KX_TRY(decode_shared_header(r));
  ServerStep step;
  switch (header.packet_id) {
    case PacketId::CoreClientIdConfirm: {
      auto reply = KX_TRY(VersionAndIdPdu::decode(r, header.packet_id, true));
      base::log::log(Level::Debug, kTarget, "RDPDR: Client Announce Reply",
                     kv("client_id", reply.client_id));
      client_id_ = reply.client_id;
      KX_TRY(push(step.replies, server_capability_request()));
      KX_TRY(push(step.replies,
                  VersionAndIdPdu{1, 5, client_id_, VersionKind::ServerClientIdConfirm}));
      break;
    }
    case PacketId::CoreClientName: {
      auto name = KX_TRY(ClientNameRequest::decode(r));
      base::log::log(Level::Debug, kTarget, "RDPDR: Client Name", kv("name", name.computer_name));
      break;
    }
    case PacketId::CoreClientCapability: {
      KX_TRY(CoreCapability::decode(r, header.packet_id));
      base::log::log(Level::Debug, kTarget,
                     "RDPDR: Client Capability Response — signaling user logged on");
      KX_TRY(push(step.replies, UserLoggedOn{}));
      break;
    }
    case PacketId::CoreDeviceListAnnounce: {
      auto list = KX_TRY(ClientDeviceListAnnounce::decode(r));
      std::vector<AnnouncedDevice> devices;
      for (const auto& d : list.devices) {
        base::log::log(Level::Info, kTarget, "RDPDR: client announced device",
                       kv("device_id", d.device_id), kv("device_type", d.device_type),
                       kv("name", d.preferred_dos_name));
        devices.push_back(AnnouncedDevice{d.preferred_dos_name, d.device_type, d.device_id});
        KX_TRY(push(step.replies, ServerDeviceAnnounceResponse{d.device_id, STATUS_SUCCESS}));
      }
      step.event = std::move(devices);
      break;
    }
    case PacketId::CoreDeviceIoCompletion: {
      base::ByteReader body = r;
      auto io = DeviceIoResponse::decode(body);
      if (!io) {
        base::log::log(Level::Warn, kTarget, "RDPDR: undecodable device I/O completion",
                       kv("error", io.error().to_string()));
        break;
      }
      base::log::log(Level::Debug, kTarget, "RDPDR: device I/O completion",
                     kv("completion_id", io->completion_id), kv("io_status", io->io_status));
      auto rest = r.rest();
      step.event =
          Completion{io->completion_id, io->io_status, base::Bytes(rest.begin(), rest.end())};
      break;
    }
    default:
      base::log::log(Level::Warn, kTarget, "RDPDR: ignoring unhandled packet",
                     kv("packet_id", static_cast<std::uint16_t>(header.packet_id)));
      break;
  }
  return step;
}

}  // namespace rdp::rdpdr
