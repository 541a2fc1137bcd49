// The display source on the sim desktop: what the first and later updates carry (pixel for
// pixel against the synthetic desktop), the size policy, debounced live resizes, the display
// stream, the cursor, the tracker and the stream registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "common/runtime/engine.hpp"
#include "server/platform/displays.hpp"
#include "server/src/capture/mac_display.hpp"
#include "server/src/capture/stream_registry.hpp"
#include "server/src/entry.hpp"

namespace quorix::capture {
namespace {

using Update = std::optional<tessel::DisplayUpdate>;

// block_on for results that have no default value.
template <class T>
T run(runtime::Engine& e, asio::awaitable<T> a) {
  std::optional<T> out;
  e.block_on([&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); }());
  return std::move(*out);
}

struct Fixture {
  platform::SimScreenCapture capture{0};  // manual: frames only on step()
  platform::SimDisplays displays{platform::SimDisplays::Config{1280, 800, 1, 1, {}}};
  platform::SimVirtualDisplays vds;
  platform::SimCursorSource cursor{1000};
  runtime::Engine engine;
  bool modern = true;

  std::unique_ptr<MacDisplay> make(MacDisplayConfig c = {}, bool with_cursor = false) {
    if (!c.size) c.size = std::make_shared<std::atomic<std::uint32_t>>(pack(1280, 800));
    MacDisplayDeps d;
    d.capture = &capture;
    d.cursor = with_cursor ? &cursor : nullptr;
    d.displays = &displays;
    d.virtual_displays = &vds;
    d.macos_13_or_later = [this] { return modern; };
    return std::make_unique<MacDisplay>(std::move(c), std::move(d));
  }
  std::unique_ptr<tessel::RdpServerDisplayUpdates> updates(MacDisplay& m) {
    auto r = run(engine, m.updates());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    return r.ok() ? std::move(r).value() : nullptr;
  }
  Update next(tessel::RdpServerDisplayUpdates& u) {
    auto r = run(engine, u.next_update());
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(r).value() : std::nullopt;
  }
};

// Every bitmap band equals the synthetic desktop of that tick at its position.
void expect_matches(const tessel::BitmapUpdate& b, std::uint32_t w, std::uint32_t h,
                    std::uint64_t tick) {
  std::vector<std::uint8_t> want(size_t(w) * h * 4);
  platform::render_sim_desktop(w, h, tick, want.data(), size_t(w) * 4);
  auto data = b.data();
  for (size_t y = 0; y < b.height; ++y) {
    ASSERT_EQ(
        std::memcmp(data.data() + y * b.stride,
                    want.data() + (size_t(b.y) + y) * w * 4 + size_t(b.x) * 4, size_t(b.width) * 4),
        0)
        << "band at (" << b.x << ", " << b.y << ") row " << y;
  }
}

TEST(CaptureSession, FirstFrameWholeThenOnlyWhatChanged) {
  Fixture f;
  auto m = f.make();
  auto u = f.updates(*m);
  ASSERT_TRUE(u);
  // 1280 × 800 is more than 921,600 pixels: bands of 720 and 80 rows.
  std::vector<tessel::BitmapUpdate> bands;
  for (int i = 0; i < 2; ++i) {
    auto up = f.next(*u);
    ASSERT_TRUE(up && std::holds_alternative<tessel::BitmapUpdate>(*up));
    bands.push_back(std::get<tessel::BitmapUpdate>(*up));
  }
  EXPECT_EQ(bands[0].y, 0);
  EXPECT_EQ(bands[0].height, 720);
  EXPECT_EQ(bands[1].y, 720);
  EXPECT_EQ(bands[1].height, 80);
  for (auto& b : bands) {
    EXPECT_EQ(b.width, 1280);
    EXPECT_EQ(b.format, tessel::PixelFormat::BgrA32);
    expect_matches(b, 1280, 800, 0);
  }
  f.capture.step();
  auto changes = platform::sim_desktop_changes(1280, 800, 1);
  for (const auto& c : changes) {
    auto up = f.next(*u);
    ASSERT_TRUE(up && std::holds_alternative<tessel::BitmapUpdate>(*up));
    const auto& b = std::get<tessel::BitmapUpdate>(*up);
    EXPECT_EQ(b.x, c.x);
    EXPECT_EQ(b.y, c.y);
    EXPECT_EQ(b.width, c.width);
    EXPECT_EQ(b.height, c.height);
    expect_matches(b, 1280, 800, 1);
  }
}

TEST(CaptureSession, DisplayStreamSendsWholeFrames) {
  Fixture f;
  f.modern = false;
  auto m = f.make();
  auto u = f.updates(*m);
  ASSERT_TRUE(u);
  EXPECT_EQ(registered_stream_count(), 0u);  // display streams are not registered
  for (std::uint64_t tick = 0; tick < 2; ++tick) {
    if (tick) f.capture.step();
    for (int i = 0; i < 2; ++i) {
      auto up = f.next(*u);
      ASSERT_TRUE(up && std::holds_alternative<tessel::BitmapUpdate>(*up));
      const auto& b = std::get<tessel::BitmapUpdate>(*up);
      EXPECT_EQ(b.width, 1280);
      expect_matches(b, 1280, 800, tick);
    }
  }
}

TEST(CaptureSession, CursorComesFirstAndStillScreenStillDeliversIt) {
  Fixture f;
  auto m = f.make({}, true);
  auto u = f.updates(*m);
  auto up = f.next(*u);
  ASSERT_TRUE(up && std::holds_alternative<tessel::RgbaPointer>(*up));
  auto want = platform::SimCursorSource::shape(0);
  const auto& p = std::get<tessel::RgbaPointer>(*up);
  EXPECT_EQ(p.width, want.width);
  EXPECT_EQ(p.hot_x, want.hot_x);
  EXPECT_EQ(p.data, want.pixels);
}

TEST(CaptureSession, CursorChangeOnAStillScreenArrivesWithinAFrameOrTwo) {
  Fixture f;
  platform::SimCursorSource changing(1);  // a new shape at every sample
  MacDisplayDeps d;
  d.capture = &f.capture;
  d.cursor = &changing;
  d.displays = &f.displays;
  d.virtual_displays = &f.vds;
  MacDisplayConfig c;
  c.size = std::make_shared<std::atomic<std::uint32_t>>(pack(1280, 800));
  MacDisplay m(std::move(c), std::move(d));
  auto u = f.updates(m);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.next(*u));  // pointer, then the two bands
  auto t0 = std::chrono::steady_clock::now();
  auto up = f.next(*u);  // no frame will come: only the cursor can answer
  ASSERT_TRUE(up && std::holds_alternative<tessel::RgbaPointer>(*up));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
}

TEST(CaptureSession, StreamStopEndsTheUpdates) {
  Fixture f;
  auto m = f.make();
  auto u = f.updates(*m);
  auto v = f.updates(*m);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(f.next(*u));
    ASSERT_TRUE(f.next(*v));
  }
  EXPECT_EQ(registered_stream_count(), 2u);
  stop_all_streams();  // the shutdown sweep: both sessions end, the registry is empty
  EXPECT_EQ(registered_stream_count(), 0u);
  EXPECT_FALSE(f.next(*u));
  EXPECT_FALSE(f.next(*v));
  u.reset();  // a session's own clean-up after the sweep is harmless
  EXPECT_EQ(registered_stream_count(), 0u);
}

TEST(SizePolicy, ClientRequestedSize) {
  struct Case {
    std::uint16_t w, h;
    bool adopted;
  };
  for (Case c : {Case{199, 1080, false}, Case{1920, 8193, false}, Case{8192, 200, true},
                 Case{1920, 1080, true}}) {
    Fixture f;
    auto m = f.make();
    auto got = f.engine.block_on(m->request_client_size({c.w, c.h}));
    if (c.adopted) {
      EXPECT_EQ(got.width, c.w);
      EXPECT_EQ(got.height, c.h);
    } else {
      EXPECT_EQ(got.width, 1280) << c.w << "x" << c.h;
      EXPECT_EQ(got.height, 800);
    }
  }
}

TEST(SizePolicy, PinnedSizeIgnoresTheClient) {
  Fixture f;
  MacDisplayConfig c;
  c.client_resolution = false;
  auto m = f.make(std::move(c));
  auto got = f.engine.block_on(m->request_client_size({1920, 1080}));
  EXPECT_EQ(got.width, 1280);
  rdp::disp::MonitorLayoutPdu layout;
  layout.monitors.push_back({1, 0, 0, 1600, 900});
  m->request_layout(layout);
  EXPECT_EQ(m->pending_resize()->stamp_ms.load(), 0u);
}

rdp::disp::MonitorLayoutPdu layout_of(std::uint32_t w, std::uint32_t h, bool primary = true) {
  rdp::disp::MonitorLayoutPdu l;
  rdp::disp::MonitorLayoutEntry e;
  e.flags = primary ? 1 : 0;
  e.width = w;
  e.height = h;
  l.monitors.push_back(e);
  return l;
}

TEST(SizePolicy, LayoutRequests) {
  Fixture f;
  MacDisplayConfig c;
  c.max_client_size = {1920, 1080};
  auto m = f.make(std::move(c));
  m->request_layout({});
  EXPECT_EQ(m->pending_resize()->stamp_ms.load(), 0u);
  m->request_layout(layout_of(70000, 1000));
  m->request_layout(layout_of(150, 1000));
  m->request_layout(layout_of(1280, 800));
  EXPECT_EQ(m->pending_resize()->stamp_ms.load(), 0u);
  m->request_layout(layout_of(2560, 1440));
  EXPECT_NE(m->pending_resize()->stamp_ms.load(), 0u);
  EXPECT_EQ(unpack(m->pending_resize()->size.load()).width, 1920);
  EXPECT_EQ(unpack(m->pending_resize()->size.load()).height, 1080);
}

TEST(SizePolicy, DebouncedResizeAppliesOnceAndPinsTheEcho) {
  Fixture f;
  auto m = f.make();
  auto u = f.updates(*m);
  ASSERT_TRUE(f.next(*u));
  ASSERT_TRUE(f.next(*u));
  auto t0 = std::chrono::steady_clock::now();
  m->request_layout(layout_of(1600, 900));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  m->request_layout(layout_of(1024, 768));
  auto up = f.next(*u);
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(up && std::holds_alternative<tessel::DesktopSize>(*up));
  EXPECT_EQ(std::get<tessel::DesktopSize>(*up).width, 1024);
  EXPECT_EQ(std::get<tessel::DesktopSize>(*up).height, 768);
  EXPECT_GE(waited, std::chrono::milliseconds(500));  // 400 ms after the second request
  EXPECT_EQ(unpack(m->shared_size()->load()).width, 1024);
  // The restarted stream sends its first frame whole at the new size.
  auto b = f.next(*u);
  ASSERT_TRUE(b && std::holds_alternative<tessel::BitmapUpdate>(*b));
  EXPECT_EQ(std::get<tessel::BitmapUpdate>(*b).width, 1024);
  expect_matches(std::get<tessel::BitmapUpdate>(*b), 1024, 768, 0);
  // The reactivation echo of the old client size is not re-adopted; the next request is.
  auto echo = f.engine.block_on(m->request_client_size({1920, 1080}));
  EXPECT_EQ(echo.width, 1024);
  auto next = f.engine.block_on(m->request_client_size({1920, 1080}));
  EXPECT_EQ(next.width, 1920);
}

TEST(SizePolicy, NewConnectionDropsThePin) {
  Fixture f;
  auto m = f.make();
  m->reactivation_pin()->store(true);
  m->on_new_connection();
  EXPECT_FALSE(m->reactivation_pin()->load());
  auto got = f.engine.block_on(m->request_client_size({1920, 1080}));
  EXPECT_EQ(got.width, 1920);
}

TEST(SizePolicy, ScaledSessionSendsWholeFramesWithLetterbox) {
  Fixture f;
  MacDisplayConfig c;
  c.size = std::make_shared<std::atomic<std::uint32_t>>(pack(1024, 768));
  c.letterbox = std::make_shared<std::atomic<bool>>(false);
  auto letterbox = c.letterbox;
  auto m = f.make(std::move(c));
  auto u = f.updates(*m);
  EXPECT_TRUE(letterbox->load());
  ASSERT_TRUE(f.next(*u));
  f.capture.step();
  auto up = f.next(*u);
  ASSERT_TRUE(up && std::holds_alternative<tessel::BitmapUpdate>(*up));
  EXPECT_EQ(std::get<tessel::BitmapUpdate>(*up).width, 1024);
  EXPECT_EQ(std::get<tessel::BitmapUpdate>(*up).height, 768);
}

TEST(Tracker, CountsLiveStreams) {
  Fixture f;
  MacDisplayConfig c;
  SessionTracker t;
  c.session_tracker = t;
  auto m = f.make(std::move(c));
  {
    auto a = f.updates(*m);
    auto b = f.updates(*m);
    EXPECT_EQ(t.count->load(), 2u);
  }
  EXPECT_EQ(t.count->load(), 0u);
}

TEST(VirtualDisplay, SessionReModesTheDisplayAndKeepsItMain) {
  Fixture f;
  auto made = virtual_display::create_virtual_display(f.vds, 1280, 800, "quorix");
  ASSERT_TRUE(made.ok());
  auto shared = std::make_shared<SharedVirtualDisplay>();
  platform::DisplayId id = made->id();
  shared->display.emplace(std::move(made).value());
  auto promoted = virtual_display::make_primary(f.vds, id);
  ASSERT_TRUE(promoted.ok());
  MacDisplayConfig c;
  c.capture_display = id;
  c.virtual_display = shared;
  c.size = std::make_shared<std::atomic<std::uint32_t>>(pack(1600, 900));
  auto m = f.make(std::move(c));
  auto u = f.updates(*m);
  ASSERT_TRUE(u);
  auto b = f.vds.bounds(id);
  EXPECT_EQ(b.width, 1600);
  EXPECT_EQ(b.height, 900);
  EXPECT_EQ(f.vds.main_display(), id);
  EXPECT_EQ(b.x, 0);
  auto up = f.next(*u);
  ASSERT_TRUE(up && std::holds_alternative<tessel::BitmapUpdate>(*up));
  EXPECT_EQ(std::get<tessel::BitmapUpdate>(*up).width, 1600);
}

TEST(VirtualDisplay, RefusedModeKeepsTheDisplaySize) {
  Fixture f;
  auto made = virtual_display::create_virtual_display(f.vds, 1280, 800, "quorix");
  ASSERT_TRUE(made.ok());
  auto shared = std::make_shared<SharedVirtualDisplay>();
  platform::DisplayId id = made->id();
  shared->display.emplace(std::move(made).value());
  f.vds.fail_apply(platform::ApplyFailure::Rejected);
  MacDisplayConfig c;
  c.capture_display = id;
  c.virtual_display = shared;
  c.size = std::make_shared<std::atomic<std::uint32_t>>(pack(1600, 900));
  auto size = c.size;
  auto m = f.make(std::move(c));
  auto u = f.updates(*m);
  ASSERT_TRUE(u);
  EXPECT_EQ(unpack(size->load()).width, 1280);
  EXPECT_EQ(unpack(size->load()).height, 800);
}

TEST(Bands, PushDirtyBitmaps) {
  std::vector<std::uint8_t> px(size_t(1920) * 1080 * 4, 7);
  std::deque<tessel::DisplayUpdate> out;
  push_dirty_bitmaps(out, px, 1920 * 4, {{0, 0, 1920, 1080}, {5, 5, 0, 10}});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(std::get<tessel::BitmapUpdate>(out[0]).height, 480);
  EXPECT_EQ(std::get<tessel::BitmapUpdate>(out[1]).height, 480);
  EXPECT_EQ(std::get<tessel::BitmapUpdate>(out[2]).height, 120);
  EXPECT_EQ(std::get<tessel::BitmapUpdate>(out[2]).y, 960);
  // A rectangle reaching past the pixels is cut short, never filled with garbage.
  out.clear();
  push_dirty_bitmaps(out, std::span<const std::uint8_t>(px.data(), 1920 * 4 * 10), 1920 * 4,
                     {{0, 5, 100, 20}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<tessel::BitmapUpdate>(out[0]).height, 5);
}

TEST(Bands, FrameBandsAreViewsIntoTheFrame) {
  auto frame = std::make_shared<platform::PixelBuffer>();
  frame->width = 1920;
  frame->height = 1080;
  frame->stride = 1920 * 4 + 64;  // rows padded: the bands keep the frame's stride
  frame->data.resize(frame->stride * 1080);
  for (size_t i = 0; i < frame->data.size(); ++i) frame->data[i] = std::uint8_t(i * 7 + i / 4093);
  std::deque<tessel::DisplayUpdate> out;
  push_frame_bitmaps(out, frame, {{0, 0, 1920, 1080}, {5, 5, 0, 10}, {100, 700, 30, 20}});
  ASSERT_EQ(out.size(), 4u);
  // The same bands as the copying version, and every pixel of each the frame's.
  std::deque<tessel::DisplayUpdate> copied;
  push_dirty_bitmaps(copied, frame->data, frame->stride, {{0, 0, 1920, 1080}, {100, 700, 30, 20}});
  ASSERT_EQ(copied.size(), out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    const auto& view = std::get<tessel::BitmapUpdate>(out[i]);
    const auto& copy = std::get<tessel::BitmapUpdate>(copied[i]);
    EXPECT_EQ(view.x, copy.x);
    EXPECT_EQ(view.y, copy.y);
    EXPECT_EQ(view.width, copy.width);
    EXPECT_EQ(view.height, copy.height);
    EXPECT_EQ(view.stride, frame->stride);
    EXPECT_EQ(view.data().data(),
              frame->data.data() + size_t(view.y) * frame->stride + size_t(view.x) * 4);
    for (size_t row = 0; row < view.height; ++row)
      ASSERT_TRUE(
          std::equal(view.data().begin() + std::ptrdiff_t(row * view.stride),
                     view.data().begin() + std::ptrdiff_t(row * view.stride + view.width * 4),
                     copy.data().begin() + std::ptrdiff_t(row * copy.stride)))
          << "band " << i << " row " << row;
  }
  // The bands hold the frame, so the capture stream does not reuse its buffer meanwhile.
  EXPECT_GT(frame.use_count(), 1);
  out.clear();
  EXPECT_EQ(frame.use_count(), 1);
  // A rectangle reaching past the pixels is cut short, never read past the frame.
  frame->data.resize(frame->stride * 10);
  push_frame_bitmaps(out, frame, {{0, 5, 100, 20}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<tessel::BitmapUpdate>(out[0]).height, 5);
  EXPECT_LE(
      std::get<tessel::BitmapUpdate>(out[0]).offset + std::get<tessel::BitmapUpdate>(out[0]).length,
      frame->data.size());
}

TEST(Bands, FrameworkRectanglesAreRoundedAndClamped) {
  auto r = to_pixels({10.5, -3, 100.4, 50}, 100, 40);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->x, 11);
  EXPECT_EQ(r->y, 0);
  EXPECT_EQ(r->width, 89);
  EXPECT_EQ(r->height, 40);
  EXPECT_FALSE(to_pixels({100, 0, 5, 5}, 100, 40));
  EXPECT_FALSE(to_pixels({std::nan(""), 0, std::nan(""), 5}, 100, 40));
}

TEST(FrameSlotTest, DroppedFramesHandTheirChangesOn) {
  platform::FrameSlot slot(2);
  for (int i = 0; i < 3; ++i) {
    platform::CaptureFrame f;
    f.has_dirty = true;
    f.dirty = {{double(i), 0, 1, 1}};
    f.sequence = std::uint64_t(i);
    slot.park(std::move(f));
  }
  auto a = slot.take();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->sequence, 1u);
  EXPECT_EQ(a->dirty.size(), 2u);  // its own and the dropped frame 0's
  platform::CaptureFrame whole;    // no dirty information: the frames it absorbs become whole
  slot.park(std::move(whole));
  platform::CaptureFrame more;
  more.has_dirty = true;
  more.dirty = {{0, 0, 1, 1}};
  slot.park(std::move(more));
  auto b = slot.take();
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->has_dirty);
  slot.stop();
  EXPECT_TRUE(slot.take());  // parked before the stop: still delivered
  EXPECT_FALSE(slot.take());
}

TEST(OsProbe, VersionOverrideSelectsTheOlderCapturePath) {
  ::setenv("QUORIX_OS_PRODUCT_VERSION", "12.7", 1);
  EXPECT_FALSE(is_macos_13_or_later());
  ::setenv("QUORIX_OS_PRODUCT_VERSION", "14.2.1", 1);
  EXPECT_TRUE(is_macos_13_or_later());
  ::unsetenv("QUORIX_OS_PRODUCT_VERSION");
  EXPECT_TRUE(is_macos_13_or_later());  // no version readable: the newer path
}

TEST(SimDesktop, RunsByItselfAtTheStreamRateAndStandsStillAtZero) {
  auto frames_within = [](platform::CaptureStream& s, std::chrono::milliseconds d) {
    int n = 0;
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      while (s.slot().take()) ++n;
      s.slot().wake().wait_blocking_for(std::chrono::milliseconds(10));
    }
    while (s.slot().take()) ++n;
    return n;
  };
  platform::SimScreenCapture running;
  auto a = running.start_stream({1, 320, 200, 50, false, 4});
  ASSERT_TRUE(a.ok());
  EXPECT_GE(frames_within(**a, std::chrono::milliseconds(300)), 5);
  auto b = running.start_display_stream(1, 320, 200);
  ASSERT_TRUE(b.ok());
  EXPECT_GE(frames_within(**b, std::chrono::milliseconds(300)), 2);
  platform::SimScreenCapture still(0);
  auto c = still.start_stream({1, 320, 200, 50, false, 4});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(frames_within(**c, std::chrono::milliseconds(150)), 1);  // only the first frame
}

TEST(SimDesktop, SameTickSamePicture) {
  std::vector<std::uint8_t> a(640 * 480 * 4), b(640 * 480 * 4);
  platform::render_sim_desktop(640, 480, 42, a.data(), 640 * 4);
  platform::render_sim_desktop(640, 480, 42, b.data(), 640 * 4);
  EXPECT_EQ(a, b);
  platform::render_sim_desktop(640, 480, 43, b.data(), 640 * 4);
  EXPECT_NE(a, b);
  // Everything outside the announced changes is unchanged.
  std::vector<bool> changed(640 * 480, false);
  for (const auto& r : platform::sim_desktop_changes(640, 480, 43))
    for (size_t y = size_t(r.y); y < size_t(r.y + r.height); ++y)
      for (size_t x = size_t(r.x); x < size_t(r.x + r.width); ++x) changed[y * 640 + x] = true;
  for (size_t i = 0; i < 640 * 480; ++i)
    if (!changed[i]) {
      ASSERT_EQ(std::memcmp(&a[i * 4], &b[i * 4], 4), 0) << "pixel " << i;
    }
}

}  // namespace
}  // namespace quorix::capture
