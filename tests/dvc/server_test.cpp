#include "server/rdp/dvc/server.hpp"

#include <gtest/gtest.h>

#include "common/rdp/core/pdu_error.hpp"
#include "common/rdp/drdynvc/pdu.hpp"

namespace {

using namespace tessel::dvc;
using base::Bytes;
using base::from_hex;
using base::to_hex;
namespace pdu = rdp::drdynvc;

// Records what the server calls; answers start with one small message.
struct Calls {
  std::vector<std::string> log;
  std::vector<Bytes> messages;
};

class RecordingProcessor : public DvcProcessor {
 public:
  RecordingProcessor(std::string name, Calls* calls) : name_(std::move(name)), calls_(calls) {}
  std::string_view channel_name() const override { return name_; }
  base::Result<DvcMessages> start(std::uint32_t id) override {
    calls_->log.push_back(fmt::format("start {}", id));
    DvcMessages m;
    m.push_back(std::make_unique<rdp::RawEncodable>("hello", Bytes{1, 2, 3}));
    return m;
  }
  base::Result<DvcMessages> process(std::uint32_t id, base::ByteView payload) override {
    calls_->log.push_back(fmt::format("process {} {}", id, payload.size()));
    calls_->messages.emplace_back(payload.begin(), payload.end());
    return DvcMessages{};
  }
  void close(std::uint32_t id) override { calls_->log.push_back(fmt::format("close {}", id)); }

 private:
  std::string name_;
  Calls* calls_;
};

class EchoLike : public RecordingProcessor {
  using RecordingProcessor::RecordingProcessor;
};

Bytes caps_rsp() { return from_hex("50000200"); }
Bytes create_rsp(std::uint8_t id, std::uint32_t status) {
  return *pdu::encode_client_pdu(pdu::CreateResponsePdu{{}, id, pdu::CreationStatus{status}});
}
Bytes data_first(std::uint32_t id, std::uint32_t length, size_t n) {
  pdu::DataFirstPdu p{{pdu::FieldType::for_value(id), {2}, pdu::Cmd::DataFirst}, id, length, Bytes(n, 0xAB)};
  return *pdu::encode_client_pdu(pdu::DrdynvcDataPdu(p));
}
Bytes data(std::uint32_t id, size_t n) {
  pdu::DataPdu p{{pdu::FieldType::for_value(id), {0}, pdu::Cmd::Data}, id, Bytes(n, 0xCD)};
  return *pdu::encode_client_pdu(pdu::DrdynvcDataPdu(p));
}

struct Fixture : ::testing::Test {
  Calls calls;
  DrdynvcServer server;
  void SetUp() override {
    server.with_dynamic_channel(std::make_unique<EchoLike>("ECHO", &calls))
        .with_dynamic_channel(std::make_unique<RecordingProcessor>("AUDIO_INPUT", &calls))
        .with_dynamic_channel(std::make_unique<RecordingProcessor>("Microsoft::Windows::RDS::Graphics", &calls));
  }
  void open_all() {
    ASSERT_EQ(server.process(caps_rsp())->size(), 3u);
    for (std::uint8_t id = 0; id < 3; ++id) ASSERT_TRUE(server.process(create_rsp(id, 0)));
    calls.log.clear();
  }
};

TEST_F(Fixture, CapabilityExchangeAndCreation) {
  auto start = server.start();
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(to_hex(start[0].data), "500002000000000000000000");
  EXPECT_EQ(start[0].flags, 0x10u);
  EXPECT_EQ(server.debug_string(),
            "DrdynvcServer([0:ECHO (Pending), 1:AUDIO_INPUT (Pending), 2:Microsoft::Windows::RDS::Graphics (Pending)])");

  auto creates = server.process(caps_rsp());
  ASSERT_TRUE(creates);
  ASSERT_EQ(creates->size(), 3u);
  EXPECT_EQ(to_hex((*creates)[0].data), "10004543484f00");
  EXPECT_EQ(server.entry(2)->state.kind, DynamicChannelState::Creation);
  EXPECT_TRUE(server.process(caps_rsp())->empty());  // nothing is created twice

  auto opened = server.process(create_rsp(1, 0));
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->size(), 1u);
  EXPECT_EQ(to_hex((*opened)[0].data), "3001010203");  // start's message as one DYNVC_DATA
  EXPECT_EQ(calls.log, std::vector<std::string>{"start 1"});

  auto failed = server.process(create_rsp(2, 0x80004005));
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->empty());
  EXPECT_EQ(server.entry(2)->state.debug(), "CreationFailed(2147500037)");
  EXPECT_EQ(server.get_channel_id_by_name("Microsoft::Windows::RDS::Graphics"), 2u);

  auto again = server.process(create_rsp(1, 0));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().to_string().find("invalid channel state"), std::string::npos);
  auto unknown = server.process(create_rsp(7, 0));
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().to_string().find("invalid channel id"), std::string::npos);

  // A positive status is a success too (an HRESULT).
  auto positive = server.process(create_rsp(0, 1));
  ASSERT_TRUE(positive);
  EXPECT_EQ(server.entry(0)->state.kind, DynamicChannelState::Opened);
}

TEST_F(Fixture, DataForChannelNotOpenedIsRefused) {
  ASSERT_TRUE(server.process(caps_rsp()));
  auto r = server.process(data(1, 10));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("invalid channel state"), std::string::npos);
  EXPECT_TRUE(server.entry(1)->buffer.empty());
}

TEST_F(Fixture, Reassembly) {
  open_all();
  struct Step {
    Bytes pdu;
    std::vector<size_t> delivered;  // message sizes handed to process after this PDU
  };
  std::vector<Step> steps = {
      {data_first(1, 4000, 1590), {}},
      {data(1, 1590), {}},
      {data(1, 820), {4000}},
      // A new DATA_FIRST while one is in progress drops the old message.
      {data_first(1, 4000, 1590), {}},
      {data_first(1, 10, 10), {10}},
      {data(1, 5), {5}},
      // Overshoot drops the whole message; the next DATA stands alone.
      {data_first(1, 100, 60), {}},
      {data(1, 50), {}},
      {data(1, 7), {7}},
      // Length 0 and no data: an empty message.
      {data_first(1, 0, 0), {0}},
      // A DATA_FIRST smaller than its data is kept, then the next DATA overshoots.
      {data_first(1, 5, 10), {}},
      {data(1, 1), {}},
      {data(1, 3), {3}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    calls.messages.clear();
    auto r = server.process(steps[i].pdu);
    ASSERT_TRUE(r) << i << ": " << r.error().to_string();
    std::vector<size_t> got;
    for (auto& m : calls.messages) got.push_back(m.size());
    EXPECT_EQ(got, steps[i].delivered) << "step " << i;
  }
}

TEST_F(Fixture, OversizedMessageIsRefusedForItsChannelOnly) {
  open_all();
  auto r = server.process(data_first(1, kMaxDvcMessage + 1, 1590));
  ASSERT_FALSE(r);
  // The rest of the oversized message is dropped, not taken as messages of their own.
  calls.messages.clear();
  size_t left = kMaxDvcMessage + 1 - 1590;
  while (left > 0) {
    size_t n = std::min<size_t>(left, 1590);
    ASSERT_TRUE(server.process(data(1, n)));
    left -= n;
  }
  EXPECT_TRUE(calls.messages.empty());
  ASSERT_TRUE(server.process(data(1, 4)));
  ASSERT_EQ(calls.messages.size(), 1u);
  // Other channels are unaffected.
  ASSERT_TRUE(server.process(data(0, 2)));
  EXPECT_EQ(calls.messages.size(), 2u);
}

TEST_F(Fixture, CloseAndTypeIndex) {
  open_all();
  EXPECT_EQ(server.channel_id_of_type<EchoLike>(), 0u);
  ASSERT_TRUE(server.process(from_hex("4000"))->empty());
  EXPECT_EQ(calls.log, std::vector<std::string>{"close 0"});
  EXPECT_FALSE(server.channel_id_of_type<EchoLike>());
  auto after = server.process(data(0, 3));
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().to_string().find("invalid channel id"), std::string::npos);
  EXPECT_TRUE(server.process(from_hex("4009"))->empty());  // unknown id: ignored

  auto add = server.add_dynamic_channel(std::make_unique<RecordingProcessor>("URBDRC", &calls));
  EXPECT_EQ(to_hex(add.data), "1003555242445243" "00");  // fresh id 3, never reused
  EXPECT_EQ(server.entry(3)->state.kind, DynamicChannelState::Creation);
  EXPECT_FALSE(server.channel_id_of_type<RecordingProcessor>() == 3u);
}

TEST(DrdynvcServer, AddChannelWithTwoByteIdAndNameLookup) {
  Calls calls;
  DrdynvcServer s;
  s.set_next_channel_id_for_test(300);
  auto add = s.add_dynamic_channel(std::make_unique<RecordingProcessor>("X", &calls));
  EXPECT_EQ(to_hex(add.data), "112c015800");
  s.add_dynamic_channel(std::make_unique<RecordingProcessor>("X", &calls));
  EXPECT_EQ(s.get_channel_id_by_name("X"), 300u);
  EXPECT_FALSE(s.get_channel_id_by_name("Y"));
}

TEST(DrdynvcServer, DropClosesOnlyOpenedChannels) {
  Calls calls;
  {
    DrdynvcServer s;
    s.with_dynamic_channel(std::make_unique<RecordingProcessor>("A", &calls))
        .with_dynamic_channel(std::make_unique<RecordingProcessor>("B", &calls));
    ASSERT_TRUE(s.process(caps_rsp()));
    ASSERT_TRUE(s.process(create_rsp(0, 0)));
    calls.log.clear();
  }
  EXPECT_EQ(calls.log, std::vector<std::string>{"close 0"});
}

TEST(DrdynvcServer, UndecodablePayloadIsAnError) {
  DrdynvcServer s;
  auto r = s.process(from_hex("00"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("invalid cmd"), std::string::npos);
}

}  // namespace
