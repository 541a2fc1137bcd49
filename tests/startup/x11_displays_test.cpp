// The x11 displays against a real X server (Xvfb): its RandR monitor is the one display, its
// bounds and its mode; an unreachable display yields nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "server/platform/displays.hpp"

namespace quorix::platform {
namespace {

TEST(X11Displays, ScreenOfXvfb) {
  if (std::system("command -v Xvfb >/dev/null 2>&1") != 0) GTEST_SKIP() << "Xvfb not installed";
  std::string display = ":" + std::to_string(300 + getpid() % 100);
  pid_t x = fork();
  if (x == 0) {
    execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", "1280x720x24", "-nolisten", "tcp", "-noreset",
           nullptr);
    _exit(127);
  }
  std::unique_ptr<Displays> d;
  for (int i = 0; i < 100 && !d; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    d = open_x11_displays(display);
  }
  kill(x, SIGTERM);
  waitpid(x, nullptr, 0);
  ASSERT_TRUE(d) << "could not open " << display;
  auto list = d->shareable_displays();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0], (ShareableDisplay{d->main_display(), 1280, 720}));
  EXPECT_EQ(d->bounds(d->main_display()), (DisplayRect{0, 0, 1280, 720}));
  EXPECT_EQ(d->current_mode_pixels(d->main_display())->width, 1280u);
  EXPECT_EQ(d->bounds(99), DisplayRect{});
  EXPECT_FALSE(open_x11_displays(":4091"));
}

}  // namespace
}  // namespace quorix::platform
