// The graphics pipeline of one connection: capability evaluation, surface set-up and frame
// order on the wire, admission control (in-flight limit, drop markers, acknowledgement lag),
// recovery after a failed batch, round-trip samples, the adaptive controller and blank-screen
// recovery, with a fake encoder and the real graphics server.
#include "tests/h264/harness.hpp"

namespace {

using namespace h264test;
namespace eg = rdp::egfx;
struct Cmd {
  static constexpr std::uint16_t kResetGraphics = eg::RDPGFX_CMDID_RESETGRAPHICS;
  static constexpr std::uint16_t kCreateSurface = eg::RDPGFX_CMDID_CREATESURFACE;
  static constexpr std::uint16_t kMapSurfaceToOutput = eg::RDPGFX_CMDID_MAPSURFACETOOUTPUT;
  static constexpr std::uint16_t kStartFrame = eg::RDPGFX_CMDID_STARTFRAME;
  static constexpr std::uint16_t kWireToSurface1 = eg::RDPGFX_CMDID_WIRETOSURFACE_1;
  static constexpr std::uint16_t kEndFrame = eg::RDPGFX_CMDID_ENDFRAME;
  static constexpr std::uint16_t kCapsConfirm = eg::RDPGFX_CMDID_CAPSCONFIRM;
  static constexpr std::uint16_t kCodecAvc420 = eg::RDPGFX_CODECID_AVC420;
};


TEST(EgfxCapabilities, AvcSupportAndHevcWishByCapabilitySet) {
  using namespace tessel;
  struct Case {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sets;
    bool avc;
    bool hevc;
  };
  const Case cases[] = {
      {{{kGfxCapV8, 0x2}}, false, false},
      {{{kGfxCapV10, 0x2}}, false, false},
      {{{kGfxCapV101, 0x0}}, false, false},
      {{{kGfxCapV102, 0x20}}, false, false},
      {{{kGfxCapV107, 0x20}}, false, false},
      {{{kGfxCapV102, 0x0}}, true, false},
      {{{kGfxCapV106Err, 0x2}}, true, false},
      {{{kGfxCapV107, 0x2}}, true, false},
      {{{kGfxCapV81, 0x12}}, true, false},
      {{{kGfxCapV81, 0x40000012}}, true, true},
      {{{kGfxCapV81, 0x40000002}}, false, true},
      {{{0x00090000, 0x10}, {kGfxCapV81, 0x12}}, true, false},
      {{{kGfxCapV8, 0x2}, {kGfxCapV81, 0x13}, {kGfxCapV104, 0x0}}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.sets));
    Rig rig;
    auto reply = rig.connect(c.sets);
    std::lock_guard l(rig.pipeline->state()->mutex);
    EXPECT_EQ(rig.st().supports_avc, c.avc);
    EXPECT_EQ(rig.st().wants_hevc, c.hevc);
    EXPECT_EQ(rig.st().ready, c.avc);
    // A declined client gets no CapabilitiesConfirm and stays on bitmaps.
    EXPECT_EQ(reply.size(), c.avc ? 1u : 0u);
    if (c.avc) {
      EXPECT_EQ(reply[0].cmd, Cmd::kCapsConfirm);
    }
    EXPECT_EQ(rig.discard->load(), !c.avc);
  }
}

TEST(EgfxPipeline, NothingBeforeReadyThenSetUpThenIdr) {
  Rig rig;
  auto r = rig.submit();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);  // no connection: bitmap path
  auto triple = rig.factory->build_server_with_handle();
  r = rig.submit();
  EXPECT_FALSE(*r);
  Rig rig2;
  rig2.connect();
  r = rig2.submit();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(*r);
  auto p = rig2.sent();
  EXPECT_EQ(cmds(p), (std::vector<std::uint16_t>{Cmd::kResetGraphics, Cmd::kCreateSurface, Cmd::kMapSurfaceToOutput,
                                                 Cmd::kStartFrame, Cmd::kWireToSurface1, Cmd::kEndFrame}));
  ASSERT_EQ(p.size(), 6u);
  EXPECT_EQ(p[0].body.size(), 340u - 8u);
  EXPECT_EQ(u32_at(p[0].body, 0), 64u);
  EXPECT_EQ(p[1].body[6], 0x20);  // XRGB_8888
  // WireToSurface1: AVC420, the whole surface, one region, then Annex-B with SPS and PPS.
  const auto& w2s = p[4].body;
  EXPECT_EQ(w2s[2] | w2s[3] << 8, Cmd::kCodecAvc420);
  EXPECT_EQ(w2s[9] | w2s[10] << 8, 64);
  EXPECT_EQ(w2s[11] | w2s[12] << 8, 48);
  base::Bytes tail(w2s.begin() + 13 + 4 + 4 + 8 + 2, w2s.end());
  EXPECT_EQ(tail, (base::Bytes{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88}));
  std::lock_guard l(rig2.log->mutex);
  ASSERT_EQ(rig2.log->forced.size(), 1u);
  EXPECT_TRUE(rig2.log->forced[0]);
  EXPECT_EQ(rig2.log->created, 1);
}

TEST(EgfxPipeline, InFlightLimitDropMarkersAndQueueBound) {
  auto cfg = Rig::default_config();
  cfg.h264.max_in_flight = 1;
  Rig rig(cfg);
  rig.connect();
  {
    std::lock_guard l(rig.log->mutex);
    rig.log->hold = true;
  }
  ASSERT_TRUE(*rig.submit());  // encoded, not yet out of the encoder
  ASSERT_TRUE(*rig.submit());  // dropped by admission
  {
    std::lock_guard l(rig.log->mutex);
    EXPECT_EQ(rig.log->forced.size(), 1u);
  }
  rig.log->release();
  ASSERT_TRUE(rig.drained());
  (void)rig.sent();
  // A frame the encoder drops comes back as a marker: it never holds the limit.
  {
    std::lock_guard l(rig.log->mutex);
    rig.log->hold = false;
    rig.log->drop_next = true;
  }
  ASSERT_TRUE(*rig.submit());
  ASSERT_TRUE(rig.drained());
  ASSERT_TRUE(*rig.submit());
  ASSERT_TRUE(rig.drained());
  std::lock_guard l(rig.log->mutex);
  EXPECT_EQ(rig.log->forced.size(), 3u);
  // A limit above the queue's bound is held to the bound.
  auto big = Rig::default_config();
  big.h264.max_in_flight = 1000;
  Rig rig2(big);
  rig2.connect();
  {
    std::lock_guard l2(rig2.log->mutex);
    rig2.log->hold = true;
  }
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(*rig2.submit());
  std::lock_guard l2(rig2.log->mutex);
  EXPECT_EQ(rig2.log->forced.size(), std::size_t(h::kMaxQueuedFrames));
}

TEST(EgfxPipeline, FailedBatchSetsTheSurfaceUpAgainAndForcesIdr) {
  Rig rig;
  rig.connect();
  // No sender: the first batch (set-up and frame 1) is lost.
  {
    auto cell = rig.pipeline->sender();
    std::lock_guard l(cell->mutex);
    cell->sender.reset();
  }
  ASSERT_TRUE(*rig.submit());
  ASSERT_TRUE(rig.drained());
  auto [tx, rx] = tessel::create_server_event_channel();
  rig.events.emplace(std::move(rx));
  rig.factory->set_sender(std::move(tx));
  ASSERT_TRUE(*rig.submit());
  auto p = rig.sent();
  EXPECT_EQ(cmds(p), (std::vector<std::uint16_t>{Cmd::kResetGraphics, Cmd::kCreateSurface, Cmd::kMapSurfaceToOutput,
                                                 Cmd::kStartFrame, Cmd::kWireToSurface1, Cmd::kEndFrame}));
  std::lock_guard l(rig.log->mutex);
  ASSERT_EQ(rig.log->forced.size(), 2u);
  EXPECT_TRUE(rig.log->forced[1]);
}

TEST(EgfxPipeline, AcknowledgementsDriveTheLagLimitAndWithheldAcksThrottle) {
  base::ManualClock clock;
  auto cfg = Rig::default_config();
  cfg.h264.ack_backpressure = true;
  cfg.h264.ack_max_lag = 4;
  cfg.h264.max_in_flight = 8;
  Rig rig(cfg, &clock);
  rig.connect();
  auto encoded = [&] {
    std::lock_guard l(rig.log->mutex);
    return rig.log->forced.size();
  };
  // Acknowledged frames flow.
  for (std::uint32_t i = 1; i <= 10; ++i) {
    ASSERT_TRUE(*rig.submit());
    ASSERT_TRUE(rig.drained());
    rig.client_sends(frame_ack(i));
    clock.advance(16ms);
  }
  EXPECT_EQ(encoded(), 10u);
  // Acknowledgements withheld: four more frames, then capture is throttled.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(*rig.submit());
    ASSERT_TRUE(rig.drained());
    clock.advance(16ms);
  }
  EXPECT_EQ(encoded(), 14u);
  EXPECT_TRUE(rig.pipeline->flush_held());
  // Silent for a second: exactly one frame a second gets through.
  clock.advance(1s);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(*rig.submit());
  EXPECT_EQ(encoded(), 15u);
  // Acknowledgements resume: capture recovers at once.
  ASSERT_TRUE(rig.drained());
  rig.client_sends(frame_ack(15));
  EXPECT_FALSE(rig.pipeline->flush_held());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(*rig.submit());
    ASSERT_TRUE(rig.drained());
  }
  EXPECT_EQ(encoded(), 18u);
  // The suspend marker switches the rule off.
  rig.client_sends(frame_ack(15, tessel::kGfxSuspendAcks));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(*rig.submit());
    ASSERT_TRUE(rig.drained());
  }
  EXPECT_EQ(encoded(), 23u);
}

// The session moves graphics off the UDP tunnel on its own (the UDP listener gave the tunnel up):
// the frames the tunnel swallowed are forgotten, so the lag rule does not throttle the TCP
// picture, and the next frame is a key frame.
TEST(EgfxPipeline, LeavingTheTunnelForgetsUnacknowledgedFramesAndForcesAKeyFrame) {
  base::ManualClock clock;
  auto cfg = Rig::default_config();
  cfg.h264.ack_backpressure = true;
  cfg.h264.ack_max_lag = 4;
  cfg.h264.max_in_flight = 8;
  cfg.h264.udp_watchdog = false;
  cfg.cells.egfx_on_udp->store(true);
  auto on_udp = cfg.cells.egfx_on_udp;
  Rig rig(cfg, &clock);
  rig.connect();
  auto encoded = [&] {
    std::lock_guard l(rig.log->mutex);
    return rig.log->forced.size();
  };
  // Over the tunnel nothing is acknowledged (it died): the lag rule stands aside on UDP.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(*rig.submit());
    ASSERT_TRUE(rig.drained());
    clock.advance(16ms);
  }
  ASSERT_EQ(encoded(), 10u);
  on_udp->store(false);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(*rig.submit());
    ASSERT_TRUE(rig.drained());
    clock.advance(16ms);
  }
  EXPECT_EQ(encoded(), 13u) << "the TCP picture is not throttled by frames lost in the tunnel";
  std::lock_guard l(rig.log->mutex);
  ASSERT_GE(rig.log->forced.size(), 12u);
  EXPECT_TRUE(rig.log->forced[10]) << "the first frame over TCP is a key frame";
  EXPECT_FALSE(rig.log->forced[11]);
}

TEST(EgfxPipeline, RoundTripSampleOnlyFromTheFramesOwnSlot) {
  base::ManualClock clock;
  Rig rig(Rig::default_config(), &clock);
  rig.connect();
  auto& s = rig.st();
  auto ring = [&](std::uint32_t slot, std::uint64_t id) {
    std::lock_guard l(s.send_ring->mutex);
    s.send_ring->slots[slot] = h::SendStamp{id, clock.now()};
  };
  struct Case {
    std::uint64_t slot_id;
    std::uint32_t ack;
    bool sample;
  };
  // Slot 5 holding frame 133 (reused), frame 5 (exact), nothing.
  for (const Case c : {Case{133, 5, false}, Case{5, 5, true}, Case{~0ull, 5, false}}) {
    {
      std::lock_guard l(rig.pipeline->state()->mutex);
      s.rtt_min_current = std::numeric_limits<double>::infinity();
    }
    ring(5, c.slot_id);
    clock.advance(40ms);
    rig.client_sends(frame_ack(c.ack));
    std::lock_guard l(rig.pipeline->state()->mutex);
    EXPECT_EQ(std::isfinite(s.rtt_min_current), c.sample) << c.slot_id;
    if (c.sample) {
      EXPECT_NEAR(s.rtt_min_current, 40.0, 0.01);
    }
  }
  // Samples 40, 55, 47 ms: queue delay 0, 15, 7.
  const double want[] = {0, 15, 7};
  int i = 0;
  for (auto ms : {40ms, 55ms, 47ms}) {
    ring(6, 6);
    clock.advance(ms);
    rig.client_sends(frame_ack(6));
    std::lock_guard l(rig.pipeline->state()->mutex);
    EXPECT_NEAR(s.queue_delay_ms, want[i++], 0.01);
  }
}

TEST(EgfxAdaptive, DecreaseHoldIncreaseAndKeyframeBackoff) {
  base::ManualClock clock;
  auto cfg = Rig::default_config();
  cfg.adaptive.enabled = true;
  cfg.h264.ceiling_bps = 6'000'000;
  cfg.adaptive.floor_bps = 750'000;
  cfg.adaptive.increase_bps = 375'000;
  cfg.adaptive.decrease = 0.7f;
  cfg.adaptive.queue_high_ms = 100;
  cfg.adaptive.ewma_alpha = 1.0;
  cfg.adaptive.normal_keyframe_frames = 120;
  cfg.adaptive.stretched_keyframe_frames = 36000;
  Rig rig(cfg, &clock);
  rig.connect();
  std::lock_guard l(rig.pipeline->state()->mutex);
  auto& s = rig.st();
  s.any_ack = true;
  s.warmup_deadline = clock.now();
  auto tick = [&](double queue_ms) {
    clock.advance(300ms);
    s.queue_delay_ms = queue_ms;
    return rig.pipeline->adaptive_tick(s, clock.now());
  };
  auto d = tick(150);  // congested: cut by 0.7 and stretch the key-frame interval
  EXPECT_EQ(d.bitrate, 4'200'000u);
  EXPECT_EQ(d.keyframe_frames, 36000u);
  d = tick(80);  // still congested (above half the threshold): hold
  EXPECT_FALSE(d.bitrate);
  d = tick(40);  // calm: climb
  EXPECT_EQ(d.bitrate, 4'575'000u);
  for (int i = 0; i < 10; ++i) d = tick(0);
  EXPECT_EQ(s.bitrate, 6'000'000u);
  EXPECT_FALSE(s.kf_stretched);
  EXPECT_TRUE(s.force_idr);  // the return to the normal interval is a recovery IDR
  // A run of decreases stops at the floor.
  for (int i = 0; i < 20; ++i) tick(500);
  EXPECT_EQ(s.bitrate, 750'000u);
  // Between intervals nothing runs.
  clock.advance(100ms);
  d = rig.pipeline->adaptive_tick(s, clock.now());
  EXPECT_FALSE(d.bitrate);
}

TEST(EgfxAdaptive, SeedBitrateOnASlowLink) {
  EXPECT_EQ(h::seed_bitrate(true, 10'000'000, 1'250'000, 50, 50), 3'333'333u);
  EXPECT_EQ(h::seed_bitrate(true, 10'000'000, 1'250'000, 50, 49), 10'000'000u);
  EXPECT_EQ(h::seed_bitrate(true, 10'000'000, 5'000'000, 50, 80), 5'000'000u);
  EXPECT_EQ(h::seed_bitrate(true, 10'000'000, 1'250'000, 0, 500), 10'000'000u);
  EXPECT_EQ(h::seed_bitrate(false, 10'000'000, 1'250'000, 50, 500), 10'000'000u);
}

TEST(EgfxBitstream, AnnexBAndLengthPrefixed) {
  h::EncodedFrame f;
  f.keyframe = true;
  f.parameter_sets = {{0x67, 1}, {0x68, 2}};
  f.data = {0, 0, 0, 2, 0x65, 9};
  EXPECT_EQ(h::to_annex_b(f), (base::Bytes{0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 0, 1, 0x65, 9}));
  EXPECT_EQ(h::to_length_prefixed(f), (base::Bytes{0, 0, 0, 2, 0x67, 1, 0, 0, 0, 2, 0x68, 2, 0, 0, 0, 2, 0x65, 9}));
  // A 5-byte unit, then a length of 9 with 3 bytes left: the first unit only.
  h::EncodedFrame bad;
  bad.data = {0, 0, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0, 9, 7, 7, 7};
  EXPECT_EQ(h::to_annex_b(bad), (base::Bytes{0, 0, 0, 1, 1, 2, 3, 4, 5}));
  auto t0 = base::MonoTime{};
  EXPECT_EQ(h::frame_timestamp(t0, t0 + std::chrono::milliseconds(4294967295ull)), 0u);
  EXPECT_EQ(h::frame_timestamp(t0 + 1s, t0), 0u);
}

// A scripted client that acknowledges every frame and reports timeDiffEDR as told.
struct BlankRig {
  explicit BlankRig(bool reactivate, std::uint32_t max_attempts) : rig(config(reactivate, max_attempts), &clock) {}
  static quorix::DisplayPipelineConfig config(bool reactivate, std::uint32_t max_attempts) {
    auto c = Rig::default_config();
    c.blank.enabled = true;
    c.blank.reactivate = reactivate;
    c.blank.max_attempts = max_attempts;
    return c;
  }
  // One frame submitted, shipped, acknowledged and reported; the recovery action it selected.
  std::optional<std::string> frame(std::uint16_t edr) {
    std::uint64_t before_attempts;
    {
      std::lock_guard l(rig.pipeline->state()->mutex);
      before_attempts = rig.st().attempts;
    }
    auto r = rig.submit();
    EXPECT_TRUE(r);
    EXPECT_TRUE(rig.drained());
    std::uint64_t id = rig.st().last_sent_id->load();
    rig.client_sends(frame_ack(static_cast<std::uint32_t>(id)));
    rig.client_sends(qoe(static_cast<std::uint32_t>(id), edr));
    clock.advance(100ms);
    std::lock_guard l(rig.pipeline->state()->mutex);
    if (rig.st().attempts == before_attempts) return std::nullopt;
    if (rig.pipeline->config().reactivation_request->exchange(0) != 0) return std::string("Reactivate");
    return std::string("other");
  }
  base::ManualClock clock;
  Rig rig;
};

TEST(EgfxBlank, ZeroRenderTimeEscalatesReactivateThenDrop) {
  BlankRig b(true, 2);
  b.rig.connect();
  std::vector<std::string> actions;
  for (int i = 0; i < 400 && actions.size() < 2; ++i)
    if (auto a = b.frame(0)) actions.push_back(*a);
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0], "Reactivate");
  // The second step ended the connection.
  (void)b.rig.sent(200ms);
  bool quit = false;
  for (auto& ev : b.rig.other)
    if (auto* q = std::get_if<tessel::event::Quit>(&ev))
      quit = q->reason == "EGFX blank recovery: client decodes but never presents";
  EXPECT_TRUE(quit);
  EXPECT_EQ(b.rig.pipeline->config().blank_drops->load(), 1u);
}

TEST(EgfxBlank, WithoutReactivateRemapRemapDrop) {
  BlankRig b(false, 3);
  b.rig.connect();
  int actions = 0;
  std::size_t surfaces = 0;
  for (int i = 0; i < 600 && actions < 3; ++i) {
    if (b.frame(0)) ++actions;
    for (const auto& p : b.rig.sent(1ms))
      if (p.cmd == Cmd::kCreateSurface) ++surfaces;
  }
  ASSERT_EQ(actions, 3);
  (void)b.rig.sent(100ms);
  bool quit = false;
  for (auto& ev : b.rig.other) quit |= std::holds_alternative<tessel::event::Quit>(ev);
  EXPECT_TRUE(quit);
  EXPECT_EQ(surfaces, 3u);  // the first set-up and two remaps
}

TEST(EgfxBlank, PresentingClientIsNeverTouched) {
  BlankRig b(true, 2);
  b.rig.connect();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(b.frame(12));
  // Latched: a long run of zero reports afterwards changes nothing.
  for (int i = 0; i < 300; ++i) EXPECT_FALSE(b.frame(0));
  EXPECT_TRUE(b.rig.other.empty());
  std::lock_guard l(b.rig.pipeline->state()->mutex);
  EXPECT_TRUE(b.rig.st().latched);
  EXPECT_EQ(b.rig.st().attempts, 0u);
}

TEST(EgfxHandler, CloseOfAReplacedConnectionChangesNothing) {
  Rig rig;
  rig.connect();
  ASSERT_TRUE(*rig.submit());
  auto old_bridge = std::move(rig.bridge);
  rig.connect();  // a second connection takes the state over
  std::uint64_t gen;
  {
    std::lock_guard l(rig.pipeline->state()->mutex);
    gen = rig.st().generation;
    EXPECT_TRUE(rig.st().ready);
  }
  old_bridge->close(7);
  std::lock_guard l(rig.pipeline->state()->mutex);
  EXPECT_EQ(rig.st().generation, gen);
  EXPECT_TRUE(rig.st().ready);
}

}  // namespace
