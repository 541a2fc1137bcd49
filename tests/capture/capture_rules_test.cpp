// The capture session's frame rules on the sim desktop: the on-change key-frame trigger, the
// bitmap batching while the H.264 pipeline is configured but not active yet, and what a client
// that declines the pipeline gets instead.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "common/runtime/engine.hpp"
#include "server/platform/displays.hpp"
#include "server/src/capture/mac_display.hpp"
#include "tests/h264/harness.hpp"

namespace quorix::capture {
namespace {

using namespace std::chrono_literals;

TEST(ChangeTrigger, FiresOncePerLargeChangeAndRearmsBelowHalf) {
  struct Step {
    std::uint64_t pct_changed;  // of a 100-pixel frame
    std::uint64_t threshold;
    bool fires;
    bool armed_after;
  };
  // Threshold 20: a 25 % change fires once; 15 % neither fires nor re-arms; 5 % re-arms. Half
  // of 5 is 2 (integer halving): 2 % does not re-arm, 1 % does.
  const Step steps[] = {
      {25, 20, true, false},
      {25, 20, false, false},
      {15, 20, false, false},
      {5, 20, false, true},
      {20, 20, true, false},
      {9, 20, false, true},
      {5, 5, true, false},
      {2, 5, false, false},
      {1, 5, false, true},
      // Threshold 1: half of it rounds down to 0 and counts as 1.
      {1, 1, true, false},
      {0, 1, false, true},
  };
  ChangeTrigger t;
  for (const Step& s : steps) {
    EXPECT_EQ(t.fire(s.pct_changed, 100, s.threshold), s.fires)
        << s.pct_changed << " of " << s.threshold;
    EXPECT_EQ(t.armed, s.armed_after) << s.pct_changed << " of " << s.threshold;
  }
  // An empty frame never fires and re-arms.
  t.armed = false;
  EXPECT_FALSE(t.fire(0, 0, 20));
  EXPECT_TRUE(t.armed);
}

template <class T>
T run(runtime::Engine& e, asio::awaitable<T> a) {
  std::optional<T> out;
  e.block_on([&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); }());
  return std::move(*out);
}

// With H.264 configured and its channel not ready, a change 10 ms after the last bitmap emission
// is held back until 66 ms have passed on the session's clock, and then sent as the frame shows.
TEST(CaptureSession, BitmapsWaitForTheBatchIntervalWhileH264IsNotActive) {
  platform::SimScreenCapture capture{0};
  platform::SimDisplays displays{platform::SimDisplays::Config{1280, 800, 1, 1, {}}};
  platform::SimVirtualDisplays vds;
  runtime::Engine engine;
  base::ManualClock clock;
  MacDisplayConfig c;
  c.size = std::make_shared<std::atomic<std::uint32_t>>(pack(1280, 800));
  c.egfx = std::make_shared<h264::EgfxPipeline>(
      DisplayPipelineConfig{},
      [](const h264::EncoderParams&,
         h264::EncodedSender) -> base::Result<std::unique_ptr<h264::PipelineEncoder>> {
        return base::Error("no encoder in this test");
      },
      &clock);
  MacDisplayDeps d;
  d.capture = &capture;
  d.displays = &displays;
  d.virtual_displays = &vds;
  d.clock = &clock;
  MacDisplay m(std::move(c), std::move(d));
  auto r = run(engine, m.updates());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  auto u = std::move(r).value();
  auto next = [&] {
    auto n = run(engine, u->next_update());
    EXPECT_TRUE(n.ok());
    return n.ok() ? std::move(n).value() : std::nullopt;
  };
  // The first frame goes out whole at once (two bands of 1280 × 800).
  for (int i = 0; i < 2; ++i) {
    auto up = next();
    ASSERT_TRUE(up && std::holds_alternative<tessel::BitmapUpdate>(*up));
  }
  clock.advance(10ms);
  capture.step();
  std::atomic<bool> advanced{false};
  std::thread later([&] {
    std::this_thread::sleep_for(500ms);
    advanced = true;
    clock.advance(100ms);
  });
  auto up = next();
  const bool waited = advanced.load();
  later.join();
  ASSERT_TRUE(up && std::holds_alternative<tessel::BitmapUpdate>(*up));
  EXPECT_TRUE(waited) << "a change 10 ms after the last emission went out at once";
  // What goes out is the held frame's changed areas, pixel for pixel.
  std::vector<std::uint8_t> want(size_t(1280) * 800 * 4);
  platform::render_sim_desktop(1280, 800, 1, want.data(), size_t(1280) * 4);
  auto changes = platform::sim_desktop_changes(1280, 800, 1);
  for (size_t i = 0; i < changes.size(); ++i) {
    if (i) up = next();
    ASSERT_TRUE(up && std::holds_alternative<tessel::BitmapUpdate>(*up));
    const auto& b = std::get<tessel::BitmapUpdate>(*up);
    EXPECT_EQ(b.x, changes[i].x);
    EXPECT_EQ(b.y, changes[i].y);
    EXPECT_EQ(b.width, changes[i].width);
    EXPECT_EQ(b.height, changes[i].height);
    auto data = b.data();
    for (size_t y = 0; y < b.height; ++y)
      ASSERT_EQ(std::memcmp(data.data() + y * b.stride,
                            want.data() + (size_t(b.y) + y) * 1280 * 4 + size_t(b.x) * 4,
                            size_t(b.width) * 4),
                0);
  }
}

// A client whose graphics-pipeline capabilities have no AVC420 declines the pipeline: from the
// next frame on its session keeps nothing for the pipeline (no held frame) and sends every change
// at once, as without H.264. A decline by an earlier connection's client does not count: the
// newest connection's pipeline may still start, so its session keeps batching and holding.
TEST(CaptureSession, ADeclinedPipelineHoldsNothingAndBatchesNothing) {
  struct Case {
    const char* name;
    bool newer_connection;  // another connection's graphics server was built after the decline
    bool declined;
  };
  for (const Case& k : {Case{"declined by this client", false, true},
                        Case{"declined by an earlier client", true, false}}) {
    SCOPED_TRACE(k.name);
    platform::SimScreenCapture capture{0};
    platform::SimDisplays displays{platform::SimDisplays::Config{1280, 800, 1, 1, {}}};
    platform::SimVirtualDisplays vds;
    runtime::Engine engine;
    base::ManualClock clock;
    h264test::Rig rig;
    MacDisplayConfig c;
    c.size = std::make_shared<std::atomic<std::uint32_t>>(pack(1280, 800));
    c.egfx = rig.pipeline;
    MacDisplayDeps d;
    d.capture = &capture;
    d.displays = &displays;
    d.virtual_displays = &vds;
    d.clock = &clock;
    MacDisplay m(std::move(c), std::move(d));
    auto r = run(engine, m.updates());
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    auto u = std::move(r).value();
    auto* session = dynamic_cast<CaptureSession*>(u.get());
    ASSERT_TRUE(session);
    auto next = [&] {
      auto n = run(engine, u->next_update());
      EXPECT_TRUE(n.ok());
      return n.ok() ? std::move(n).value() : std::nullopt;
    };
    // The first frame goes out whole.
    for (int i = 0; i < 2; ++i) {
      auto up = next();
      ASSERT_TRUE(up && std::holds_alternative<tessel::BitmapUpdate>(*up));
    }
    // A change 10 ms after the last emission; true when it waited for the batching interval.
    std::uint64_t tick = 0;
    auto change = [&] {
      clock.advance(10ms);
      capture.step();
      std::atomic<bool> advanced{false};
      std::thread later([&] {
        std::this_thread::sleep_for(300ms);
        advanced = true;
        clock.advance(100ms);
      });
      auto up = next();
      const bool waited = advanced.load();
      later.join();
      EXPECT_TRUE(up && std::holds_alternative<tessel::BitmapUpdate>(*up));
      // The rest of its bands.
      const size_t bands = platform::sim_desktop_changes(1280, 800, ++tick).size();
      for (size_t i = 1; i < bands; ++i) EXPECT_TRUE(next());
      return waited;
    };
    // Before the client's capabilities the change is batched, holding its frame.
    EXPECT_TRUE(change());
    EXPECT_GE(session->held_bytes(), size_t(1280) * 800 * 4);
    // The client advertises graphics capabilities without AVC420.
    rig.connect({{tessel::kGfxCapV81, 0x01}, {tessel::kGfxCapV107, 0x20}});
    ASSERT_TRUE(rig.discard->load()) << "the pipeline was not declined";
    if (k.newer_connection) (void)rig.factory->build_server_with_handle();
    EXPECT_EQ(rig.pipeline->declined(), k.declined);
    for (int n = 0; n < 2; ++n) {
      SCOPED_TRACE("change " + std::to_string(n));
      const bool waited = change();
      if (k.declined) {
        EXPECT_FALSE(waited) << "a change waited for the batching interval";
        EXPECT_EQ(session->held_bytes(), 0u);
      } else {
        EXPECT_TRUE(waited);
        EXPECT_GE(session->held_bytes(), size_t(1280) * 800 * 4);
      }
    }
  }
}

// Until the client's capabilities arrive the session keeps nothing for a pipeline that may
// never start: the first frame goes out as bitmaps and no copy of it stays. Once the pipeline is
// ready on a screen that no longer changes, the session asks the capture for the picture on
// screen again, and that frame starts the pipeline as a key frame.
TEST(CaptureSession, AStillScreenSeedsThePipelineFromAFreshCaptureWithNothingHeldBefore) {
  base::ManualClock clock;
  auto cfg = h264test::Rig::default_config();
  cfg.desktop_size->store(pack(1280, 800));
  h264test::Rig rig(cfg, &clock);
  platform::SimScreenCapture capture{0};
  platform::SimDisplays displays{platform::SimDisplays::Config{1280, 800, 1, 1, {}}};
  platform::SimVirtualDisplays vds;
  MacDisplayConfig c;
  c.size = std::make_shared<std::atomic<std::uint32_t>>(pack(1280, 800));
  c.egfx = rig.pipeline;
  c.flush_frames = 0;  // every frame the pipeline counts is one the session captured
  MacDisplayDeps d;
  d.capture = &capture;
  d.displays = &displays;
  d.virtual_displays = &vds;
  d.clock = &clock;
  MacDisplay m(std::move(c), std::move(d));
  runtime::Engine engine;
  auto r = run(engine, m.updates());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  auto u = std::move(r).value();
  auto* session = dynamic_cast<CaptureSession*>(u.get());
  ASSERT_TRUE(session);
  for (int i = 0; i < 2; ++i) {  // the first frame, whole, in two bands
    auto n = run(engine, u->next_update());
    ASSERT_TRUE(n.ok() && n.value() && std::holds_alternative<tessel::BitmapUpdate>(*n.value()));
  }
  EXPECT_EQ(session->held_bytes(), 0u) << "a frame was kept before the client's capabilities";
  rig.connect();  // AVC420: the pipeline takes frames from now on
  auto submitted = [&] {
    std::lock_guard l(rig.pipeline->state()->mutex);
    return rig.st().frames_submitted ? rig.st().frames_submitted->load() : 0;
  };
  // The session runs on its own thread; with nothing changing on screen it returns only when
  // asked to re-activate at the end.
  std::thread loop([&] { (void)run(engine, u->next_update()); });
  for (auto end = std::chrono::steady_clock::now() + 10s;
       submitted() == 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(submitted(), 1u) << "the still screen never reached the pipeline";
  {
    std::lock_guard l(rig.log->mutex);
    ASSERT_FALSE(rig.log->forced.empty());
    EXPECT_TRUE(rig.log->forced.front()) << "the seed was not a key frame";
  }
  rig.pipeline->config().reactivation_request->store(pack(1280, 800));
  capture.step();  // wakes the loop, which then returns the re-activation
  loop.join();
}

// A client back from a minimise that paused the pictures (over 1 s of suppressed output) gets
// a key frame; when the graphics ride the reliable UDP tunnel, the session also moves them back
// to TCP for good (the pipeline marks itself de-migrated and raises the flag the session engine
// acts on). On TCP nothing moves.
TEST(CaptureSession, ResumeAfterAMinimiseMovesGraphicsOffTheUdpTunnel) {
  for (bool on_udp : {true, false}) {
    SCOPED_TRACE(on_udp ? "graphics on the UDP tunnel" : "graphics on TCP");
    base::ManualClock clock;
    auto cfg = h264test::Rig::default_config();
    cfg.desktop_size->store(pack(1280, 800));
    cfg.cells.egfx_on_udp->store(on_udp);
    cfg.h264.udp_watchdog = false;  // the watchdog would move them on its own
    h264test::Rig rig(cfg, &clock);
    rig.connect();  // AVC420: the pipeline takes frames
    platform::SimScreenCapture capture{0};
    platform::SimDisplays displays{platform::SimDisplays::Config{1280, 800, 1, 1, {}}};
    platform::SimVirtualDisplays vds;
    auto suppressed = std::make_shared<std::atomic<bool>>(false);
    MacDisplayConfig c;
    c.size = std::make_shared<std::atomic<std::uint32_t>>(pack(1280, 800));
    c.egfx = rig.pipeline;
    c.display_suppressed = suppressed;
    c.fps = 60;
    c.flush_frames = 0;  // every frame the pipeline counts is one the test made
    MacDisplayDeps d;
    d.capture = &capture;
    d.displays = &displays;
    d.virtual_displays = &vds;
    d.clock = &clock;
    MacDisplay m(std::move(c), std::move(d));
    runtime::Engine engine;
    auto r = run(engine, m.updates());
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    auto u = std::move(r).value();
    auto submitted = [&] {
      std::lock_guard l(rig.pipeline->state()->mutex);
      return rig.st().frames_submitted ? rig.st().frames_submitted->load() : 0;
    };
    auto until = [](auto done) {
      for (auto end = std::chrono::steady_clock::now() + 10s;
           !done() && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(5ms);
      return done();
    };
    // The session runs on its own thread; the pipeline takes every frame, so it returns only
    // when asked to re-activate at the end.
    std::thread loop([&] { (void)run(engine, u->next_update()); });
    EXPECT_TRUE(until([&] { return submitted() >= 1; }));
    suppressed->store(true);
    capture.step();  // a frame while minimised starts the grace
    EXPECT_TRUE(until([&] { return submitted() >= 2; }));
    clock.advance(1500ms);
    const auto before = submitted();
    capture.step();  // held back: frames pause once the grace is over
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(submitted(), before) << "a frame went out while the client was minimised";
    suppressed->store(false);
    EXPECT_TRUE(until([&] { return submitted() > before; }));
    bool demigrated = false;
    {
      std::lock_guard l(rig.pipeline->state()->mutex);
      demigrated = rig.st().demigrated;
    }
    EXPECT_EQ(demigrated, on_udp);
    EXPECT_EQ(cfg.cells.udp_wedge->load(), on_udp);
    rig.pipeline->config().reactivation_request->store(pack(1280, 800));
    capture.step();  // wakes the loop, which then returns the re-activation
    loop.join();
  }
}

// With a virtual display in use the cursor goes back to the centre of the main display when the
// connection ends, once; a capture session dropped for a deactivation–reactivation (rebuilt at
// every live resize) leaves it where it is, and so does a connection without a virtual display.
TEST(CaptureSession, CursorGoesHomeWhenAConnectionOnAVirtualDisplayEnds) {
  for (bool vd : {true, false}) {
    SCOPED_TRACE(vd ? "virtual display" : "no virtual display");
    platform::SimScreenCapture capture{0};
    platform::SimDisplays displays{platform::SimDisplays::Config{1280, 800, 1, 1, {}}};
    platform::SimVirtualDisplays vds;
    platform::SimEventPoster poster;
    runtime::Engine engine;
    MacDisplayConfig c;
    c.size = std::make_shared<std::atomic<std::uint32_t>>(pack(1280, 800));
    if (vd) c.virtual_display = std::make_shared<SharedVirtualDisplay>();
    MacDisplayDeps d;
    d.capture = &capture;
    d.displays = &displays;
    d.virtual_displays = &vds;
    d.poster = &poster;
    MacDisplay m(std::move(c), std::move(d));
    m.on_new_connection();
    // Two activations of one connection: the first session is dropped for the reactivation.
    for (int activation = 0; activation < 2; ++activation) {
      auto r = run(engine, m.updates());
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      r.value().reset();
      EXPECT_EQ(poster.size(), 0u) << "activation " << activation;
    }
    m.on_connection_end();
    auto events = poster.take();
    m.on_connection_end();  // nothing more is owed
    EXPECT_EQ(poster.size(), 0u);
    if (!vd) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    const auto* e = std::get_if<platform::MouseEvent>(&events[0]);
    ASSERT_TRUE(e);
    const auto b = displays.bounds(displays.main_display());
    EXPECT_EQ(e->type, platform::MouseEventType::Moved);
    EXPECT_EQ(e->x, b.x + b.width / 2);
    EXPECT_EQ(e->y, b.y + b.height / 2);
  }
}

}  // namespace
}  // namespace quorix::capture
