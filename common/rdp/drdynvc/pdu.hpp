// DRDYNVC (MS-RDPEDYC) PDUs: the client PDUs the server decodes, the server PDUs it encodes
// (both directions decode and encode, so the client shares the definitions), and
// encode_dvc_messages, which cuts dynamic-channel messages into DATA_FIRST / DATA PDUs.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "common/rdp/core/encodable.hpp"

namespace rdp::drdynvc {

// Size code of a ChannelId or Length field: 0 → 1 byte, 1 → 2 bytes, 2 → 4 bytes; 3 is invalid.
struct FieldType {
  std::uint8_t code = 0;
  // The smallest code that holds `value`.
  static FieldType for_value(std::uint32_t value);
  size_t size() const { return code == 0 ? 1 : code == 1 ? 2 : code == 2 ? 4 : 0; }
  base::Result<std::uint32_t> decode_val(base::ByteReader& r) const;
  base::Status encode_val(std::uint32_t value, base::ByteWriter& w) const;
  bool operator==(const FieldType&) const = default;
};

enum class Cmd : std::uint8_t {
  Create = 0x1,
  DataFirst = 0x2,
  Data = 0x3,
  Close = 0x4,
  Capability = 0x5,
  DataFirstCompressed = 0x6,
  DataCompressed = 0x7,
  SoftSyncRequest = 0x8,
  SoftSyncResponse = 0x9,
};
std::string_view cmd_name(Cmd c);

struct Header {
  FieldType cb_id;
  FieldType sp;
  Cmd cmd = Cmd::Data;
  std::uint8_t to_byte() const {
    return static_cast<std::uint8_t>((cb_id.code & 3) | ((sp.code & 3) << 2) | (static_cast<std::uint8_t>(cmd) << 4));
  }
  bool operator==(const Header&) const = default;
};

enum class CapsVersion : std::uint16_t { V1 = 1, V2 = 2, V3 = 3 };

// The 32-bit creation status of DYNVC_CREATE_RSP, an HRESULT: zero or positive is success.
struct CreationStatus {
  std::uint32_t value = 0;
  bool succeeded() const { return static_cast<std::int32_t>(value) >= 0; }
  bool operator==(const CreationStatus&) const = default;
};

// ---- client → server ----

struct CapabilitiesResponsePdu {
  Header header;
  CapsVersion version = CapsVersion::V1;
};

struct CreateResponsePdu {
  Header header;
  std::uint32_t channel_id = 0;
  CreationStatus creation_status;
};

struct DataFirstPdu {
  Header header;
  std::uint32_t channel_id = 0;
  std::uint32_t length = 0;  // total size of the message this PDU begins
  base::Bytes data;
};

struct DataPdu {
  Header header;
  std::uint32_t channel_id = 0;
  base::Bytes data;
};

using DrdynvcDataPdu = std::variant<DataFirstPdu, DataPdu>;

struct ClosePdu {
  Header header;
  std::uint32_t channel_id = 0;
};

struct SoftSyncResponsePdu {
  Header header;
  std::vector<std::uint32_t> tunnels;
};

using DrdynvcClientPdu =
    std::variant<CapabilitiesResponsePdu, CreateResponsePdu, ClosePdu, DrdynvcDataPdu, SoftSyncResponsePdu>;

// Decodes one client PDU; bytes after it are ignored.
base::Result<DrdynvcClientPdu> decode_client_pdu(base::ByteView payload);

// ---- server → client ----

struct CapabilitiesRequestPdu {
  CapsVersion version = CapsVersion::V2;
  std::array<std::uint16_t, 4> charges{};
};

struct CreateRequestPdu {
  std::uint32_t channel_id = 0;
  std::string channel_name;
};

inline constexpr std::uint16_t SOFT_SYNC_TCP_FLUSHED = 0x0001;
inline constexpr std::uint16_t SOFT_SYNC_CHANNEL_LIST_PRESENT = 0x0002;

struct SoftSyncChannelList {
  std::uint32_t tunnel_type = 0;
  std::vector<std::uint32_t> channel_ids;
};

struct SoftSyncRequestPdu {
  std::uint16_t flags = 0;
  std::vector<SoftSyncChannelList> lists;
  // The two forms the server sends: flags 0x0003 with one list, or 0x0001 and no list.
  static SoftSyncRequestPdu for_channels(std::uint32_t tunnel_type, std::vector<std::uint32_t> ids);
};

using DrdynvcServerPdu =
    std::variant<CapabilitiesRequestPdu, CreateRequestPdu, ClosePdu, DrdynvcDataPdu, SoftSyncRequestPdu>;

// Name, encoded size and encoding of a server PDU (and of a data PDU on its own).
std::string_view pdu_name(const DrdynvcServerPdu& pdu);
size_t pdu_size(const DrdynvcServerPdu& pdu);
base::Status encode_pdu(const DrdynvcServerPdu& pdu, std::span<std::uint8_t> out);
base::Result<base::Bytes> encode_pdu(const DrdynvcServerPdu& pdu);

// Decodes one server PDU (the client's side of the channel).
base::Result<DrdynvcServerPdu> decode_server_pdu(base::ByteView payload);
// Encodes a client PDU (the client's side of the channel).
base::Result<base::Bytes> encode_client_pdu(const DrdynvcClientPdu& pdu);

// A DrdynvcServerPdu as an Encodable.
class ServerPduMessage final : public Encodable {
 public:
  explicit ServerPduMessage(DrdynvcServerPdu pdu) : pdu_(std::move(pdu)) {}
  std::string_view name() const override { return pdu_name(pdu_); }
  size_t size() const override { return pdu_size(pdu_); }
  base::Status encode(std::span<std::uint8_t> out) const override { return encode_pdu(pdu_, out); }

 private:
  DrdynvcServerPdu pdu_;
};

// The most data bytes one DATA_FIRST or DATA PDU carries.
inline constexpr size_t kMaxChunk = 1590;

// Encodes each message once and cuts it into DYNVC_DATA_FIRST / DYNVC_DATA PDUs for
// `channel_id`, each its own static-channel message carrying `flags`. A 0-byte message yields
// nothing; a message below 1590 bytes is one DYNVC_DATA.
base::Result<std::vector<SvcMessage>> encode_dvc_messages(std::uint32_t channel_id,
                                                          std::span<const std::unique_ptr<Encodable>> messages,
                                                          std::uint32_t flags);
// The same for one message already in bytes, appending to `out`.
base::Status encode_dvc_bytes(std::uint32_t channel_id, base::ByteView message, std::uint32_t flags,
                              std::vector<SvcMessage>& out);
// The same with data pieces of at most `max_chunk` bytes (1 to kMaxChunk), for a path where each
// PDU must fit one datagram.
base::Status encode_dvc_bytes_cut(std::uint32_t channel_id, base::ByteView message,
                                  std::uint32_t flags, size_t max_chunk,
                                  std::vector<SvcMessage>& out);

// encode_dvc_messages into buffers that are kept from one call to the next: the encoded message
// and every PDU keep their capacity, so a steady stream of messages allocates nothing once the
// largest has been seen. The PDUs returned stay valid until the next call.
class DvcEncoder {
 public:
  base::Result<std::span<const SvcMessage>> encode(std::uint32_t channel_id,
                                                   std::span<const std::unique_ptr<Encodable>> messages,
                                                   std::uint32_t flags);
  // The same into `out`, for PDUs that must outlive the next call (a list handed to another
  // thread and given back once written): the PDUs already in `out` are written over, more are
  // taken from the ones this encoder keeps, and those left over are kept for later. Ends the
  // validity of the span the last encode() returned.
  base::Status encode_into(std::uint32_t channel_id,
                           std::span<const std::unique_ptr<Encodable>> messages,
                           std::uint32_t flags, std::vector<SvcMessage>& out);

 private:
  base::Bytes buf_;
  std::vector<SvcMessage> chunks_;  // the first used_ are the last call's PDUs, the rest spares
  size_t used_ = 0;
};

// Debug renderings ("CreateResponsePdu { header: Header { … }, channel_id: 3, … }").
std::string debug_string(const Header& h);
std::string debug_string(const DrdynvcClientPdu& pdu);

}  // namespace rdp::drdynvc
