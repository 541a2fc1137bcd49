// The app switcher against a real window manager: Xvfb with openbox and three xterms of
// different classes; Command-Tab through the keyboard path moves the window manager's active
// window to the selected application, and a second Command-Tab returns to the previous one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "server/platform/accessibility.hpp"
#include "server/src/input/input_handler.hpp"
#include "tests/input/support.hpp"

namespace quorix::input {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  pid_t p = ::fork();
  if (p == 0) {
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return p;
}

class X11Focus : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"Xvfb", "openbox", "xterm"})
      if (std::system((std::string("command -v ") + p + " >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << p << " not installed";
    home = fs::temp_directory_path() / ("kx-input-wm-" + std::to_string(::getpid()));
    fs::create_directories(home);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string fd = std::to_string(fds[1]);
    pid_t x = ::fork();
    if (x == 0) {
      ::close(fds[0]);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x720x24", "-nolisten",
               "tcp", "-noreset", nullptr);
      ::_exit(127);
    }
    children.push_back(x);
    ::close(fds[1]);
    char c;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 10000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') display += c;
    ::close(fds[0]);
    ASSERT_FALSE(display.empty());
    display = ":" + display;
    env = {"DISPLAY=" + display, "HOME=" + home.string(), "LANG=C.UTF-8"};
    children.push_back(spawn({"openbox", "--sm-disable"}, env));
    // Start-up waits end as soon as things are up; their bounds (30 s) only stop a hung start,
    // since on a loaded machine openbox and three xterms can take several seconds to map.
    for (int i = 0; i < 1200 && !ax; ++i) {
      std::this_thread::sleep_for(25ms);
      ax = platform::open_x11_accessibility(display);
    }
    ASSERT_TRUE(ax) << "openbox did not come up on " << display;
    for (const char* cls : {"AppOne", "AppTwo", "AppThree"})
      children.push_back(spawn({"xterm", "-class", cls, "-e", "sleep", "60"}, env));
    for (int i = 0; i < 1200 && ax->list_pids().size() < 3; ++i) std::this_thread::sleep_for(25ms);
    ASSERT_EQ(ax->list_pids().size(), 3u);
    // Each new window takes the focus as it maps: wait until the focus has stayed on one
    // application for 400 ms, so the test starts from a settled front application.
    std::optional<Pid> settled;
    for (int i = 0, still = 0; i < 400 && still < 16; ++i) {
      auto now = ax->focused_application_pid();
      still = (now && now == settled) ? still + 1 : 0;
      settled = now;
      std::this_thread::sleep_for(25ms);
    }
    rig.ctx->platform.ax = ax.get();
    rig.ctx->switches.app_switcher_hud = true;
    handler = std::make_unique<MacInputHandler>(rig.ctx, InputHandlerConfig{});
  }
  void TearDown() override {
    // Our connection goes before the X server does.
    handler.reset();
    rig.ctx->platform.ax = &rig.ax;
    ax.reset();
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      ::kill(*it, SIGTERM);
      ::waitpid(*it, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  // The active window's process once it equals `want` (or after 15 s).
  std::optional<Pid> focus_becomes(Pid want) {
    std::optional<Pid> now;
    for (int i = 0; i < 600; ++i) {
      now = ax->focused_application_pid();
      if (now == want) break;
      std::this_thread::sleep_for(25ms);
    }
    return now;
  }
  void command_tab() {
    handler->keyboard(tessel::KeyPressed{0x5B, true});
    handler->keyboard(tessel::KeyPressed{0x0F, false});
    handler->keyboard(tessel::KeyReleased{0x0F, false});
    handler->keyboard(tessel::KeyReleased{0x5B, true});
  }

  kx_test::InputRig rig;
  std::unique_ptr<platform::Accessibility> ax;
  std::unique_ptr<MacInputHandler> handler;
  std::vector<pid_t> children;
  std::vector<std::string> env;
  std::string display;
  fs::path home;
};

TEST_F(X11Focus, CommandTabMovesTheActiveWindow) {
  auto front = ax->focused_application_pid();
  ASSERT_TRUE(front);
  auto app = ax->running_application(*front);
  ASSERT_TRUE(app);
  EXPECT_TRUE(app->bundle == "AppOne" || app->bundle == "AppTwo" || app->bundle == "AppThree");
  command_tab();
  auto hud = rig.take_hud();
  ASSERT_EQ(hud.size(), 2u);
  const auto& show = std::get<switcher_hud::HudShow>(hud[0]);
  ASSERT_EQ(show.entries.size(), 3u);
  EXPECT_EQ(show.entries[0].pid, *front);  // the front application heads the order
  EXPECT_EQ(show.selected, 1);
  EXPECT_TRUE(std::holds_alternative<switcher_hud::HudHide>(hud[1]));
  Pid target = show.entries[1].pid;
  EXPECT_EQ(focus_becomes(target), target);
  // A second switch goes back to the application that was in front before.
  command_tab();
  EXPECT_EQ(focus_becomes(*front), *front);
  // Both were committed in turn: the previous front now heads the recently-used order.
  std::lock_guard lock(rig.ctx->state.mru_mutex);
  ASSERT_GE(rig.ctx->state.mru_bundles.size(), 2u);
  EXPECT_EQ(rig.ctx->state.mru_bundles[0], *app->bundle);
}

TEST_F(X11Focus, ClickFocusFindsTheApplicationUnderThePointer) {
  auto front = ax->focused_application_pid();
  ASSERT_TRUE(front);
  std::vector<platform::WindowRef> ws;
  ASSERT_EQ(ax->windows(*front, ws), platform::kAxSuccess);
  ASSERT_FALSE(ws.empty());
  auto pos = ax->position(ws[0]);
  auto size = ax->size(ws[0]);
  ASSERT_TRUE(pos && size);
  EXPECT_GT(size->width, 0);
  EXPECT_EQ(ax->pid_at_position(pos->x + size->width / 2, pos->y + size->height / 2), *front);
}

}  // namespace
}  // namespace quorix::input
