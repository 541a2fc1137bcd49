// The capture session's frame rules on the sim desktop: the on-change key-frame trigger, the
// bitmap batching while the H.264 pipeline is configured but not active yet, and what a client
// that declines the pipeline gets instead.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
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

// Waits up to 10 s for `done`.
template <class F>
bool until(F done) {
  for (auto end = std::chrono::steady_clock::now() + 10s;
       !done() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  return done();
}

// A capture session on a 1280 × 800 sim desktop that moves on only when stepped, with the
// H.264 pipeline `egfx` and the session clock `clock`.
struct SimSession {
  platform::SimScreenCapture capture{0};
  platform::SimDisplays displays{platform::SimDisplays::Config{1280, 800, 1, 1, {}}};
  platform::SimVirtualDisplays vds;
  runtime::Engine engine;
  base::ManualClock& clock;
  std::optional<MacDisplay> display;
  std::unique_ptr<tessel::RdpServerDisplayUpdates> updates;

  SimSession(std::shared_ptr<h264::EgfxPipeline> egfx, base::ManualClock& c,
             const std::function<void(MacDisplayConfig&)>& tweak = {})
      : clock(c) {
    MacDisplayConfig cfg;
    cfg.size = std::make_shared<std::atomic<std::uint32_t>>(pack(1280, 800));
    cfg.egfx = std::move(egfx);
    if (tweak) tweak(cfg);
    MacDisplayDeps d;
    d.capture = &capture;
    d.displays = &displays;
    d.virtual_displays = &vds;
    d.clock = &clock;
    display.emplace(std::move(cfg), std::move(d));
  }
  // Starts the session; with `first_frame`, also takes the first frame's two bands of bitmaps.
  ::testing::AssertionResult start(bool first_frame = true) {
    auto r = run(engine, display->updates());
    if (!r.ok()) return ::testing::AssertionFailure() << r.error().to_string();
    updates = std::move(r).value();
    if (!session()) return ::testing::AssertionFailure() << "not a capture session";
    for (int i = 0; first_frame && i < 2; ++i) {
      auto up = next();
      if (!up || !std::holds_alternative<tessel::BitmapUpdate>(*up))
        return ::testing::AssertionFailure() << "the first frame did not go out as bitmaps";
    }
    return ::testing::AssertionSuccess();
  }
  CaptureSession* session() { return dynamic_cast<CaptureSession*>(updates.get()); }
  std::optional<tessel::DisplayUpdate> next() {
    auto n = run(engine, updates->next_update());
    EXPECT_TRUE(n.ok());
    return n.ok() ? std::move(n).value() : std::nullopt;
  }
  // A change 10 ms after the last emission, and the next update; `waited` tells whether it
  // came only once the session's clock had moved past the batching interval.
  std::optional<tessel::DisplayUpdate> change(bool& waited) {
    clock.advance(10ms);
    capture.step();
    std::atomic<bool> advanced{false};
    std::thread later([&] {
      std::this_thread::sleep_for(300ms);
      advanced = true;
      clock.advance(100ms);
    });
    auto up = next();
    waited = advanced.load();
    later.join();
    return up;
  }
  // Runs the session on a thread of its own until it returns (the pipeline takes every frame,
  // so that is when it is asked to re-activate, by stop()).
  void run_in_background() {
    loop = std::thread([this] { (void)run(engine, updates->next_update()); });
  }
  void stop(h264::EgfxPipeline& pipeline) {
    pipeline.config().reactivation_request->store(pack(1280, 800));
    capture.step();  // wakes the loop, which then returns the re-activation
    loop.join();
  }
  std::thread loop;
};

std::uint64_t submitted(h264test::Rig& rig) {
  std::lock_guard l(rig.pipeline->state()->mutex);
  return rig.st().frames_submitted ? rig.st().frames_submitted->load() : 0;
}

// With H.264 configured and its channel not ready, a change 10 ms after the last bitmap emission
// is held back until 66 ms have passed on the session's clock, and then sent as the frame shows.
TEST(CaptureSession, BitmapsWaitForTheBatchIntervalWhileH264IsNotActive) {
  base::ManualClock clock;
  auto egfx = std::make_shared<h264::EgfxPipeline>(
      DisplayPipelineConfig{},
      [](const h264::EncoderParams&,
         h264::EncodedSender) -> base::Result<std::unique_ptr<h264::PipelineEncoder>> {
        return base::Error("no encoder in this test");
      },
      &clock);
  SimSession t(egfx, clock);
  ASSERT_TRUE(t.start());
  bool waited = false;
  auto up = t.change(waited);
  ASSERT_TRUE(up && std::holds_alternative<tessel::BitmapUpdate>(*up));
  EXPECT_TRUE(waited) << "a change 10 ms after the last emission went out at once";
  // What goes out is the held frame's changed areas, pixel for pixel.
  std::vector<std::uint8_t> want(size_t(1280) * 800 * 4);
  platform::render_sim_desktop(1280, 800, 1, want.data(), size_t(1280) * 4);
  auto changes = platform::sim_desktop_changes(1280, 800, 1);
  for (size_t i = 0; i < changes.size(); ++i) {
    if (i) up = t.next();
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
    base::ManualClock clock;
    h264test::Rig rig;
    SimSession t(rig.pipeline, clock);
    ASSERT_TRUE(t.start());
    // A change 10 ms after the last emission and the rest of its bands; true when it waited
    // for the batching interval.
    std::uint64_t tick = 0;
    auto change = [&] {
      bool waited = false;
      auto up = t.change(waited);
      EXPECT_TRUE(up && std::holds_alternative<tessel::BitmapUpdate>(*up));
      const size_t bands = platform::sim_desktop_changes(1280, 800, ++tick).size();
      for (size_t i = 1; i < bands; ++i) EXPECT_TRUE(t.next());
      return waited;
    };
    // Before the client's capabilities the change is batched, holding its frame.
    EXPECT_TRUE(change());
    EXPECT_GE(t.session()->held_bytes(), size_t(1280) * 800 * 4);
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
        EXPECT_EQ(t.session()->held_bytes(), 0u);
      } else {
        EXPECT_TRUE(waited);
        EXPECT_GE(t.session()->held_bytes(), size_t(1280) * 800 * 4);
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
  // Every frame the pipeline counts is one the session captured.
  SimSession t(rig.pipeline, clock, [](MacDisplayConfig& c) { c.flush_frames = 0; });
  ASSERT_TRUE(t.start());
  EXPECT_EQ(t.session()->held_bytes(), 0u) << "a frame was kept before the client's capabilities";
  rig.connect();  // AVC420: the pipeline takes frames from now on
  t.run_in_background();
  until([&] { return submitted(rig) > 0; });
  EXPECT_EQ(submitted(rig), 1u) << "the still screen never reached the pipeline";
  {
    std::lock_guard l(rig.log->mutex);
    EXPECT_TRUE(!rig.log->forced.empty() && rig.log->forced.front())
        << "the seed was not a key frame";
  }
  t.stop(*rig.pipeline);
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
    auto suppressed = std::make_shared<std::atomic<bool>>(false);
    SimSession t(rig.pipeline, clock, [&](MacDisplayConfig& c) {
      c.display_suppressed = suppressed;
      c.fps = 60;
      c.flush_frames = 0;  // every frame the pipeline counts is one the test made
    });
    ASSERT_TRUE(t.start(false));
    t.run_in_background();
    EXPECT_TRUE(until([&] { return submitted(rig) >= 1; }));
    suppressed->store(true);
    t.capture.step();  // a frame while minimised starts the grace
    EXPECT_TRUE(until([&] { return submitted(rig) >= 2; }));
    clock.advance(1500ms);
    const auto before = submitted(rig);
    t.capture.step();  // held back: frames pause once the grace is over
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(submitted(rig), before) << "a frame went out while the client was minimised";
    suppressed->store(false);
    EXPECT_TRUE(until([&] { return submitted(rig) > before; }));
    bool demigrated = false;
    {
      std::lock_guard l(rig.pipeline->state()->mutex);
      demigrated = rig.st().demigrated;
    }
    EXPECT_EQ(demigrated, on_udp);
    EXPECT_EQ(cfg.cells.udp_wedge->load(), on_udp);
    t.stop(*rig.pipeline);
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
