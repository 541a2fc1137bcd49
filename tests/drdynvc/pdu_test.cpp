#include "common/rdp/drdynvc/pdu.hpp"

#include <gtest/gtest.h>

#include "common/rdp/core/pdu_error.hpp"

namespace {

using namespace rdp::drdynvc;
using base::Bytes;
using base::from_hex;
using base::to_hex;

struct DecodeErrorCase {
  const char* hex;
  rdp::PduErrorKind kind;
  const char* fragment;
};

TEST(DrdynvcPdu, ClientDecodeErrors) {
  DecodeErrorCase cases[] = {
      {"", rdp::PduErrorKind::NotEnoughBytes, "received 0, expected 1"},
      {"00", rdp::PduErrorKind::InvalidField, "invalid cmd"},
      {"a0", rdp::PduErrorKind::InvalidField, "invalid cmd"},
      {"60", rdp::PduErrorKind::UnsupportedValue, "DataFirstCompressed"},
      {"70", rdp::PduErrorKind::UnsupportedValue, "DataCompressed"},
      {"80", rdp::PduErrorKind::UnsupportedValue, "SoftSyncRequest"},
      {"50000400", rdp::PduErrorKind::InvalidField, "invalid version"},
      {"500003", rdp::PduErrorKind::NotEnoughBytes, "received 2, expected 3"},
      {"3301020304", rdp::PduErrorKind::InvalidField, "invalid field type"},
      {"2c0100000000", rdp::PduErrorKind::InvalidField, "invalid field type"},
      {"90000200000001000000", rdp::PduErrorKind::NotEnoughBytes, "received 4, expected 8"},
      {"1003", rdp::PduErrorKind::NotEnoughBytes, "received 1, expected 5"},
      {"31", rdp::PduErrorKind::NotEnoughBytes, "received 0, expected 2"},
  };
  for (auto& c : cases) {
    auto r = decode_client_pdu(from_hex(c.hex));
    ASSERT_FALSE(r) << c.hex;
    EXPECT_TRUE(rdp::is_kind(r.error(), c.kind)) << c.hex << ": " << r.error().to_string();
    EXPECT_NE(r.error().to_string().find(c.fragment), std::string::npos) << c.hex << ": " << r.error().to_string();
  }
}

TEST(DrdynvcPdu, ClientDecodeValues) {
  auto caps = decode_client_pdu(from_hex("50000300"));
  ASSERT_TRUE(caps);
  EXPECT_EQ(std::get<CapabilitiesResponsePdu>(*caps).version, CapsVersion::V3);
  EXPECT_EQ(debug_string(*caps),
            "CapabilitiesResponsePdu { header: Header { cb_id: FieldType(0), sp: FieldType(0), cmd: Capability }, "
            "version: V3 }");

  auto create = decode_client_pdu(from_hex("1003010000c0"));  // id 3, status 0xC0000001 (failure)
  ASSERT_TRUE(create);
  auto& cr = std::get<CreateResponsePdu>(*create);
  EXPECT_EQ(cr.channel_id, 3u);
  EXPECT_FALSE(cr.creation_status.succeeded());
  EXPECT_TRUE((CreationStatus{1}).succeeded());  // positive HRESULTs are successes
  EXPECT_TRUE((CreationStatus{0}).succeeded());

  auto sync0 = decode_client_pdu(from_hex("900000000000"));
  ASSERT_TRUE(sync0);
  EXPECT_TRUE(std::get<SoftSyncResponsePdu>(*sync0).tunnels.empty());
  auto sync2 = decode_client_pdu(from_hex("90000200000001000000030000009999"));  // trailing bytes ignored
  ASSERT_TRUE(sync2);
  EXPECT_EQ(debug_string(*sync2).substr(debug_string(*sync2).find("tunnels")), "tunnels: [1, 3] }");

  auto empty_data = decode_client_pdu(from_hex("3007"));
  ASSERT_TRUE(empty_data);
  auto& d = std::get<DataPdu>(std::get<DrdynvcDataPdu>(*empty_data));
  EXPECT_EQ(d.channel_id, 7u);
  EXPECT_TRUE(d.data.empty());

  auto first = decode_client_pdu(from_hex("2602010000000000aabb"));  // cbId 2? no: 0x26 = cb 2, sp 1
  ASSERT_TRUE(first);
  auto& f = std::get<DataFirstPdu>(std::get<DrdynvcDataPdu>(*first));
  EXPECT_EQ(f.channel_id, 0x00000102u);
  EXPECT_EQ(f.length, 0u);
  EXPECT_EQ(to_hex(f.data), "00aabb");

  auto close = decode_client_pdu(from_hex("410001"));
  ASSERT_TRUE(close);
  EXPECT_EQ(std::get<ClosePdu>(*close).channel_id, 0x100u);
}

TEST(DrdynvcPdu, ServerEncodings) {
  struct Case {
    DrdynvcServerPdu pdu;
    const char* name;
    const char* hex;
  } cases[] = {
      {CapabilitiesRequestPdu{}, "DYNVC_CAPS_VERSION2", "500002000000000000000000"},
      {CapabilitiesRequestPdu{CapsVersion::V1, {}}, "DYNVC_CAPS_VERSION1", "50000100"},
      {CreateRequestPdu{0, "ECHO"}, "DYNVC_CREATE_REQ", "10004543484f00"},
      {CreateRequestPdu{256, "A"}, "DYNVC_CREATE_REQ", "1100014100"},
      {ClosePdu{{}, 65536}, "DYNVC_CLOSE", "4200000100"},
      {SoftSyncRequestPdu::for_channels(1, {}), "DYNVC_SOFT_SYNC_REQUEST", "80000800000001000000"},
      {SoftSyncRequestPdu::for_channels(1, {3, 5}), "DYNVC_SOFT_SYNC_REQUEST",
       "800016000000030001000100000002000300000005000000"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(pdu_name(c.pdu), c.name);
    auto bytes = encode_pdu(c.pdu);
    ASSERT_TRUE(bytes) << c.name;
    EXPECT_EQ(*bytes, from_hex(c.hex)) << c.name << " " << to_hex(*bytes);
    EXPECT_EQ(bytes->size(), pdu_size(c.pdu));
    // The client side decodes what the server encodes.
    auto back = decode_server_pdu(*bytes);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(pdu_name(*back), c.name);
  }
  Bytes small(3);
  auto short_buf = encode_pdu(DrdynvcServerPdu(CapabilitiesRequestPdu{}), small);
  ASSERT_FALSE(short_buf);
  EXPECT_TRUE(rdp::is_kind(short_buf.error(), rdp::PduErrorKind::NotEnoughBytes));
}

TEST(DrdynvcPdu, FieldTypeLimits) {
  base::ByteWriter w;
  EXPECT_FALSE(FieldType{0}.encode_val(256, w));
  EXPECT_FALSE(FieldType{1}.encode_val(65536, w));
  EXPECT_FALSE(FieldType{3}.encode_val(1, w));
  EXPECT_TRUE(FieldType{2}.encode_val(0xFFFFFFFF, w));
  EXPECT_EQ(FieldType::for_value(255).code, 0);
  EXPECT_EQ(FieldType::for_value(256).code, 1);
  EXPECT_EQ(FieldType::for_value(65536).code, 2);
}

// Splits a message of `size` bytes for `channel` and returns the PDUs' header bytes in hex.
std::vector<std::string> split(std::uint32_t channel, size_t size, std::vector<rdp::SvcMessage>* out = nullptr) {
  Bytes msg(size);
  for (size_t i = 0; i < size; ++i) msg[i] = static_cast<std::uint8_t>(i);
  std::vector<std::unique_ptr<rdp::Encodable>> list;
  list.push_back(std::make_unique<rdp::RawEncodable>("test", msg));
  auto r = encode_dvc_messages(channel, list, 0x10);
  EXPECT_TRUE(r);
  std::vector<std::string> heads;
  Bytes joined;
  for (auto& m : *r) {
    EXPECT_EQ(m.flags, 0x10u);
    EXPECT_LE(m.data.size(), 1599u);
    auto pdu = decode_client_pdu(m.data);  // DATA_FIRST/DATA share one layout in both directions
    EXPECT_TRUE(pdu);
    auto& d = std::get<DrdynvcDataPdu>(*pdu);
    const Bytes& data = std::holds_alternative<DataFirstPdu>(d) ? std::get<DataFirstPdu>(d).data
                                                                : std::get<DataPdu>(d).data;
    joined.insert(joined.end(), data.begin(), data.end());
    heads.push_back(to_hex(base::ByteView(m.data).first(m.data.size() - data.size())) + "+" +
                    std::to_string(data.size()));
  }
  EXPECT_EQ(joined, msg);
  if (out) *out = std::move(*r);
  return heads;
}

TEST(DrdynvcPdu, EncodeDvcMessagesSplitting) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split(2, 2000), (V{"2402d007+1590", "3002+410"}));
  EXPECT_EQ(split(2, 1589), (V{"3002+1589"}));
  EXPECT_EQ(split(2, 1590), (V{"24023606+1590"}));
  EXPECT_EQ(split(2, 3181), (V{"24026d0c+1590", "3002+1590", "3002+1"}));
  EXPECT_EQ(split(2, 65536)[0], "280200000100+1590");
  EXPECT_EQ(split(300, 10), (V{"312c01+10"}));
  EXPECT_TRUE(split(2, 0).empty());
}

// Smaller pieces for a path where each PDU must fit one datagram: the same PDUs as the standard
// cut, only more of them; a limit out of range is brought back into 1..1590.
TEST(DrdynvcPdu, EncodeDvcBytesCutToASmallerPiece) {
  struct Case {
    size_t size, piece;
    std::vector<std::string> heads;
  };
  for (const Case& c :
       {Case{1776, 960, {"2402f006+960", "3002+816"}}, Case{960, 960, {"2402c003+960"}},
        Case{959, 960, {"3002+959"}}, Case{3, 0, {"24020300+1", "3002+1", "3002+1"}},
        Case{2000, 5000, {"2402d007+1590", "3002+410"}}}) {
    Bytes msg(c.size);
    for (size_t i = 0; i < c.size; ++i) msg[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<rdp::SvcMessage> out;
    ASSERT_TRUE(encode_dvc_bytes_cut(2, msg, 0, c.piece, out));
    std::vector<std::string> heads;
    Bytes joined;
    for (const auto& m : out) {
      auto pdu = decode_client_pdu(m.data);
      ASSERT_TRUE(pdu);
      auto& d = std::get<DrdynvcDataPdu>(*pdu);
      const Bytes& data = std::holds_alternative<DataFirstPdu>(d) ? std::get<DataFirstPdu>(d).data
                                                                  : std::get<DataPdu>(d).data;
      joined.insert(joined.end(), data.begin(), data.end());
      heads.push_back(to_hex(base::ByteView(m.data).first(m.data.size() - data.size())) + "+" +
                      std::to_string(data.size()));
    }
    EXPECT_EQ(heads, c.heads) << c.size << "/" << c.piece;
    EXPECT_EQ(joined, msg);
  }
}

TEST(DvcEncoder, ReusedBuffersGiveTheSamePdusAsFreshOnes) {
  // Growing, shrinking and batched messages: no byte of an earlier, longer message may remain.
  DvcEncoder encoder;
  const std::vector<std::vector<size_t>> calls = {{100000}, {10}, {1590}, {1591, 3}, {70000}, {0}, {2000, 65535, 1}};
  for (const auto& sizes : calls) {
    std::vector<std::unique_ptr<rdp::Encodable>> list;
    for (size_t size : sizes) {
      Bytes msg(size);
      for (size_t i = 0; i < size; ++i) msg[i] = static_cast<std::uint8_t>(i * 7 + size);
      list.push_back(std::make_unique<rdp::RawEncodable>("test", msg));
    }
    auto fresh = encode_dvc_messages(300, list, 0x10);
    auto reused = encoder.encode(300, list, 0x10);
    ASSERT_TRUE(fresh && reused);
    ASSERT_EQ(reused->size(), fresh->size()) << sizes.front();
    for (size_t i = 0; i < fresh->size(); ++i) {
      EXPECT_EQ((*reused)[i].data, (*fresh)[i].data) << sizes.front() << " pdu " << i;
      EXPECT_EQ((*reused)[i].flags, 0x10u);
    }
  }
}

// An Encodable whose encoding fails, to check what is left behind.
class FailingEncodable final : public rdp::Encodable {
 public:
  std::string_view name() const override { return "failing"; }
  size_t size() const override { return 3000; }
  base::Status encode(std::span<std::uint8_t>) const override { return base::Error("refused"); }
};

TEST(DvcEncoder, EncodeIntoListsInFlightGivesTheSamePdusAsFreshOnes) {
  // Two lists take turns, as when one is still being written while the next frame is encoded;
  // each comes back holding an earlier call's PDUs, and plain encode() calls come in between.
  DvcEncoder encoder;
  std::vector<rdp::SvcMessage> lists[2];
  const std::vector<std::vector<size_t>> calls = {
      {100000}, {10}, {1590}, {1591, 3}, {70000}, {0}, {2000, 65535, 1}, {5000}, {1}};
  size_t turn = 0;
  for (const auto& sizes : calls) {
    std::vector<std::unique_ptr<rdp::Encodable>> list;
    for (size_t size : sizes) {
      Bytes msg(size);
      for (size_t i = 0; i < size; ++i) msg[i] = static_cast<std::uint8_t>(i * 5 + size);
      list.push_back(std::make_unique<rdp::RawEncodable>("test", msg));
    }
    auto fresh = encode_dvc_messages(300, list, 0x10);
    ASSERT_TRUE(fresh);
    auto& out = lists[turn++ % 2];
    ASSERT_TRUE(encoder.encode_into(300, list, 0x10, out));
    ASSERT_EQ(out.size(), fresh->size()) << sizes.front();
    for (size_t i = 0; i < fresh->size(); ++i) {
      EXPECT_EQ(out[i].data, (*fresh)[i].data) << sizes.front() << " pdu " << i;
      EXPECT_EQ(out[i].flags, 0x10u);
    }
    auto between = encoder.encode(7, list, 0);
    ASSERT_TRUE(between);
    EXPECT_EQ(between->size(), fresh->size());
  }
  // The other list still holds its own call's PDUs: nothing was written into it meanwhile.
  auto last_but_one = encode_dvc_messages(
      300,
      [] {
        std::vector<std::unique_ptr<rdp::Encodable>> l;
        Bytes msg(5000);
        for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i * 5 + 5000);
        l.push_back(std::make_unique<rdp::RawEncodable>("test", msg));
        return l;
      }(),
      0x10);
  ASSERT_TRUE(last_but_one);
  ASSERT_EQ(lists[1].size(), last_but_one->size());
  for (size_t i = 0; i < lists[1].size(); ++i) EXPECT_EQ(lists[1][i].data, (*last_but_one)[i].data);
}

TEST(DvcEncoder, EncodeIntoAFailedMessageLeavesNoPdus) {
  DvcEncoder encoder;
  std::vector<std::unique_ptr<rdp::Encodable>> list;
  list.push_back(std::make_unique<rdp::RawEncodable>("test", Bytes(4000, 1)));
  list.push_back(std::make_unique<FailingEncodable>());
  std::vector<rdp::SvcMessage> out(2);
  EXPECT_FALSE(encoder.encode_into(5, list, 0, out));
  EXPECT_TRUE(out.empty());
  list.pop_back();
  ASSERT_TRUE(encoder.encode_into(5, list, 0, out));
  auto fresh = encode_dvc_messages(5, list, 0);
  ASSERT_TRUE(fresh);
  ASSERT_EQ(out.size(), fresh->size());
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].data, (*fresh)[i].data);
}

}  // namespace
