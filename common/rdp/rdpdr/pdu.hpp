// Device redirection (MS-RDPEFS) over the "rdpdr" static channel: the shared header, the packet
// ids, NTSTATUS values and the core-sequence messages (announce, client name, capabilities,
// client id confirm, device list, device reply, user logged on), each encoded and decoded here
// so the server and the client share the layouts. The I/O requests and completions are in
// io.hpp, the file-system information structures in fscc.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "common/rdp/core/encodable.hpp"

namespace rdp::rdpdr {

inline constexpr std::string_view kChannelName = "rdpdr";

inline constexpr std::uint16_t RDPDR_CTYP_CORE = 0x4472;
inline constexpr std::uint16_t RDPDR_CTYP_PRN = 0x5052;

enum class PacketId : std::uint16_t {
  CoreServerAnnounce = 0x496E,
  CoreClientIdConfirm = 0x4343,
  CoreClientName = 0x434E,
  CoreDeviceListAnnounce = 0x4441,
  CoreDeviceReply = 0x6472,
  CoreDeviceIoRequest = 0x4952,
  CoreDeviceIoCompletion = 0x4943,
  CoreServerCapability = 0x5350,
  CoreClientCapability = 0x4350,
  CoreDeviceListRemove = 0x444D,
  PrnCacheData = 0x5043,
  CoreUserLoggedOn = 0x554C,
  PrnUsingXps = 0x5543,
};
// Accepts exactly the thirteen MS-RDPEFS values; anything else is "invalid value" on PacketId.
base::Result<PacketId> packet_id_from_u16(std::uint16_t v);

struct SharedHeader {
  std::uint16_t component = RDPDR_CTYP_CORE;
  std::uint16_t packet_id = 0;
  template <class Io, class Self>
  static void fields(Io& io, Self& s) {
    io.u16("Component", s.component);
    io.u16("PacketId", s.packet_id);
  }
};
inline constexpr size_t kSharedHeaderSize = 4;

// The shared header of a message, checked: component CORE or PRN and a known packet id.
struct DecodedHeader {
  std::uint16_t component = RDPDR_CTYP_CORE;
  PacketId packet_id = PacketId::CoreServerAnnounce;
};
base::Result<DecodedHeader> decode_shared_header(base::ByteReader& r);

// ---- NTSTATUS ----

using NtStatus = std::uint32_t;
inline constexpr NtStatus STATUS_SUCCESS = 0x00000000;
inline constexpr NtStatus STATUS_NO_MORE_FILES = 0x80000006;
inline constexpr NtStatus STATUS_UNSUCCESSFUL = 0xC0000001;
inline constexpr NtStatus STATUS_NOT_IMPLEMENTED = 0xC0000002;
inline constexpr NtStatus STATUS_INVALID_PARAMETER = 0xC000000D;
inline constexpr NtStatus STATUS_NO_SUCH_FILE = 0xC000000F;
inline constexpr NtStatus STATUS_ACCESS_DENIED = 0xC0000022;
inline constexpr NtStatus STATUS_OBJECT_NAME_INVALID = 0xC0000033;
inline constexpr NtStatus STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034;
inline constexpr NtStatus STATUS_OBJECT_NAME_COLLISION = 0xC0000035;
inline constexpr NtStatus STATUS_OBJECT_PATH_NOT_FOUND = 0xC000003A;
inline constexpr NtStatus STATUS_DISK_FULL = 0xC000007F;
inline constexpr NtStatus STATUS_FILE_IS_A_DIRECTORY = 0xC00000BA;
inline constexpr NtStatus STATUS_NOT_SUPPORTED = 0xC00000BB;
inline constexpr NtStatus STATUS_DIRECTORY_NOT_EMPTY = 0xC0000101;
inline constexpr NtStatus STATUS_NOT_A_DIRECTORY = 0xC0000103;
// "STATUS_SUCCESS" and the like for the named values, "NtStatus(0x1234ABCD)" for others.
std::string nt_status_text(NtStatus s);

// ---- core sequence ----

enum class VersionKind { ServerAnnounceRequest, ClientAnnounceReply, ServerClientIdConfirm };

// DR_CORE_SERVER_ANNOUNCE_REQ, DR_CORE_CLIENT_ANNOUNCE_RSP and DR_CORE_SERVER_CLIENTID_CONFIRM.
struct VersionAndIdPdu {
  std::uint16_t version_major = 0x0001;
  std::uint16_t version_minor = 0x0005;
  std::uint32_t client_id = 0;
  VersionKind kind = VersionKind::ServerAnnounceRequest;
  template <class Io, class Self>
  static void fields(Io& io, Self& s) {
    io.u16("VersionMajor", s.version_major);
    io.u16("VersionMinor", s.version_minor);
    io.u32("ClientId", s.client_id);
  }
  // The announce (0x496E) or, for 0x4343, the announce reply (from the client) or the client id
  // confirm (from the server).
  static base::Result<VersionAndIdPdu> decode(base::ByteReader& r, PacketId id, bool from_client);
};

// DR_CORE_CLIENT_NAME_REQ.
struct ClientNameRequest {
  bool unicode = true;
  std::uint32_t code_page = 0;
  std::string computer_name;
  static base::Result<ClientNameRequest> decode(base::ByteReader& r);
};

inline constexpr std::uint16_t CAP_GENERAL_TYPE = 1;
inline constexpr std::uint16_t CAP_PRINTER_TYPE = 2;
inline constexpr std::uint16_t CAP_PORT_TYPE = 3;
inline constexpr std::uint16_t CAP_DRIVE_TYPE = 4;
inline constexpr std::uint16_t CAP_SMARTCARD_TYPE = 5;

inline constexpr std::uint32_t GENERAL_CAPABILITY_VERSION_01 = 1;
inline constexpr std::uint32_t GENERAL_CAPABILITY_VERSION_02 = 2;
inline constexpr std::uint32_t RDPDR_DEVICE_REMOVE_PDUS = 0x1;
inline constexpr std::uint32_t RDPDR_CLIENT_DISPLAY_NAME_PDU = 0x2;
inline constexpr std::uint32_t RDPDR_USER_LOGGEDON_PDU = 0x4;
inline constexpr std::uint32_t ENABLE_ASYNCIO = 0x1;

struct GeneralCapabilitySet {
  std::uint32_t os_type = 0;
  std::uint32_t os_version = 0;
  std::uint16_t protocol_major_version = 0x0001;
  std::uint16_t protocol_minor_version = 0x000C;
  std::uint32_t io_code_1 = 0x00003FFF;
  std::uint32_t io_code_2 = 0;
  std::uint32_t extended_pdu =
      RDPDR_DEVICE_REMOVE_PDUS | RDPDR_CLIENT_DISPLAY_NAME_PDU | RDPDR_USER_LOGGEDON_PDU;
  std::uint32_t extra_flags_1 = 0;
  std::uint32_t extra_flags_2 = 0;
  // Present on the wire only in version 2.
  std::uint32_t special_type_device_cap = 0;
  template <class Io, class Self>
  static void fields(Io& io, Self& s) {
    io.u32("osType", s.os_type);
    io.u32("osVersion", s.os_version);
    io.u16("protocolMajorVersion", s.protocol_major_version);
    io.u16("protocolMinorVersion", s.protocol_minor_version);
    io.u32("ioCode1", s.io_code_1);
    io.u32("ioCode2", s.io_code_2);
    io.u32("extendedPDU", s.extended_pdu);
    io.u32("extraFlags1", s.extra_flags_1);
    io.u32("extraFlags2", s.extra_flags_2);
  }
};

// One capability set: its type, version and, for the general set, its body. Printer, port, drive
// and smart-card sets have no body.
struct CapabilityMessage {
  std::uint16_t type = CAP_GENERAL_TYPE;
  std::uint32_t version = GENERAL_CAPABILITY_VERSION_02;
  GeneralCapabilitySet general;  // used when type is CAP_GENERAL_TYPE
  size_t encoded_size() const;
  bool operator==(const CapabilityMessage& o) const;
};

enum class CapabilityKind { ServerRequest, ClientResponse };

// DR_CORE_CAPABILITY_REQ (server) and DR_CORE_CAPABILITY_RSP (client).
struct CoreCapability {
  CapabilityKind kind = CapabilityKind::ServerRequest;
  std::vector<CapabilityMessage> capabilities;
  static base::Result<CoreCapability> decode(base::ByteReader& r, PacketId id);
  // The server's list: one general set (version 2, the defaults above).
  static CoreCapability server_default();
  const CapabilityMessage* find(std::uint16_t type) const;
};

inline constexpr std::uint32_t RDPDR_DTYP_SERIAL = 0x01;
inline constexpr std::uint32_t RDPDR_DTYP_PARALLEL = 0x02;
inline constexpr std::uint32_t RDPDR_DTYP_PRINT = 0x04;
inline constexpr std::uint32_t RDPDR_DTYP_FILESYSTEM = 0x08;
inline constexpr std::uint32_t RDPDR_DTYP_SMARTCARD = 0x20;

// DEVICE_ANNOUNCE.
struct DeviceAnnounceHeader {
  std::uint32_t device_type = RDPDR_DTYP_FILESYSTEM;
  std::uint32_t device_id = 0;
  std::string preferred_dos_name;  // at most 7 ASCII characters are written, then a NUL
  base::Bytes device_data;
  static base::Result<DeviceAnnounceHeader> decode(base::ByteReader& r);
  // A drive: DeviceData holds the full name in UTF-16LE with a NUL.
  static DeviceAnnounceHeader drive(std::uint32_t device_id, std::string_view name);
  bool operator==(const DeviceAnnounceHeader&) const = default;
};

// DR_CORE_DEVICELIST_ANNOUNCE_REQ.
struct ClientDeviceListAnnounce {
  std::vector<DeviceAnnounceHeader> devices;
  static base::Result<ClientDeviceListAnnounce> decode(base::ByteReader& r);
};

// DR_DEVICELIST_REMOVE.
struct ClientDeviceListRemove {
  std::vector<std::uint32_t> device_ids;
  static base::Result<ClientDeviceListRemove> decode(base::ByteReader& r);
};

// DR_CORE_DEVICE_ANNOUNCE_RSP.
struct ServerDeviceAnnounceResponse {
  std::uint32_t device_id = 0;
  NtStatus result_code = STATUS_SUCCESS;
  template <class Io, class Self>
  static void fields(Io& io, Self& s) {
    io.u32("DeviceId", s.device_id);
    io.u32("ResultCode", s.result_code);
  }
  static base::Result<ServerDeviceAnnounceResponse> decode(base::ByteReader& r);
};

// DR_CORE_USER_LOGGEDON: the header alone.
struct UserLoggedOn {};

using CorePdu =
    std::variant<VersionAndIdPdu, ClientNameRequest, CoreCapability, ClientDeviceListAnnounce,
                 ClientDeviceListRemove, ServerDeviceAnnounceResponse, UserLoggedOn>;

// The reported name ("DR_CORE_SERVER_ANNOUNCE_REQ" and the like).
std::string_view core_pdu_name(const CorePdu& pdu);
// Encodes the message with its shared header. Fails on counts or lengths that do not fit
// their fields.
base::Result<base::Bytes> encode_core_pdu(const CorePdu& pdu);

// A core message as an Encodable (encoded once, when built).
base::Result<RawEncodable> core_pdu_message(const CorePdu& pdu);

// The DOS name a drive is announced with: the leading run (at most 7) of ASCII letters, digits,
// space, "-", "." and "_", then ":" when the run stops at one; "DRIVE" when the name starts with
// anything else.
std::string preferred_dos_name(std::string_view drive_name);

}  // namespace rdp::rdpdr
