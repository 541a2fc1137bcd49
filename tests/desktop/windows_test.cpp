// Window gathering after an engage and sweeping after a disengage, through the input layer's
// window-gathering operation on its accessibility model: home display 1 (1440×900 at 0,0),
// virtual display 2 (1280×720 to its right).
#include <gtest/gtest.h>

#include "server/src/desktop/watcher.hpp"
#include "server/src/input/window_focus.hpp"
#include "tests/credentials/log_capture.hpp"
#include "tests/input/support.hpp"

namespace {

using quorix::platform::SimAccessibility;

struct Desk {
  kx_test::InputRig rig;
  Desk() {
    rig.set_display_config({1440, 900, 1, 1, {{2, 1280, 720}}});
    SimAccessibility::App app;
    app.pid = 100;
    app.info = {std::string("com.example.editor"), "Editor", 0, false, false};
    app.windows = {{1, {100, 100}, quorix::platform::AxSize{400, 300}, false},
                   {2, {1500, 50}, quorix::platform::AxSize{400, 300}, false}};
    rig.ax.add(app);
    SimAccessibility::App agent;  // not a regular application: never moved
    agent.pid = 200;
    agent.info = {std::string("com.example.agent"), "Agent", 1, false, false};
    agent.windows = {{3, {10, 10}, quorix::platform::AxSize{100, 100}, false}};
    rig.ax.add(agent);
  }
  std::function<std::size_t(std::uint32_t)> gather() {
    return [this](std::uint32_t id) { return quorix::input::ax_app_windows(*rig.ctx, id); };
  }
  quorix::platform::AxPoint at(quorix::platform::WindowRef w) { return rig.ax.window(w)->position; }
};

TEST(RestoreWindows, GatherOntoTheVirtualDisplayThenSweepBackHome) {
  kx_test::CapturingSink sink;
  Desk d;
  quorix::gather_windows_on_connect(d.gather(), "detach", 2);
  EXPECT_EQ(d.at(1).x, 1440 + 40);
  EXPECT_EQ(d.at(1).y, 40);
  EXPECT_EQ(d.at(2).x, 1500);  // already mostly on the virtual display
  EXPECT_EQ(d.at(3).x, 10);    // not a regular application
  EXPECT_TRUE(sink.contains(
      "INFO quorix restore-windows: gathered windows onto the virtual display on connect "
      "label=detach moved=1 display_id=2"));
  // A second gather finds nothing to move and says nothing.
  sink.clear();
  quorix::gather_windows_on_connect(d.gather(), "detach", 2);
  EXPECT_FALSE(sink.contains("restore-windows"));

  quorix::sweep_windows_on_disconnect(d.gather(), "detach", 1);
  EXPECT_EQ(d.at(1).x, 40);
  EXPECT_EQ(d.at(2).x, 40);
  EXPECT_TRUE(sink.contains(
      "INFO quorix restore-windows: swept windows back onto the built-in display on disconnect "
      "label=detach moved=2 display_id=1"));
  sink.clear();
  quorix::sweep_windows_on_disconnect(d.gather(), "detach", 1);
  EXPECT_FALSE(sink.contains("restore-windows"));
}

}  // namespace
