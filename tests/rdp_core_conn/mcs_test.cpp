#include "common/rdp/core/mcs.hpp"

#include <gtest/gtest.h>

#include "golden.hpp"

namespace rdp::core {
namespace {

using base::Bytes;
using base::from_hex;
using base::to_hex;

Bytes frame_of(const McsDomainPdu& pdu) {
  base::ByteWriter w;
  auto st = encode_mcs_frame(w, pdu);
  EXPECT_TRUE(st.ok()) << st.error().to_string();
  return w.take();
}

TEST(McsDomain, GoldenExamplesDecodeAndEncodeByteExact) {
  struct Case {
    const char* hex;
    McsDomainPdu pdu;
  };
  const Case cases[] = {
      {golden::kErectDomainRequest, ErectDomainRequest{0, 0}},
      {golden::kAttachUserRequest, AttachUserRequest{}},
      {golden::kAttachUserConfirm, AttachUserConfirm{0, 1007}},
      {golden::kChannelJoinRequest1003, ChannelJoinRequest{1007, 1003}},
      {golden::kChannelJoinConfirm1007, ChannelJoinConfirm{0, 1007, 1007, 1007}},
      {golden::kDisconnectUltimatum, DisconnectProviderUltimatum{3}},
  };
  for (const auto& c : cases) {
    Bytes frame = from_hex(c.hex);
    auto decoded = decode_mcs_frame(frame);
    ASSERT_TRUE(decoded.ok()) << c.hex << ": " << decoded.error().to_string();
    EXPECT_EQ(*decoded, c.pdu) << c.hex;
    EXPECT_EQ(frame_of(c.pdu), frame) << mcs_pdu_name(c.pdu);
  }
}

TEST(McsDomain, RoundTripsEveryPdu) {
  Bytes data(200, 0x5A);
  const McsDomainPdu cases[] = {
      ErectDomainRequest{0x1234, 0x12345678},
      DisconnectProviderUltimatum{0},
      DisconnectProviderUltimatum{4},
      AttachUserRequest{},
      AttachUserConfirm{0, std::nullopt},
      AttachUserConfirm{15, 65535},
      ChannelJoinRequest{1002, 1004},
      ChannelJoinConfirm{14, 1002, 1005, std::nullopt},
      ChannelJoinConfirm{9, 1002, 1005, 1005},
      SendDataRequest{{1007, 1003, kMcsPriorityHigh, 3, base::ByteView(data).first(10)}},
      SendDataIndication{{1002, 1004, kMcsPriorityLow, kMcsSegmentationBegin, data}},
      SendDataIndication{{1002, 1004, kMcsPriorityLow, 0, {}}},
  };
  for (const auto& pdu : cases) {
    Bytes frame = frame_of(pdu);
    auto back = decode_mcs_frame(frame);
    ASSERT_TRUE(back.ok()) << mcs_pdu_name(pdu) << ": " << back.error().to_string();
    EXPECT_EQ(*back, pdu) << mcs_pdu_name(pdu) << " " << to_hex(frame);
  }
}

TEST(McsDomain, SendDataHeaderMatchesExampleAndLengthForms) {
  Bytes user(28, 0);
  base::ByteWriter w;
  SendDataIndication ind{{1002, 1003, kMcsPriorityHigh, 3, user}};
  ASSERT_TRUE(ind.encode(w).ok());
  EXPECT_EQ(to_hex(base::ByteView(w.buffer()).first(7)),
            to_hex(from_hex(golden::kSendDataIndicationHeader)));

  for (std::size_t len :
       {std::size_t{0x7F}, std::size_t{0x80}, std::size_t{0x3FFF}, std::size_t{0x7FFF}}) {
    Bytes big(len, 1);
    base::ByteWriter bw;
    SendDataRequest req{{1007, 1003, 1, 3, big}};
    ASSERT_TRUE(req.encode(bw).ok());
    EXPECT_EQ(bw.size(), send_data_header_size(len) + len);
    auto back = SendDataRequest::decode(bw.buffer());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->user_data.size(), len);
  }
  Bytes too_big(0x8000, 1);
  base::ByteWriter bw;
  SendDataRequest req{{1007, 1003, 1, 3, too_big}};
  EXPECT_FALSE(req.encode(bw).ok());
}

TEST(McsDomain, MalformedInputNamesTheProblem) {
  struct Case {
    const char* hex;
    const char* expect;
  };
  const Case cases[] = {
      {"", "choice"},
      {"4c", "unsupported DomainMCSPDU choice 19"},
      {"38 00 06 03", "channelId"},
      {"2e 00 00", "initiator"},
      {"3e 00 00 06 03 ef 03", "channelId"},
      {"64 00 06 03 eb 70 05 01 02", "userData"},  // announces 5 bytes, has 2
      {"64 00 06 03 eb 70", "userData length"},
      {"04 03 00 00 00", "subHeight"},  // three-byte integer
      {"21", "reason"},
  };
  for (const auto& c : cases) {
    Bytes data = from_hex(c.hex);
    auto r = decode_mcs_pdu(data);
    ASSERT_FALSE(r.ok()) << c.hex;
    EXPECT_NE(r.error().to_string().find(c.expect), std::string::npos)
        << c.hex << ": " << r.error().to_string();
  }
  // A PDU of one type does not decode as another.
  Bytes ultimatum = from_hex("2180");
  EXPECT_FALSE(SendDataRequest::decode(ultimatum).ok());
}

TEST(McsDomain, Names) {
  EXPECT_EQ(disconnect_reason_name(3), "rn-user-requested");
  EXPECT_EQ(disconnect_reason_name(9), "rn-9");
  EXPECT_EQ(mcs_result_name(0), "rt-successful");
  EXPECT_EQ(mcs_result_name(14), "rt-unspecified-failure");
}

TEST(McsConnect, ResponseRoundTripAndBytes) {
  McsConnectResponse cr;
  cr.result = 0;
  cr.called_connect_id = 1;
  cr.user_data = {1, 2, 3};
  base::ByteWriter w;
  ASSERT_TRUE(cr.encode(w).ok());
  EXPECT_EQ(to_hex(w.buffer()),
            "7f6626"
            "0a0100"
            "020101"
            "3019020122020102020100020101020100020101"
            "0202ffff020102"
            "0403010203");
  auto back = McsConnectResponse::decode(w.buffer());
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, cr);
}

TEST(McsConnect, InitialRoundTripAndErrors) {
  McsConnectInitial ci;
  ci.user_data.assign(300, 7);
  base::ByteWriter w;
  ASSERT_TRUE(ci.encode(w).ok());
  auto back = McsConnectInitial::decode(w.buffer());
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, ci);
  // Every truncation fails cleanly.
  for (std::size_t n = 0; n < w.size(); ++n) {
    auto r = McsConnectInitial::decode(base::ByteView(w.buffer()).first(n));
    EXPECT_FALSE(r.ok()) << n;
  }
  Bytes wrong_tag = w.buffer();
  wrong_tag[1] = 0x66;
  auto r = McsConnectInitial::decode(wrong_tag);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find("tag"), std::string::npos);
}

}  // namespace
}  // namespace rdp::core
