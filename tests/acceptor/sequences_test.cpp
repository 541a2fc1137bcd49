#include <gtest/gtest.h>

#include "common/rdp/core/framing.hpp"
#include "tests/support/client_pdus.hpp"
#include "server/rdp/acceptor/channel_connection.hpp"
#include "server/rdp/acceptor/finalization.hpp"

namespace {

using namespace tessel::acceptor;
namespace core = rdp::core;
using base::Bytes;


Bytes join(std::uint16_t id) { return kx_test::mcs_frame(core::ChannelJoinRequest{1002, id}); }

// A client PDU on `channel`: share data from user 1002, or raw bytes for other channels.

// Decodes the confirms a step wrote.
core::McsDomainPdu written_mcs(const Bytes& out) {
  auto pdu = core::decode_mcs_frame(out);
  EXPECT_TRUE(pdu) << (pdu ? "" : pdu.error().to_string());
  return pdu ? *pdu : core::McsDomainPdu{};
}

TEST(ChannelConnection, JoinsInAnyOrder) {
  ChannelConnectionSequence seq(1002, 1003, {1004, 1005});
  Bytes out;
  base::ByteWriter w(out);
  ASSERT_EQ(*seq.step(kx_test::mcs_frame(core::ErectDomainRequest{}), w), 0u);
  ASSERT_EQ(*seq.step(kx_test::mcs_frame(core::AttachUserRequest{}), w), 0u);
  EXPECT_EQ(seq.next_pdu_hint(), PduHint::None);
  ASSERT_GT(*seq.step({}, w), 0u);
  auto auc = std::get<core::AttachUserConfirm>(written_mcs(out));
  EXPECT_EQ(auc.initiator, 1002);
  for (std::uint16_t id : {1003, 1002, 1005, 1004}) {
    out.clear();
    ASSERT_EQ(seq.next_pdu_hint(), PduHint::X224);
    ASSERT_EQ(*seq.step(join(id), w), 0u);
    ASSERT_GT(*seq.step({}, w), 0u);
    auto cjc = std::get<core::ChannelJoinConfirm>(written_mcs(out));
    EXPECT_EQ(cjc.requested, id);
    EXPECT_EQ(cjc.channel_id, id);
    EXPECT_EQ(cjc.initiator, 1002);
  }
  EXPECT_TRUE(seq.all_joined());
}

TEST(ChannelConnection, RepeatedJoinIsRefused) {
  ChannelConnectionSequence seq(1002, 1003, {1004});
  Bytes out;
  base::ByteWriter w(out);
  ASSERT_TRUE(seq.step(kx_test::mcs_frame(core::ErectDomainRequest{}), w));
  ASSERT_TRUE(seq.step(kx_test::mcs_frame(core::AttachUserRequest{}), w));
  ASSERT_TRUE(seq.step({}, w));
  ASSERT_TRUE(seq.step(join(1003), w));
  ASSERT_TRUE(seq.step({}, w));
  auto again = seq.step(join(1003), w);
  ASSERT_FALSE(again);
  EXPECT_TRUE(is_sequence_kind(again.error(), SequenceErrorKind::Reason));
  EXPECT_EQ(again.error().to_string(),
            "ChannelJoinConfirm: unexpected channel_id in MCS Channel Join Request: got 1003, expected one of: "
            "{1002, 1004}");
}

TEST(ChannelConnection, SkipChannelJoinAndDecodeErrors) {
  auto seq = ChannelConnectionSequence::skip_channel_join(1002);
  Bytes out;
  base::ByteWriter w(out);
  ASSERT_TRUE(seq.step(kx_test::mcs_frame(core::ErectDomainRequest{}), w));
  ASSERT_TRUE(seq.step(kx_test::mcs_frame(core::AttachUserRequest{}), w));
  ASSERT_TRUE(seq.step({}, w));
  EXPECT_TRUE(seq.all_joined());

  // An Erect Domain Request with zero-length integers is still taken.
  ChannelConnectionSequence lenient(1002, 1003, {});
  ASSERT_TRUE(lenient.step(Bytes{0x03, 0x00, 0x00, 0x0a, 0x02, 0xf0, 0x80, 0x04, 0x00, 0x00}, w));
  EXPECT_EQ(lenient.state(), ChannelConnectionState::WaitAttachUserRequest);

  ChannelConnectionSequence bad(1002, 1003, {});
  auto r = bad.step(Bytes{0x03, 0x00, 0x00, 0x07, 0x02, 0xf0, 0x80}, w);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_sequence_kind(r.error(), SequenceErrorKind::Decode));
}

// Runs the finalization over `inputs` and returns the server PDUs it sent.
std::vector<core::ShareDataPdu> run_sends(FinalizationSequence& seq) {
  std::vector<core::ShareDataPdu> sent;
  while (!seq.finished()) {
    Bytes out;
    base::ByteWriter w(out);
    auto n = seq.step({}, w);
    EXPECT_TRUE(n);
    if (!n) break;
    auto frame = core::decode_mcs_frame(out);
    auto& sdi = std::get<core::SendDataIndication>(*frame);
    EXPECT_EQ(sdi.initiator, 1002);
    EXPECT_EQ(sdi.channel_id, 1003);
    auto msg = core::decode_share_control(sdi.user_data);
    sent.push_back(std::get<core::ShareDataMessage>(msg->pdu).pdu);
  }
  return sent;
}

TEST(Finalization, BacklogOtherChannelsAndServerPdus) {
  FinalizationSequence seq(1002, 1003);
  Bytes out;
  base::ByteWriter w(out);
  Bytes clip = kx_test::send_data(1004, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(seq.step(clip, w));  // other channel: skipped, state unchanged
  EXPECT_EQ(seq.state(), FinalizationState::WaitSynchronize);
  ASSERT_TRUE(seq.step(kx_test::share_data(core::SynchronizePdu{}), w));
  ASSERT_TRUE(seq.step(kx_test::share_data(core::ControlPdu{core::ControlAction::Cooperate, 0, 0}), w));
  ASSERT_TRUE(seq.step(kx_test::share_data(core::ControlPdu{core::ControlAction::RequestControl, 0, 0}), w));
  ASSERT_EQ(seq.next_pdu_hint(), PduHint::AnyRdp);
  Bytes fastpath = {0x04, 0x06, 0x00, 0x10, 0x1e, 0x00};  // a fast-path scancode event
  Bytes slow_input = kx_test::share_data(core::InputPdu{});
  ASSERT_TRUE(seq.step(fastpath, w));
  ASSERT_TRUE(seq.step(clip, w));
  ASSERT_TRUE(seq.step(slow_input, w));
  ASSERT_TRUE(seq.step(kx_test::share_data(core::FontListPdu{}), w));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(seq.input_events(), (std::vector<Bytes>{fastpath, slow_input}));

  auto sent = run_sends(seq);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(std::get<core::SynchronizePdu>(sent[0]).target_user, 0);
  EXPECT_EQ(std::get<core::ControlPdu>(sent[1]).action, core::ControlAction::Cooperate);
  auto granted = std::get<core::ControlPdu>(sent[2]);
  EXPECT_EQ(granted.action, core::ControlAction::GrantedControl);
  EXPECT_EQ(granted.grant_id, 1002);
  EXPECT_EQ(granted.control_id, 1002u);
  EXPECT_EQ(std::get<core::FontMapPdu>(sent[3]).map_flags, 0x0003);
}

TEST(Finalization, TolerancesAndErrors) {
  Bytes junk = {0x03, 0x00, 0x00, 0x08, 0x02, 0xf0, 0x80, 0xff};
  FinalizationSequence seq(1002, 1003);
  Bytes out;
  base::ByteWriter w(out);
  ASSERT_TRUE(seq.step(junk, w));  // undecodable: still advances
  EXPECT_EQ(seq.state(), FinalizationState::WaitControlCooperate);
  // A Font List right after Synchronize counts as the Control (Cooperate).
  ASSERT_TRUE(seq.step(kx_test::share_data(core::FontListPdu{}), w));
  EXPECT_EQ(seq.state(), FinalizationState::WaitRequestControl);
  auto r = seq.step(junk, w);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_sequence_kind(r.error(), SequenceErrorKind::Decode));
}

TEST(Finalization, OversizedBacklogEndsTheConnection) {
  FinalizationSequence seq(1002, 1003);
  Bytes out;
  base::ByteWriter w(out);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(seq.step(kx_test::share_data(core::SynchronizePdu{}), w));
  Bytes fastpath = {0x04, 0x06, 0x00, 0x10, 0x1e, 0x00};
  base::Result<size_t> r = size_t{0};
  size_t n = 0;
  while ((r = seq.step(fastpath, w)) && n < kMaxBacklogPdus + 10) ++n;
  ASSERT_FALSE(r);
  EXPECT_EQ(n, kMaxBacklogPdus);
  EXPECT_NE(r.error().to_string().find("Font List"), std::string::npos);
}

}  // namespace
