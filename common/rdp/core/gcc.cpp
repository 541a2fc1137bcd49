#include "common/rdp/core/gcc.hpp"

#include <array>
#include <string_view>

#include "common/rdp/core/framing.hpp"
#include "common/rdp/core/per.hpp"

namespace rdp::core {

namespace {

constexpr std::array<std::uint8_t, 6> kT124Identifier = {0, 0, 20, 124, 0, 1};
constexpr std::string_view kClientH221Key = "Duca";
constexpr std::string_view kServerH221Key = "McDn";

base::ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ConnectData: the T.124 key, then the connect PDU as a length-prefixed octet string.
base::Status write_connect_data(base::ByteWriter& w, const base::Bytes& connect_pdu) {
  w.u8(0);  // Key: object
  per::write_object_identifier(w, kT124Identifier);
  KX_TRY(per::write_length(w, connect_pdu.size()));
  w.bytes(connect_pdu);
  return {};
}

// Reads the ConnectData header. Its connectPDU length is read but not relied on: some servers
// put a fixed value there, so the rest of the input is taken as the connect PDU.
base::Result<base::ByteReader> read_connect_data(base::ByteView data, std::string_view what) {
  base::ByteReader r(data, what);
  std::uint8_t key = r.u8("key");
  if (r.ok() && key != 0)
    r.fail("key", fmt::format("expected an object identifier key, got choice {}", key));
  per::read_object_identifier(r, kT124Identifier, "t124Identifier");
  per::read_length(r, "connectPDU length");
  if (!r.ok()) return r.error();
  return base::ByteReader(r.rest(), what);
}

// The single UserData set member: an h221NonStandard key and the settings blocks.
base::Status write_user_data(base::ByteWriter& w, std::string_view h221_key,
                             const base::Bytes& blocks) {
  w.u8(1);     // one set member
  w.u8(0xC0);  // value present, key is h221NonStandard
  KX_TRY(per::write_octet_string(w, as_bytes(h221_key), 4));
  KX_TRY(per::write_length(w, blocks.size()));
  w.bytes(blocks);
  return {};
}

base::ByteView read_user_data(base::ByteReader& r) {
  std::uint8_t count = r.u8("userData count");
  if (r.ok() && count != 1)
    r.fail("userData count", fmt::format("expected 1 set member, got {}", count));
  std::uint8_t choice = r.u8("userData choice");
  if (r.ok() && choice != 0xC0)
    r.fail("userData choice",
           fmt::format("expected an h221NonStandard key with a value, got 0x{:02X}", choice));
  r.skip(per::read_length(r, "h221NonStandard length") + 4, "h221NonStandard");
  std::size_t len = per::read_length(r, "userData length");
  if (!r.ok()) return {};
  if (len > r.remaining())
    r.fail("userData length", fmt::format("{} exceeds the {} bytes left", len, r.remaining()));
  return r.bytes(len, "userData");
}

}  // namespace

base::Status ConferenceCreateRequest::encode(base::ByteWriter& w) const {
  base::ByteWriter blocks_w;
  KX_TRY(blocks.encode(blocks_w));
  base::ByteWriter pdu;
  pdu.u8(0x00);                                    // ConnectGCCPDU: conferenceCreateRequest
  pdu.u8(0x08);                                    // only userData present
  KX_TRY(per::write_numeric_string(pdu, "1", 1));  // conferenceName
  pdu.u8(0x00);  // lockedConference, listedConference, conductibleConference, terminationMethod
  KX_TRY(write_user_data(pdu, kClientH221Key, blocks_w.buffer()));
  return write_connect_data(w, pdu.buffer());
}

base::Result<ConferenceCreateRequest> ConferenceCreateRequest::decode(base::ByteView data) {
  constexpr std::string_view what = "GCC Conference Create Request";
  auto r = KX_TRY(read_connect_data(data, what));
  std::uint8_t choice = r.u8("choice");
  if (r.ok() && (choice & 0xF0) != 0x00)
    r.fail("choice", fmt::format("expected conferenceCreateRequest, got 0x{:02X}", choice));
  std::uint8_t optional = r.u8("optional fields");
  if (r.ok() && optional != 0x08)
    r.fail("optional fields", fmt::format("only userData is supported, got 0x{:02X}", optional));
  per::read_numeric_string(r, 1, "conferenceName");
  r.u8("flags");
  auto body = read_user_data(r);
  if (!r.ok()) return r.error();
  ConferenceCreateRequest req;
  req.blocks = KX_TRY_CTX(ClientGccBlocks::decode(body), std::string(what));
  return req;
}

base::Status ConferenceCreateResponse::encode(base::ByteWriter& w) const {
  if (node_id < kMcsUserIdBase)
    return base::Error::msg("GCC Conference Create Response: nodeID {} below 1001", node_id);
  base::ByteWriter blocks_w;
  KX_TRY(blocks.encode(blocks_w));
  base::ByteWriter pdu;
  pdu.u8(0x14);  // ConnectGCCPDU: conferenceCreateResponse, userData present
  per::write_integer16(pdu, node_id, kMcsUserIdBase);
  per::write_integer(pdu, tag);
  pdu.u8(result);
  KX_TRY(write_user_data(pdu, kServerH221Key, blocks_w.buffer()));
  return write_connect_data(w, pdu.buffer());
}

base::Result<ConferenceCreateResponse> ConferenceCreateResponse::decode(base::ByteView data) {
  constexpr std::string_view what = "GCC Conference Create Response";
  auto r = KX_TRY(read_connect_data(data, what));
  std::uint8_t choice = r.u8("choice");
  if (r.ok() && (choice & 0xF0) != 0x10)
    r.fail("choice", fmt::format("expected conferenceCreateResponse, got 0x{:02X}", choice));
  ConferenceCreateResponse resp;
  resp.node_id = per::read_integer16(r, kMcsUserIdBase, "nodeID");
  resp.tag = per::read_integer(r, "tag");
  resp.result = r.u8("result");
  auto body = read_user_data(r);
  if (!r.ok()) return r.error();
  resp.blocks = KX_TRY_CTX(ServerGccBlocks::decode(body), std::string(what));
  return resp;
}

base::Status ClientConnectInitial::encode(base::ByteWriter& w) const {
  McsConnectInitial ci = mcs;
  base::ByteWriter gw(ci.user_data);
  ci.user_data.clear();
  KX_TRY(gcc.encode(gw));
  std::size_t start = w.size();
  X224DataFrame frame(w);
  auto st = ci.encode(w);
  if (!st) {
    w.buffer().resize(start);
    return st;
  }
  return frame.finish();
}

base::Result<ClientConnectInitial> ClientConnectInitial::decode(base::ByteView frame) {
  auto payload = KX_TRY(decode_x224_data(frame));
  ClientConnectInitial out;
  out.mcs = KX_TRY(McsConnectInitial::decode(payload));
  out.gcc = KX_TRY(ConferenceCreateRequest::decode(out.mcs.user_data));
  out.mcs.user_data.clear();
  return out;
}

base::Status ServerConnectResponse::encode(base::ByteWriter& w) const {
  McsConnectResponse cr = mcs;
  cr.user_data.clear();
  base::ByteWriter gw(cr.user_data);
  KX_TRY(gcc.encode(gw));
  std::size_t start = w.size();
  X224DataFrame frame(w);
  auto st = cr.encode(w);
  if (!st) {
    w.buffer().resize(start);
    return st;
  }
  return frame.finish();
}

base::Result<ServerConnectResponse> ServerConnectResponse::decode(base::ByteView frame) {
  auto payload = KX_TRY(decode_x224_data(frame));
  ServerConnectResponse out;
  out.mcs = KX_TRY(McsConnectResponse::decode(payload));
  if (out.mcs.result != 0)
    return base::Error::msg("MCS Connect Response: result: the server refused the connection ({})",
                            mcs_result_name(out.mcs.result));
  out.gcc = KX_TRY(ConferenceCreateResponse::decode(out.mcs.user_data));
  out.mcs.user_data.clear();
  return out;
}

}  // namespace rdp::core
