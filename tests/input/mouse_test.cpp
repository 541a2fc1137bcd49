// The mouse path on the recording platform: stretch and letterbox mapping, relative moves,
// click counting, drags, wheel arithmetic, the Control-click rule and the click stamp.
#include <gtest/gtest.h>

#include <limits>

#include "server/src/input/input_handler.hpp"
#include "tests/input/support.hpp"

namespace quorix::input {
namespace {

using platform::MouseEvent;
using platform::ScrollEvent;
using T = platform::MouseEventType;
namespace m = tessel::mouse;

class Mouse : public ::testing::Test {
 protected:
  void make(std::uint16_t w, std::uint16_t h, bool lb = false,
            std::optional<platform::DisplayId> target = std::nullopt) {
    size->store((std::uint32_t(w) << 16) | h);
    letterbox->store(lb);
    InputHandlerConfig c;
    c.client_size = size;
    c.letterbox = letterbox;
    c.input_reset = reset;
    c.target_display = target;
    c.click_stamp = stamp;
    handler = std::make_unique<MacInputHandler>(rig.ctx, std::move(c));
  }
  std::vector<MouseEvent> mice() {
    std::vector<MouseEvent> out;
    for (auto& e : rig.poster.take())
      if (auto* p = std::get_if<MouseEvent>(&e)) out.push_back(*p);
    return out;
  }
  std::vector<ScrollEvent> scrolls() {
    std::vector<ScrollEvent> out;
    for (auto& e : rig.poster.take())
      if (auto* p = std::get_if<ScrollEvent>(&e)) out.push_back(*p);
    return out;
  }
  void move(std::uint16_t x, std::uint16_t y) { handler->mouse(m::Move{x, y}); }

  kx_test::ScopedSink log;
  kx_test::InputRig rig;  // a 1440 × 900 display at the origin
  std::shared_ptr<std::atomic<std::uint32_t>> size =
      std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<std::atomic<bool>> letterbox = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> reset = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ClickStamp> stamp = std::make_shared<ClickStamp>();
  std::unique_ptr<MacInputHandler> handler;
};

TEST_F(Mouse, StretchMapping) {
  make(1920, 1080);
  struct Case {
    std::uint16_t x, y;
    double px, py;
  };
  for (const auto& c : std::vector<Case>{{960, 540, 720, 450},
                                         {1920, 1080, 1439, 899},
                                         {0, 0, 0, 0},
                                         {480, 270, 360, 225},
                                         {65535, 65535, 1439, 899}}) {
    move(c.x, c.y);
    auto e = mice();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0], (MouseEvent{T::Moved, c.px, c.py, 0, 0, 0})) << c.x << "," << c.y;
  }
}

TEST_F(Mouse, LetterboxMapping) {
  rig.set_display(1600, 900);
  make(1000, 1000, true);
  move(500, 100);  // inside the bar above the picture
  move(500, 500);
  move(0, 1000);
  auto e = mice();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_DOUBLE_EQ(e[0].y, 0);
  EXPECT_DOUBLE_EQ(e[0].x, 800);
  EXPECT_DOUBLE_EQ(e[1].x, 800);
  EXPECT_DOUBLE_EQ(e[1].y, 450);
  EXPECT_DOUBLE_EQ(e[2].x, 0);
  EXPECT_DOUBLE_EQ(e[2].y, 899);
  // A display taller than the session (pillarbox).
  rig.set_display(900, 1600);
  rig.clock.advance(std::chrono::milliseconds(300));  // past the bounds cache
  move(500, 500);
  e = mice();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_DOUBLE_EQ(e[0].x, 450);
  EXPECT_DOUBLE_EQ(e[0].y, 800);
}

TEST_F(Mouse, BoundsAreCachedFor250ms) {
  make(1440, 900);
  move(100, 100);
  rig.set_display(2880, 1800);
  rig.clock.advance(std::chrono::milliseconds(200));
  move(100, 100);
  rig.clock.advance(std::chrono::milliseconds(60));
  move(100, 100);
  auto e = mice();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_DOUBLE_EQ(e[1].x, 100);
  EXPECT_DOUBLE_EQ(e[2].x, 200);
}

TEST_F(Mouse, EmptyDisplayDropsMovesWithOneWarning) {
  make(1920, 1080, true, 99);  // no display 99: empty bounds
  move(10, 10);
  handler->mouse(m::RelMove{5, 5});
  move(20, 20);
  EXPECT_TRUE(mice().empty());
  std::size_t warnings = 0;
  for (auto& e : log.sink.take()) warnings += e.level == base::log::Level::Warn;
  EXPECT_EQ(warnings, 1u);
}

TEST_F(Mouse, RelativeMovesStopAtTheEdge) {
  make(1440, 900);
  move(100, 100);
  handler->mouse(m::RelMove{-500, 20});
  handler->mouse(m::RelMove{100000, 100000});
  auto e = mice();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[1], (MouseEvent{T::Moved, 0, 120, 0, 0, 0}));
  EXPECT_EQ(e[2], (MouseEvent{T::Moved, 1439, 899, 0, 0, 0}));
}

TEST_F(Mouse, ClickCounting) {
  make(1440, 900);
  move(100, 100);
  auto click = [&] {
    handler->mouse(m::LeftPressed{});
    handler->mouse(m::LeftReleased{});
  };
  click();
  rig.clock.advance(std::chrono::milliseconds(300));
  move(103, 102);
  click();
  rig.clock.advance(std::chrono::milliseconds(600));
  click();
  rig.clock.advance(std::chrono::milliseconds(100));
  move(109, 102);  // 6 points away
  click();
  rig.clock.advance(std::chrono::milliseconds(500));
  click();  // exactly 500 ms and in place: counts on
  std::vector<std::int64_t> counts;
  for (auto& e : mice())
    if (e.type == T::LeftDown || e.type == T::LeftUp) counts.push_back(e.click_count);
  EXPECT_EQ(counts, (std::vector<std::int64_t>{1, 1, 2, 2, 1, 1, 1, 1, 2, 2}));
}

TEST_F(Mouse, ButtonsDragsAndExtraButtons) {
  make(1440, 900);
  move(10, 10);
  handler->mouse(m::RightPressed{});
  move(20, 20);
  handler->mouse(m::LeftPressed{});
  move(30, 30);
  handler->mouse(m::RightReleased{});
  handler->mouse(m::LeftReleased{});
  handler->mouse(m::MiddlePressed{});
  move(40, 40);
  handler->mouse(m::MiddleReleased{});
  handler->mouse(m::Button4Pressed{});
  handler->mouse(m::Button5Released{});
  auto e = mice();
  std::vector<std::pair<T, std::uint8_t>> got;
  for (auto& x : e) got.emplace_back(x.type, x.button);
  EXPECT_EQ(got, (std::vector<std::pair<T, std::uint8_t>>{{T::Moved, 0},
                                                          {T::RightDown, 1},
                                                          {T::RightDragged, 1},
                                                          {T::LeftDown, 0},
                                                          {T::LeftDragged, 1},
                                                          {T::RightUp, 1},
                                                          {T::LeftUp, 0},
                                                          {T::OtherDown, 2},
                                                          {T::OtherDragged, 2},
                                                          {T::OtherUp, 2}}));
  EXPECT_EQ(e[4].x, 30);
}

TEST_F(Mouse, WheelArithmetic) {
  make(1440, 900);
  auto v = [&](std::int16_t value) { handler->mouse(m::VerticalScroll{value}); };
  v(120);
  EXPECT_EQ(scrolls(), (std::vector<ScrollEvent>{{2, 0, 0}}));
  v(30);
  EXPECT_TRUE(scrolls().empty());
  v(30);
  EXPECT_EQ(scrolls(), (std::vector<ScrollEvent>{{1, 0, 0}}));
  v(720);
  EXPECT_EQ(scrolls(), (std::vector<ScrollEvent>{{5, 0, 0}}));
  EXPECT_EQ(handler->scroll_remainder().first, 420);
  v(60);
  EXPECT_EQ(scrolls(), (std::vector<ScrollEvent>{{5, 0, 0}}));
  EXPECT_EQ(handler->scroll_remainder().first, 180);
  v(-180);
  v(-59);
  EXPECT_TRUE(scrolls().empty());
  v(-1);
  EXPECT_EQ(scrolls(), (std::vector<ScrollEvent>{{-1, 0, 0}}));
  handler->mouse(m::Scroll{-150, 61});
  EXPECT_EQ(scrolls(), (std::vector<ScrollEvent>{{1, -2, 0}}));
  EXPECT_EQ(handler->scroll_remainder(), (std::pair<std::int32_t, std::int32_t>{1, -30}));
}

TEST_F(Mouse, WheelRemainderSaturates) {
  make(1440, 900);
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  handler->mouse(m::Scroll{0, kMax});
  handler->mouse(m::Scroll{0, kMax});
  auto s = scrolls();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].wheel1, 5);
  EXPECT_GT(handler->scroll_remainder().first, 0);  // never wraps to negative
  handler->mouse(m::Scroll{std::numeric_limits<std::int32_t>::min(), 0});
  handler->mouse(m::Scroll{std::numeric_limits<std::int32_t>::min(), 0});
  EXPECT_LT(handler->scroll_remainder().second, 0);
}

TEST_F(Mouse, ControlClickBecomesCommandClick) {
  rig.ctx->switches.map_ctrl_to_cmd = true;
  rig.ctx->state.front_bundle = "com.apple.Finder";
  platform::SimAccessibility::App app;
  app.pid = 77;
  app.info.bundle = "com.apple.TextEdit";
  rig.ax.add(app);
  rig.ax.set_element_at(77);
  make(1440, 900);
  handler->keyboard(tessel::KeyPressed{0x1D, false});
  move(50, 50);
  rig.poster.take();
  handler->mouse(m::LeftPressed{});
  move(60, 60);
  handler->mouse(m::LeftReleased{});
  handler->mouse(m::RightPressed{});
  handler->mouse(m::RightReleased{});
  auto e = mice();
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0].flags, 0x100008u);
  EXPECT_EQ(e[1], (MouseEvent{T::LeftDragged, 60, 60, 0, 0, 0x100008}));
  EXPECT_EQ(e[2].flags, 0x100008u);
  EXPECT_EQ(e[3].flags, 0x40001u);  // a right click keeps Control
  EXPECT_EQ(e[4].flags, 0x40001u);
  // Each press queued a click-focus job; running them records the app under the pointer.
  rig.run_jobs();
  EXPECT_EQ(rig.ctx->state.front_bundle, "com.apple.TextEdit");
  // In a terminal the Control click stays a Control click.
  rig.ctx->state.front_bundle = "com.apple.Terminal";
  handler->mouse(m::LeftPressed{});
  handler->mouse(m::LeftReleased{});
  e = mice();
  EXPECT_EQ(e[0].flags, 0x40001u);
}

TEST_F(Mouse, NewConnectionReleasesHeldButtonsAndStampsClicks) {
  make(1440, 900);
  rig.clock.advance(std::chrono::milliseconds(1234));
  EXPECT_EQ(stamp->stamp_ms.load(), 0u);
  handler->mouse(m::LeftPressed{});
  EXPECT_GT(stamp->stamp_ms.load(), 0u);
  handler->keyboard(tessel::KeyPressed{0x2A, false});
  rig.poster.take();
  reset->store(true);
  move(5, 5);
  auto events = rig.poster.take();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<MouseEvent>(events[0]).type, T::LeftUp);
  EXPECT_EQ(std::get<platform::KeyEvent>(events[1]).keycode, 55);
  EXPECT_EQ(std::get<platform::KeyEvent>(events[1]).flags, 0u);
  EXPECT_EQ(std::get<MouseEvent>(events[2]).type, T::Moved);  // no drag any more
}

}  // namespace
}  // namespace quorix::input
