#include "client/src/gfx.hpp"

#include <gtest/gtest.h>

#include "common/rdp/egfx/avc.hpp"
#include "common/rdp/egfx/segmented.hpp"

namespace {

using namespace kx_rdp::gfx;
namespace egfx = rdp::egfx;
using base::Bytes;
using base::from_hex;

Bytes msg(std::initializer_list<egfx::Pdu> pdus) {
  Bytes all;
  for (const auto& p : pdus) {
    auto b = egfx::encode_pdu(p);
    EXPECT_TRUE(b) << b.error().to_string();
    all.insert(all.end(), b->begin(), b->end());
  }
  return egfx::wrap_segmented(all);
}

egfx::Pdu avc(std::uint16_t surface, const Bytes& bits) {
  auto s = egfx::encode_avc420_stream({{{0, 0, 64, 64}}, {{22, false, 100}}}, bits);
  return egfx::WireToSurface1{
      surface, egfx::RDPGFX_CODECID_AVC420, egfx::GFX_PIXEL_FORMAT_XRGB_8888, {0, 0, 64, 64}, *s};
}

Bytes reply(int i) { return Bytes{static_cast<std::uint8_t>(i)}; }

std::vector<Bytes> replies(int n, int from = 0) {
  std::vector<Bytes> v;
  for (int i = 0; i < n; ++i) v.push_back(reply(from + i));
  return v;
}

// The hold queue's waits for a batch of b replies captured with n frames: every reply but the
// last stands for at most one frame, the last takes the rest. Checked through the number of
// acknowledgements each reply needs.
TEST(GatedGfx, WaitsOfABatch) {
  struct Case {
    int b;
    std::uint64_t n;
    std::vector<int> acks_before_each;  // acks needed before reply k is released (cumulative)
  } cases[] = {
      {3, 3, {1, 2, 3}}, {1, 3, {3}}, {3, 1, {1, 1, 1}}, {3, 5, {1, 2, 5}}, {2, 0, {0, 0}},
  };
  for (auto& c : cases) {
    GatedGfx g(std::make_shared<H264Link>(64, 64), false);
    ASSERT_TRUE(g.start(7));
    g.enqueue(c.n, replies(c.b));
    std::vector<int> released_at(c.b, -1);
    int got = 0;
    auto note = [&](std::vector<Bytes> msgs, int acks) {
      for (auto& m : msgs) released_at[m[0]] = acks, ++got;
    };
    note(g.release_ready(), 0);
    for (int acks = 1; got < c.b && acks <= 10; ++acks) {
      auto r = g.browser_ack();
      if (r) {
        EXPECT_EQ(r->channel_id, 7u);
        note(std::move(r->messages), acks);
      }
    }
    EXPECT_EQ(released_at, c.acks_before_each) << "b=" << c.b << " n=" << c.n;
    EXPECT_EQ(g.held(), 0u);
  }
}

TEST(GatedGfx, PlaceholdersHoldLaterReplies) {
  GatedGfx g(std::make_shared<H264Link>(64, 64), false);
  ASSERT_TRUE(g.start(3));
  g.enqueue(2, {});          // two frames, no reply
  g.enqueue(1, replies(1));  // one frame, one reply
  EXPECT_TRUE(g.release_ready().empty());
  EXPECT_EQ(g.held(), 1u);
  EXPECT_FALSE(g.browser_ack());
  EXPECT_FALSE(g.browser_ack());
  auto r = g.browser_ack();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->messages, replies(1));
  // More acknowledgements than frames do nothing.
  EXPECT_FALSE(g.browser_ack());
}

TEST(GatedGfx, CloseDropsTheHeldReplies) {
  GatedGfx g(std::make_shared<H264Link>(64, 64), false);
  ASSERT_TRUE(g.start(3));
  g.enqueue(2, replies(2));
  EXPECT_EQ(g.held(), 2u);
  g.close();
  EXPECT_EQ(g.held(), 0u);
  EXPECT_FALSE(g.channel_id());
  EXPECT_FALSE(g.force_release());
  ASSERT_TRUE(g.start(4)) << "the channel may open again";
  EXPECT_EQ(g.channel_id(), 4u);
}

TEST(GatedGfx, ForceReleaseWithOnlyPlaceholdersEmptiesTheQueue) {
  GatedGfx only(std::make_shared<H264Link>(64, 64), false);
  ASSERT_TRUE(only.start(3));
  only.enqueue(2, {});
  only.enqueue(5, {});
  EXPECT_FALSE(only.force_release());
  EXPECT_FALSE(only.browser_ack()) << "the queue is empty";
}

TEST(GatedGfx, ForceReleaseDropsThePlaceholderAndFreesBothReplies) {
  GatedGfx g(std::make_shared<H264Link>(64, 64), false);
  ASSERT_TRUE(g.start(3));
  g.enqueue(2, {});             // [placeholder 2]
  g.enqueue(1, replies(1));     // [.., reply0 waits 1]
  g.enqueue(0, replies(1, 1));  // [.., reply1 waits 0]
  auto r = g.force_release();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->messages, (std::vector<Bytes>{reply(0), reply(1)}));
  EXPECT_EQ(g.held(), 0u);
}

TEST(GatedGfx, CapabilitiesCarryTheHevcWishOnlyWhenAsked) {
  for (bool wish : {false, true}) {
    auto link = std::make_shared<H264Link>(64, 64);
    SizeTracker t(link, wish);
    auto caps = t.capabilities();
    ASSERT_EQ(caps.size(), 2u);
    EXPECT_EQ(caps[0].version, egfx::RDPGFX_CAPVERSION_81);
    EXPECT_EQ(caps[0].flags, wish ? 0x40000012u : 0x12u);
    EXPECT_EQ(caps[1].version, egfx::RDPGFX_CAPVERSION_8);
    EXPECT_EQ(caps[1].flags, 0x02u);
  }
}

TEST(H264Link, CodecDecisionIsSticky) {
  H264Link link(64, 64);
  Bytes hevc_key = from_hex(
      "0000000140010c01"
      "0000000142010101"
      "0000000144010c"
      "000000012601af");
  Bytes hevc_p = from_hex("00000001020101");
  Bytes h264_sps = from_hex(
      "0000000167640028ac"
      "0000000168ee3c80"
      "0000000165888400");
  EXPECT_FALSE(link.is_hevc(from_hex("0000000141e0")));
  EXPECT_TRUE(link.is_hevc(hevc_key));
  EXPECT_TRUE(link.is_hevc(hevc_p));
  EXPECT_FALSE(link.is_hevc(h264_sps));
  EXPECT_FALSE(link.is_hevc(hevc_p)) << "no parameter set: the decision stays H.264";
}

TEST(GatedGfx, BitstreamsAreCapturedAndFrameAcksHeldUntilTheBrowserAcks) {
  auto link = std::make_shared<H264Link>(800, 600);
  GatedGfx g(link, false);
  auto adv = g.start(9);
  ASSERT_TRUE(adv);
  ASSERT_EQ(adv->size(), 1u);
  auto caps = egfx::decode_pdu(adv->front());
  ASSERT_TRUE(caps);
  EXPECT_EQ(std::get<egfx::CapsAdvertise>(*caps).sets.size(), 2u);

  Bytes unit1 = from_hex(
      "0000000167420c1f"
      "0000000168ce"
      "0000000165b8");
  Bytes unit2 = from_hex("0000000141e2");
  auto r = g.process(
      9, msg({egfx::CapsConfirm{{egfx::RDPGFX_CAPVERSION_81, 0x10, {}}},
              egfx::ResetGraphics{1280, 720, {{0, 0, 1279, 719, 1}}},
              egfx::CreateSurface{1, 1280, 720, egfx::GFX_PIXEL_FORMAT_XRGB_8888},
              egfx::MapSurfaceToOutput{1, 0, 0}, egfx::StartFrame{0, 1}, avc(1, unit1),
              egfx::EndFrame{1}, egfx::StartFrame{0, 2}, avc(1, unit2), egfx::EndFrame{2}}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->empty()) << "both acknowledgements wait for the browser";
  EXPECT_EQ(link->size(), std::make_pair(1280u, 720u));
  auto units = link->drain();
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0], unit1);
  EXPECT_EQ(units[1], unit2);
  EXPECT_EQ(g.held(), 2u);

  auto a1 = g.browser_ack();
  ASSERT_TRUE(a1);
  ASSERT_EQ(a1->messages.size(), 1u);
  auto ack = egfx::decode_pdu(a1->messages[0]);
  ASSERT_TRUE(ack);
  EXPECT_EQ(std::get<egfx::FrameAcknowledge>(*ack).frame_id, 1u);
  auto a2 = g.browser_ack();
  ASSERT_TRUE(a2);
  EXPECT_EQ(std::get<egfx::FrameAcknowledge>(*egfx::decode_pdu(a2->messages[0])).frame_id, 2u);

  // A frame without video: its acknowledgement goes at once.
  auto r2 = g.process(9, msg({egfx::StartFrame{0, 3}, egfx::EndFrame{3}}));
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->size(), 1u);

  // A wire-to-surface command for an unknown surface is swallowed; the unit is still counted.
  auto r3 = g.process(9, msg({egfx::StartFrame{0, 4}, avc(5, unit2)}));
  ASSERT_TRUE(r3) << r3.error().to_string();
  // Any other failure is returned.
  EXPECT_FALSE(g.process(9, from_hex("e004ffff")));
}

TEST(CaptureDecoder, BlankFrameFollowsResetGraphicsAndIsReused) {
  auto link = std::make_shared<H264Link>(64, 64);
  SizeTracker t(link, false);
  CaptureDecoder d(link);
  t.on_reset_graphics(1280, 720);
  auto f1 = d.decode(from_hex("0000000165"));
  ASSERT_TRUE(f1);
  EXPECT_EQ(f1->width, 1280u);
  EXPECT_EQ(f1->height, 720u);
  EXPECT_EQ(f1->pixels->size(), 3'686'400u);
  auto f2 = d.decode(from_hex("0000000141"));
  EXPECT_EQ(f2->pixels.get(), f1->pixels.get()) << "no allocation per bitstream";
  EXPECT_EQ(link->frames(), 2u);
  // The largest Reset Graphics size allocates nothing (4 GiB of pixels nobody reads).
  t.on_reset_graphics(32766, 32766);
  auto big = d.decode(from_hex("0000000141"));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->width, 32766u);
  EXPECT_EQ(big->pixels, nullptr);
}

}  // namespace
