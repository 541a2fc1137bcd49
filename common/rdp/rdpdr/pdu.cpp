#include "common/rdp/rdpdr/pdu.hpp"

#include <limits>

#include "common/base/utf16.hpp"
#include "common/rdp/core/pdu_error.hpp"
#include "common/rdp/rdpdr/fields.hpp"

namespace rdp::rdpdr {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

constexpr size_t kCapabilityHeaderSize = 8;
constexpr size_t kGeneralBodyV1 = 32;
constexpr size_t kDeviceAnnounceFixed = 20;
constexpr size_t kDosNameSize = 8;

struct CapabilityHeader {
  std::uint16_t type = 0;
  std::uint16_t length = 0;
  std::uint32_t version = 0;
  template <class Io, class Self>
  static void fields(Io& io, Self& s) {
    io.u16("CapabilityType", s.type);
    io.u16("CapabilityLength", s.length);
    io.u32("Version", s.version);
  }
};

void write_header(base::ByteWriter& w, PacketId id) {
  fields::write(SharedHeader{RDPDR_CTYP_CORE, static_cast<std::uint16_t>(id)}, w);
}

PacketId version_packet_id(VersionKind k) {
  return k == VersionKind::ServerAnnounceRequest ? PacketId::CoreServerAnnounce
                                                 : PacketId::CoreClientIdConfirm;
}

bool dos_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '-' || c == '.' || c == '_';
}

base::Status encode_capabilities(const CoreCapability& c, base::ByteWriter& w) {
  if (c.capabilities.size() > 0xFFFF)
    return invalid_field("DR_CORE_CAPABILITY", "numCapabilities", "too many capability sets");
  write_header(w, c.kind == CapabilityKind::ServerRequest ? PacketId::CoreServerCapability
                                                          : PacketId::CoreClientCapability);
  w.u16le(static_cast<std::uint16_t>(c.capabilities.size()));
  w.u16le(0);
  for (const auto& m : c.capabilities) {
    fields::write(CapabilityHeader{m.type, static_cast<std::uint16_t>(m.encoded_size()), m.version},
                  w);
    if (m.type != CAP_GENERAL_TYPE) continue;
    fields::write(m.general, w);
    if (m.version >= GENERAL_CAPABILITY_VERSION_02) w.u32le(m.general.special_type_device_cap);
  }
  return {};
}

}  // namespace

base::Result<PacketId> packet_id_from_u16(std::uint16_t v) {
  switch (static_cast<PacketId>(v)) {
    case PacketId::CoreServerAnnounce:
    case PacketId::CoreClientIdConfirm:
    case PacketId::CoreClientName:
    case PacketId::CoreDeviceListAnnounce:
    case PacketId::CoreDeviceReply:
    case PacketId::CoreDeviceIoRequest:
    case PacketId::CoreDeviceIoCompletion:
    case PacketId::CoreServerCapability:
    case PacketId::CoreClientCapability:
    case PacketId::CoreDeviceListRemove:
    case PacketId::PrnCacheData:
    case PacketId::CoreUserLoggedOn:
    case PacketId::PrnUsingXps:
      return static_cast<PacketId>(v);
  }
  return invalid_field("SharedHeader", "PacketId", "invalid value");
}

base::Result<DecodedHeader> decode_shared_header(base::ByteReader& r) {
  auto h = KX_TRY(fields::read<SharedHeader>(r, "SharedHeader"));
  if (h.component != RDPDR_CTYP_CORE && h.component != RDPDR_CTYP_PRN)
    return invalid_field("SharedHeader", "Component", "invalid value");
  PacketId id = KX_TRY(packet_id_from_u16(h.packet_id));
  return DecodedHeader{h.component, id};
}

std::string nt_status_text(NtStatus s) {
  switch (s) {
    case STATUS_SUCCESS:
      return "STATUS_SUCCESS";
    case STATUS_NO_MORE_FILES:
      return "STATUS_NO_MORE_FILES";
    case STATUS_UNSUCCESSFUL:
      return "STATUS_UNSUCCESSFUL";
    case STATUS_NOT_IMPLEMENTED:
      return "STATUS_NOT_IMPLEMENTED";
    case STATUS_INVALID_PARAMETER:
      return "STATUS_INVALID_PARAMETER";
    case STATUS_NO_SUCH_FILE:
      return "STATUS_NO_SUCH_FILE";
    case STATUS_ACCESS_DENIED:
      return "STATUS_ACCESS_DENIED";
    case STATUS_OBJECT_NAME_INVALID:
      return "STATUS_OBJECT_NAME_INVALID";
    case STATUS_OBJECT_NAME_NOT_FOUND:
      return "STATUS_OBJECT_NAME_NOT_FOUND";
    case STATUS_OBJECT_NAME_COLLISION:
      return "STATUS_OBJECT_NAME_COLLISION";
    case STATUS_OBJECT_PATH_NOT_FOUND:
      return "STATUS_OBJECT_PATH_NOT_FOUND";
    case STATUS_DISK_FULL:
      return "STATUS_DISK_FULL";
    case STATUS_FILE_IS_A_DIRECTORY:
      return "STATUS_FILE_IS_A_DIRECTORY";
    case STATUS_NOT_SUPPORTED:
      return "STATUS_NOT_SUPPORTED";
    case STATUS_DIRECTORY_NOT_EMPTY:
      return "STATUS_DIRECTORY_NOT_EMPTY";
    case STATUS_NOT_A_DIRECTORY:
      return "STATUS_NOT_A_DIRECTORY";
    default:
      return fmt::format("NtStatus(0x{:08X})", s);
  }
}

base::Result<VersionAndIdPdu> VersionAndIdPdu::decode(base::ByteReader& r, PacketId id,
                                                      bool from_client) {
  std::string_view what = id == PacketId::CoreServerAnnounce ? "DR_CORE_SERVER_ANNOUNCE_REQ"
                          : from_client                      ? "DR_CORE_CLIENT_ANNOUNCE_RSP"
                                                             : "DR_CORE_SERVER_CLIENTID_CONFIRM";
  if (id != PacketId::CoreServerAnnounce && id != PacketId::CoreClientIdConfirm)
    return invalid_field(what, "PacketId", "invalid value");
  auto v = KX_TRY(fields::read<VersionAndIdPdu>(r, what));
  v.kind = id == PacketId::CoreServerAnnounce ? VersionKind::ServerAnnounceRequest
           : from_client                      ? VersionKind::ClientAnnounceReply
                                              : VersionKind::ServerClientIdConfirm;
  return v;
}

base::Result<ClientNameRequest> ClientNameRequest::decode(base::ByteReader& r) {
  constexpr std::string_view what = "DR_CORE_CLIENT_NAME_REQ";
  if (r.remaining() < 12) return not_enough_bytes(what, r.remaining(), 12);
  ClientNameRequest c;
  std::uint32_t flag = r.u32le("UnicodeFlag");
  c.code_page = r.u32le("CodePage");
  std::uint32_t len = r.u32le("ComputerNameLen");
  if (r.remaining() < len) return not_enough_bytes(what, r.remaining(), len);
  auto raw = r.bytes(len, "ComputerName");
  c.unicode = (flag & 1) != 0;
  if (c.unicode) {
    c.computer_name = base::utf16le_to_utf8_lossy(raw, true);
  } else {
    std::string_view s(reinterpret_cast<const char*>(raw.data()), raw.size());
    c.computer_name = std::string(s.substr(0, s.find('\0')));
  }
  return c;
}

size_t CapabilityMessage::encoded_size() const {
  if (type != CAP_GENERAL_TYPE) return kCapabilityHeaderSize;
  return kCapabilityHeaderSize + kGeneralBodyV1 +
         (version >= GENERAL_CAPABILITY_VERSION_02 ? 4 : 0);
}

bool CapabilityMessage::operator==(const CapabilityMessage& o) const {
  if (type != o.type || version != o.version) return false;
  if (type != CAP_GENERAL_TYPE) return true;
  base::ByteWriter a, b;
  fields::write(general, a);
  fields::write(o.general, b);
  return a.buffer() == b.buffer() &&
         (version < GENERAL_CAPABILITY_VERSION_02 ||
          general.special_type_device_cap == o.general.special_type_device_cap);
}

base::Result<CoreCapability> CoreCapability::decode(base::ByteReader& r, PacketId id) {
  CoreCapability c;
  c.kind = id == PacketId::CoreServerCapability ? CapabilityKind::ServerRequest
                                                : CapabilityKind::ClientResponse;
  std::string_view what =
      c.kind == CapabilityKind::ServerRequest ? "DR_CORE_CAPABILITY_REQ" : "DR_CORE_CAPABILITY_RSP";
  if (r.remaining() < 4) return not_enough_bytes(what, r.remaining(), 4);
  std::uint16_t n = r.u16le("numCapabilities");
  r.skip(2, "Padding");
  for (std::uint16_t i = 0; i < n; ++i) {
    auto h = KX_TRY(fields::read<CapabilityHeader>(r, "CAPABILITY_HEADER"));
    if (h.type < CAP_GENERAL_TYPE || h.type > CAP_SMARTCARD_TYPE)
      return invalid_field(what, "CapabilityType", "invalid value");
    CapabilityMessage m;
    m.type = h.type;
    m.version = h.version;
    if (h.type == CAP_GENERAL_TYPE) {
      m.general = KX_TRY(fields::read<GeneralCapabilitySet>(r, "GENERAL_CAPS_SET"));
      if (h.version >= GENERAL_CAPABILITY_VERSION_02) {
        if (r.remaining() < 4) return not_enough_bytes("GENERAL_CAPS_SET", r.remaining(), 4);
        m.general.special_type_device_cap = r.u32le("SpecialTypeDeviceCap");
      }
    }
    c.capabilities.push_back(m);
  }
  return c;
}

CoreCapability CoreCapability::server_default() {
  CoreCapability c;
  c.kind = CapabilityKind::ServerRequest;
  c.capabilities.push_back(CapabilityMessage{});
  return c;
}

const CapabilityMessage* CoreCapability::find(std::uint16_t type) const {
  for (const auto& m : capabilities)
    if (m.type == type) return &m;
  return nullptr;
}

base::Result<DeviceAnnounceHeader> DeviceAnnounceHeader::decode(base::ByteReader& r) {
  constexpr std::string_view what = "DEVICE_ANNOUNCE";
  if (r.remaining() < kDeviceAnnounceFixed)
    return not_enough_bytes(what, r.remaining(), kDeviceAnnounceFixed);
  DeviceAnnounceHeader d;
  d.device_type = r.u32le("DeviceType");
  switch (d.device_type) {
    case RDPDR_DTYP_SERIAL:
    case RDPDR_DTYP_PARALLEL:
    case RDPDR_DTYP_PRINT:
    case RDPDR_DTYP_FILESYSTEM:
    case RDPDR_DTYP_SMARTCARD:
      break;
    default:
      return invalid_field(what, "DeviceType", "invalid value");
  }
  d.device_id = r.u32le("DeviceId");
  auto dos = r.bytes(kDosNameSize, "PreferredDosName");
  std::string_view s(reinterpret_cast<const char*>(dos.data()), dos.size());
  d.preferred_dos_name = base::utf16_to_utf8_lossy(base::utf8_to_utf16(s.substr(0, s.find('\0'))));
  std::uint32_t len = r.u32le("DeviceDataLength");
  if (r.remaining() < len) return not_enough_bytes(what, r.remaining(), len);
  auto data = r.bytes(len, "DeviceData");
  d.device_data.assign(data.begin(), data.end());
  return d;
}

DeviceAnnounceHeader DeviceAnnounceHeader::drive(std::uint32_t device_id, std::string_view name) {
  DeviceAnnounceHeader d;
  d.device_type = RDPDR_DTYP_FILESYSTEM;
  d.device_id = device_id;
  d.preferred_dos_name = rdpdr::preferred_dos_name(name);
  base::append_utf16le(d.device_data, name);
  d.device_data.push_back(0);
  d.device_data.push_back(0);
  return d;
}

base::Result<ClientDeviceListAnnounce> ClientDeviceListAnnounce::decode(base::ByteReader& r) {
  constexpr std::string_view what = "DR_CORE_DEVICELIST_ANNOUNCE_REQ";
  if (r.remaining() < 4) return not_enough_bytes(what, r.remaining(), 4);
  std::uint32_t n = r.u32le("DeviceCount");
  ClientDeviceListAnnounce l;
  for (std::uint32_t i = 0; i < n; ++i)
    l.devices.push_back(KX_TRY(DeviceAnnounceHeader::decode(r)));
  return l;
}

base::Result<ClientDeviceListRemove> ClientDeviceListRemove::decode(base::ByteReader& r) {
  constexpr std::string_view what = "DR_DEVICELIST_REMOVE";
  if (r.remaining() < 4) return not_enough_bytes(what, r.remaining(), 4);
  std::uint32_t n = r.u32le("DeviceCount");
  if (r.remaining() / 4 < n) return not_enough_bytes(what, r.remaining(), 4ull * n);
  ClientDeviceListRemove l;
  l.device_ids.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) l.device_ids.push_back(r.u32le("DeviceId"));
  return l;
}

base::Result<ServerDeviceAnnounceResponse> ServerDeviceAnnounceResponse::decode(
    base::ByteReader& r) {
  return fields::read<ServerDeviceAnnounceResponse>(r, "DR_CORE_DEVICE_ANNOUNCE_RSP");
}

std::string_view core_pdu_name(const CorePdu& pdu) {
  return std::visit(
      Overload{
          [](const VersionAndIdPdu& v) -> std::string_view {
            switch (v.kind) {
              case VersionKind::ServerAnnounceRequest:
                return "DR_CORE_SERVER_ANNOUNCE_REQ";
              case VersionKind::ClientAnnounceReply:
                return "DR_CORE_CLIENT_ANNOUNCE_RSP";
              case VersionKind::ServerClientIdConfirm:
                return "DR_CORE_SERVER_CLIENTID_CONFIRM";
            }
            return "DR_CORE_SERVER_ANNOUNCE_REQ";
          },
          [](const ClientNameRequest&) -> std::string_view { return "DR_CORE_CLIENT_NAME_REQ"; },
          [](const CoreCapability& c) -> std::string_view {
            return c.kind == CapabilityKind::ServerRequest ? "DR_CORE_CAPABILITY_REQ"
                                                           : "DR_CORE_CAPABILITY_RSP";
          },
          [](const ClientDeviceListAnnounce&) -> std::string_view {
            return "DR_CORE_DEVICELIST_ANNOUNCE_REQ";
          },
          [](const ClientDeviceListRemove&) -> std::string_view { return "DR_DEVICELIST_REMOVE"; },
          [](const ServerDeviceAnnounceResponse&) -> std::string_view {
            return "DR_CORE_DEVICE_ANNOUNCE_RSP";
          },
          [](const UserLoggedOn&) -> std::string_view { return "UserLoggedon"; },
      },
      pdu);
}

base::Result<base::Bytes> encode_core_pdu(const CorePdu& pdu) {
  base::ByteWriter w;
  base::Status st = std::visit(
      Overload{
          [&](const VersionAndIdPdu& v) -> base::Status {
            write_header(w, version_packet_id(v.kind));
            fields::write(v, w);
            return {};
          },
          [&](const ClientNameRequest& c) -> base::Status {
            write_header(w, PacketId::CoreClientName);
            base::Bytes name;
            if (c.unicode) {
              base::append_utf16le(name, c.computer_name);
              name.insert(name.end(), {0, 0});
            } else {
              name.assign(c.computer_name.begin(), c.computer_name.end());
              name.push_back(0);
            }
            if (name.size() > std::numeric_limits<std::uint32_t>::max())
              return invalid_field("DR_CORE_CLIENT_NAME_REQ", "ComputerNameLen", "too long");
            w.u32le(c.unicode ? 1 : 0);
            w.u32le(c.code_page);
            w.u32le(static_cast<std::uint32_t>(name.size()));
            w.bytes(name);
            return {};
          },
          [&](const CoreCapability& c) -> base::Status { return encode_capabilities(c, w); },
          [&](const ClientDeviceListAnnounce& l) -> base::Status {
            write_header(w, PacketId::CoreDeviceListAnnounce);
            w.u32le(static_cast<std::uint32_t>(l.devices.size()));
            for (const auto& d : l.devices) {
              if (d.device_data.size() > std::numeric_limits<std::uint32_t>::max())
                return invalid_field("DEVICE_ANNOUNCE", "DeviceDataLength", "too long");
              w.u32le(d.device_type);
              w.u32le(d.device_id);
              std::string dos = d.preferred_dos_name.substr(0, kDosNameSize - 1);
              w.bytes(dos);
              w.zeros(kDosNameSize - dos.size());
              w.u32le(static_cast<std::uint32_t>(d.device_data.size()));
              w.bytes(d.device_data);
            }
            return {};
          },
          [&](const ClientDeviceListRemove& l) -> base::Status {
            write_header(w, PacketId::CoreDeviceListRemove);
            w.u32le(static_cast<std::uint32_t>(l.device_ids.size()));
            for (auto id : l.device_ids) w.u32le(id);
            return {};
          },
          [&](const ServerDeviceAnnounceResponse& s) -> base::Status {
            write_header(w, PacketId::CoreDeviceReply);
            fields::write(s, w);
            return {};
          },
          [&](const UserLoggedOn&) -> base::Status {
            write_header(w, PacketId::CoreUserLoggedOn);
            return {};
          },
      },
      pdu);
  KX_TRY(std::move(st));
  return w.take();
}

base::Result<RawEncodable> core_pdu_message(const CorePdu& pdu) {
  return RawEncodable(core_pdu_name(pdu), KX_TRY(encode_core_pdu(pdu)));
}

std::string preferred_dos_name(std::string_view drive_name) {
  std::string out;
  size_t i = 0;
  while (i < drive_name.size() && out.size() < 7 &&
         dos_char(static_cast<unsigned char>(drive_name[i])))
    out.push_back(drive_name[i++]);
  if (i < drive_name.size() && drive_name[i] == ':' && out.size() < 7) out.push_back(':');
  if (out.empty()) return "DRIVE";
  return out;
}

}  // namespace rdp::rdpdr
