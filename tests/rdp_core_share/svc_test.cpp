#include "common/rdp/core/svc.hpp"

#include <gtest/gtest.h>

#include "common/rdp/core/mcs.hpp"

namespace {

using namespace rdp::core;
using base::Bytes;

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return b;
}

TEST(Svc, ChunkingBoundaries) {
  struct Case {
    size_t size;
    std::vector<size_t> chunks;
  } cases[] = {
      {0, {0}},
      {1, {1}},
      {1600, {1600}},
      {1601, {1600, 1}},
      {3200, {1600, 1600}},
      {5000, {1600, 1600, 1600, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    rdp::SvcMessage m{pattern(c.size), kChannelFlagShowProtocol};
    std::vector<Bytes> out;
    chunk_svc_message(m, out);
    ASSERT_EQ(out.size(), c.chunks.size());
    SvcReassembler r;
    for (size_t i = 0; i < out.size(); ++i) {
      auto chunk = decode_svc_chunk(out[i]);
      ASSERT_TRUE(chunk);
      EXPECT_EQ(chunk->header.length, c.size);
      EXPECT_EQ(chunk->data.size(), c.chunks[i]);
      EXPECT_EQ((chunk->header.flags & kChannelFlagFirst) != 0, i == 0);
      EXPECT_EQ((chunk->header.flags & kChannelFlagLast) != 0, i + 1 == out.size());
      EXPECT_TRUE(chunk->header.flags & kChannelFlagShowProtocol);
      auto done = r.push(out[i]);
      ASSERT_TRUE(done) << done.error().to_string();
      if (i + 1 == out.size()) {
        ASSERT_TRUE(done->has_value());
        EXPECT_EQ(Bytes((*done)->begin(), (*done)->end()), m.data);
      } else {
        EXPECT_FALSE(done->has_value());
      }
    }
  }
}

TEST(Svc, SmallChunkSizeAndHeaderBytes) {
  std::vector<Bytes> out;
  chunk_svc_message({Bytes{1, 2, 3}, 0}, out, 2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(base::to_hex(out[0]), "03000000010000000102");
  EXPECT_EQ(base::to_hex(out[1]), "030000000200000003");
}

TEST(Svc, FramesCarryOneChunkEachInSendData) {
  std::vector<rdp::SvcMessage> msgs{{pattern(2000), kChannelFlagShowProtocol}, {pattern(5), 0}};
  auto frames = encode_svc_messages(msgs, 1002, 1004, true);
  ASSERT_TRUE(frames) << frames.error().to_string();
  base::ByteView rest(*frames);
  std::vector<size_t> sizes;
  SvcReassembler r;
  std::vector<Bytes> complete;
  while (!rest.empty()) {
    const size_t len = (rest[2] << 8) | rest[3];
    auto pdu = decode_mcs_frame(rest.first(len));
    ASSERT_TRUE(pdu) << pdu.error().to_string();
    const auto* sdi = std::get_if<SendDataIndication>(&*pdu);
    ASSERT_NE(sdi, nullptr);
    EXPECT_EQ(sdi->initiator, 1002);
    EXPECT_EQ(sdi->channel_id, 1004);
    sizes.push_back(sdi->user_data.size());
    auto done = r.push(sdi->user_data);
    ASSERT_TRUE(done);
    if (done->has_value()) complete.emplace_back((*done)->begin(), (*done)->end());
    rest = rest.subspan(len);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1608, 408, 13}));
  ASSERT_EQ(complete.size(), 2u);
  EXPECT_EQ(complete[0], msgs[0].data);
  EXPECT_EQ(complete[1], msgs[1].data);
  // The client direction uses Send Data Request.
  auto req = encode_svc_messages(std::span(msgs).last(1), 1007, 1004, false);
  ASSERT_TRUE(req);
  auto pdu = decode_mcs_frame(*req);
  ASSERT_TRUE(pdu);
  EXPECT_TRUE(std::holds_alternative<SendDataRequest>(*pdu));
}

Bytes chunk(std::uint32_t total, std::uint32_t flags, const Bytes& data) {
  base::ByteWriter w;
  encode_channel_pdu_header({total, flags}, w);
  w.bytes(data);
  return w.take();
}

TEST(Svc, ReassemblyFaults) {
  {  // a continuation with no message open
    SvcReassembler r;
    EXPECT_FALSE(r.push(chunk(4, kChannelFlagLast, {1, 2})));
  }
  {  // a new FIRST drops the unfinished message and starts over
    SvcReassembler r;
    ASSERT_TRUE(r.push(chunk(4, kChannelFlagFirst, {1, 2})));
    auto m = r.push(chunk(2, kChannelFlagFirst | kChannelFlagLast, {9, 9}));
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->has_value());
    EXPECT_EQ((*m)->size(), 2u);
  }
  {  // chunks that run past the announced length
    SvcReassembler r;
    ASSERT_TRUE(r.push(chunk(3, kChannelFlagFirst, {1, 2})));
    EXPECT_FALSE(r.push(chunk(3, kChannelFlagLast, {3, 4})));
  }
  {  // a message that ends short of its announced length
    SvcReassembler r;
    ASSERT_TRUE(r.push(chunk(6, kChannelFlagFirst, {1, 2})));
    EXPECT_FALSE(r.push(chunk(6, kChannelFlagLast, {3})));
    EXPECT_FALSE(r.push(chunk(1, kChannelFlagFirst | kChannelFlagLast, {1, 2})));
  }
  {  // compressed data, and a header cut short
    SvcReassembler r;
    EXPECT_FALSE(
        r.push(chunk(1, kChannelFlagFirst | kChannelFlagLast | kChannelPacketCompressed, {1})));
    EXPECT_FALSE(r.push(Bytes{1, 2, 3}));
  }
}

TEST(Svc, OversizedMessageIsRefusedAndTheChannelGoesOn) {
  SvcReassembler r(8);
  // Announced too large: refused at once, its later chunks are skipped.
  auto first = r.push(chunk(100, kChannelFlagFirst, {1, 2, 3}));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code(), kSvcMessageTooLarge);
  auto next = r.push(chunk(100, 0, {4}));
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->has_value());
  ASSERT_TRUE(r.push(chunk(100, kChannelFlagLast, {5})));
  // The next message arrives whole.
  auto ok = r.push(chunk(3, kChannelFlagFirst | kChannelFlagLast, {7, 8, 9}));
  ASSERT_TRUE(ok);
  ASSERT_TRUE(ok->has_value());
  EXPECT_EQ((*ok)->size(), 3u);
}

TEST(Svc, DefaultCapIsEightMebibytes) {
  SvcReassembler r;
  EXPECT_TRUE(r.push(chunk(8388608, kChannelFlagFirst, {1})));
  SvcReassembler r2;
  auto over = r2.push(chunk(8388609, kChannelFlagFirst, {1}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), kSvcMessageTooLarge);
}

class EchoChannel : public SvcProcessor {
 public:
  explicit EchoChannel(std::string name) : name_(std::move(name)) {}
  std::string_view channel_name() const override { return name_; }
  base::Result<std::vector<rdp::SvcMessage>> start() override {
    return std::vector<rdp::SvcMessage>{{Bytes{'h', 'i'}, kChannelFlagShowProtocol}};
  }
  base::Result<std::vector<rdp::SvcMessage>> process(base::ByteView payload) override {
    ++calls;
    return std::vector<rdp::SvcMessage>{{Bytes(payload.begin(), payload.end()), 0}};
  }
  int calls = 0;

 private:
  std::string name_;
};

class OtherChannel : public EchoChannel {
 public:
  OtherChannel() : EchoChannel("rdpsnd") {}
};

TEST(Svc, StaticChannelSetRoutesByIdAndType) {
  StaticChannelSet set;
  EXPECT_EQ(set.insert(std::make_unique<EchoChannel>("cliprdr")), nullptr);
  EXPECT_EQ(set.insert(std::make_unique<OtherChannel>()), nullptr);
  EXPECT_EQ(set.size(), 2u);
  // The same concrete type replaces the earlier processor.
  auto old = set.insert(std::make_unique<EchoChannel>("cliprdr"));
  EXPECT_NE(old, nullptr);
  EXPECT_EQ(set.size(), 2u);

  EXPECT_TRUE(set.attach_channel_id("CLIPRDR", 1004));  // names compare without case
  EXPECT_TRUE(set.attach_channel_id(std::string_view("rdpsnd\0", 7), 1005));
  EXPECT_FALSE(set.attach_channel_id("rdpdr", 1006));
  EXPECT_EQ(set.channel_id_of<OtherChannel>(), 1005);
  EXPECT_EQ(set.channel_id_by_name("cliprdr"), 1004);
  ASSERT_NE(set.get<OtherChannel>(), nullptr);
  EXPECT_EQ(set.get_by_channel_id(1005), set.get<OtherChannel>());
  EXPECT_EQ(set.type_of_name("RDPSND"), std::type_index(typeid(OtherChannel)));

  std::vector<Bytes> chunks;
  chunk_svc_message({pattern(2000), 0}, chunks);
  auto partial = set.process_chunk(1004, chunks[0]);
  ASSERT_TRUE(partial);
  ASSERT_TRUE(partial->has_value());
  EXPECT_TRUE((*partial)->empty());
  auto replies = set.process_chunk(1004, chunks[1]);
  ASSERT_TRUE(replies);
  ASSERT_TRUE(replies->has_value());
  ASSERT_EQ((*replies)->size(), 1u);
  EXPECT_EQ((**replies)[0].data, pattern(2000));
  EXPECT_EQ(set.get<EchoChannel>()->calls, 1);
  EXPECT_EQ(set.get<OtherChannel>()->calls, 0);

  auto unknown = set.process_chunk(2000, chunks[1]);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->has_value());
}

TEST(Svc, ChannelFaultStaysOnItsChannel) {
  StaticChannelSet set;
  set.insert(std::make_unique<EchoChannel>("cliprdr"));
  set.insert(std::make_unique<OtherChannel>());
  set.attach_channel_id("cliprdr", 1004);
  set.attach_channel_id("rdpsnd", 1005);
  std::vector<Bytes> big;
  chunk_svc_message({pattern(3000), 0}, big);
  ASSERT_TRUE(set.process_chunk(1005, big[0]));  // rdpsnd has a message open
  auto bad = set.process_chunk(1004, chunk(kMaxSvcMessageSize + 1, kChannelFlagFirst, {1}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), kSvcMessageTooLarge);
  EXPECT_NE(bad.error().to_string().find("cliprdr"), std::string::npos);
  auto done = set.process_chunk(1005, big[1]);
  ASSERT_TRUE(done);
  ASSERT_TRUE(done->has_value());
  EXPECT_EQ((*done)->size(), 1u);
}

}  // namespace
