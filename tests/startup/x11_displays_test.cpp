// The x11 displays against a real X server (Xvfb): its RandR monitor is the one display, its
// bounds and its mode; a virtual display made after the displays were opened, and its re-mode,
// show at once under the id the virtual displays give it; an unreachable display yields nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "server/platform/displays.hpp"
#include "server/platform/virtual_displays.hpp"

namespace quorix::platform {
namespace {

// An Xvfb of its own for one test, stopped when the test ends.
class OwnXvfb {
 public:
  OwnXvfb() {
    display_ = ":" + std::to_string(300 + getpid() % 100);
    pid_ = fork();
    if (pid_ == 0) {
      execlp("Xvfb", "Xvfb", display_.c_str(), "-screen", "0", "1280x720x24", "-nolisten", "tcp",
             "-noreset", nullptr);
      _exit(127);
    }
  }
  ~OwnXvfb() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  const std::string& display() const { return display_; }
  std::unique_ptr<Displays> open() const {
    std::unique_ptr<Displays> d;
    for (int i = 0; i < 100 && !d; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      d = open_x11_displays(display_);
    }
    return d;
  }

 private:
  std::string display_;
  pid_t pid_ = -1;
};

bool have_xvfb() { return std::system("command -v Xvfb >/dev/null 2>&1") == 0; }

TEST(X11Displays, ScreenOfXvfb) {
  if (!have_xvfb()) GTEST_SKIP() << "Xvfb not installed";
  OwnXvfb x;
  auto d = x.open();
  ASSERT_TRUE(d) << "could not open " << x.display();
  auto list = d->shareable_displays();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0], (ShareableDisplay{d->main_display(), 1280, 720}));
  EXPECT_EQ(d->bounds(d->main_display()), (DisplayRect{0, 0, 1280, 720}));
  EXPECT_EQ(d->current_mode_pixels(d->main_display())->width, 1280u);
  EXPECT_EQ(d->bounds(99), DisplayRect{});
  EXPECT_FALSE(open_x11_displays(":4091"));
}

// The pointer and the cursor warp read the bounds of the virtual display's id here: they must be
// the virtual display's, at every size it is given, not the screen's from before it existed.
TEST(X11Displays, VirtualDisplayShowsUnderItsIdAtEverySize) {
  if (!have_xvfb()) GTEST_SKIP() << "Xvfb not installed";
  OwnXvfb x;
  auto d = x.open();
  ASSERT_TRUE(d) << "could not open " << x.display();
  auto vds = open_x11_virtual_displays(x.display());
  ASSERT_TRUE(vds);
  VirtualDisplayDescriptor desc;
  desc.name = "quorix";
  auto made = vds->create(desc);
  ASSERT_NE(made.object, 0u);
  struct Mode {
    std::uint32_t w, h;
  };
  for (Mode m : {Mode{1000, 600}, Mode{640, 480}}) {
    SCOPED_TRACE(std::to_string(m.w) + "x" + std::to_string(m.h));
    ASSERT_EQ(vds->apply_settings(made.object, {false, {{m.w, m.h, 60.0}}}), ApplyFailure::None);
    const DisplayId id = vds->display_id(made.object);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(d->bounds(id), (DisplayRect{0, 0, double(m.w), double(m.h)}));
    EXPECT_EQ(d->main_display(), vds->main_display());
    auto list = d->shareable_displays();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 2u);  // the virtual display and the screen
    bool listed = false;
    for (const auto& s : *list) listed = listed || s == ShareableDisplay{id, m.w, m.h};
    EXPECT_TRUE(listed);
    EXPECT_EQ(d->current_mode_pixels(id)->width, m.w);
  }
  vds->release(made.object);
  auto list = d->shareable_displays();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(d->bounds(d->main_display()), (DisplayRect{0, 0, 1280, 720}));
}

}  // namespace
}  // namespace quorix::platform
