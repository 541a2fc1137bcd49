// The app switcher on the scriptable accessibility model: Command-Tab through the keyboard path
// with a fake overlay helper on loopback reading the frames, the recently-used order and its
// staleness rules on a manual clock, the focus poller, and the window primitives.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "server/src/input/app_switcher.hpp"
#include "server/src/input/input_handler.hpp"
#include "server/src/input/window_focus.hpp"
#include "tests/input/support.hpp"

namespace quorix::input {
namespace {

using platform::SimAccessibility;
using switcher_hud::HudHide;
using switcher_hud::HudSelect;
using switcher_hud::HudShow;

SimAccessibility::App app(Pid pid, std::optional<std::string> bundle, std::string name,
                          std::int64_t policy = 0) {
  SimAccessibility::App a;
  a.pid = pid;
  a.info.bundle = std::move(bundle);
  a.info.name = std::move(name);
  a.info.policy = policy;
  a.windows = {SimAccessibility::Window{platform::WindowRef(pid) * 10, {100, 100}}};
  return a;
}

// Listens on 127.0.0.1 and collects what one helper connection receives.
class FakeHelper {
 public:
  FakeHelper() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~FakeHelper() {
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  // Reads until `n` bytes arrived or 3 s passed.
  std::vector<std::uint8_t> read(std::size_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (bytes_.size() < n && std::chrono::steady_clock::now() < deadline) {
      if (conn_ < 0) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) == 1) conn_ = ::accept(fd_, nullptr, nullptr);
        continue;
      }
      pollfd p{conn_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      std::uint8_t buf[4096];
      ssize_t r = ::recv(conn_, buf, sizeof buf, 0);
      if (r <= 0) break;
      bytes_.insert(bytes_.end(), buf, buf + r);
    }
    std::size_t take = std::min(n, bytes_.size());
    std::vector<std::uint8_t> out(bytes_.begin(), bytes_.begin() + std::ptrdiff_t(take));
    bytes_.erase(bytes_.begin(), bytes_.begin() + std::ptrdiff_t(take));
    return out;
  }
  std::uint16_t port = 0;

 private:
  int fd_ = -1;
  int conn_ = -1;
  std::vector<std::uint8_t> bytes_;
};

class Switcher : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.ax.add(app(501, "com.apple.finder", "Finder"));
    rig.ax.add(app(600, "com.apple.mail", "Mail"));
    rig.ax.add(app(777, "com.apple.Safari", "Safari"));
    rig.ax.add(app(800, "com.example.menuagent", "Agent", 1));
    rig.ax.set_workspace_front(501);
    rig.ctx->hud_display_id = 1;
    rig.ctx->switches.app_switcher_hud = true;
    // Mail was used before Finder.
    rig.ctx->state.mru_bundles = {"com.apple.mail", "com.apple.finder"};
  }
  void make() {
    InputHandlerConfig c;
    h = std::make_unique<MacInputHandler>(rig.ctx, std::move(c));
  }
  std::vector<std::string> mru() {
    std::lock_guard lock(rig.ctx->state.mru_mutex);
    return rig.ctx->state.mru_bundles;
  }
  kx_test::ScopedSink log;
  kx_test::InputRig rig;
  std::unique_ptr<MacInputHandler> h;
};

TEST_F(Switcher, CommandTabWalkThroughTheOverlayHelper) {
  FakeHelper helper;
  switcher_hud::HudLink link(helper.port);
  rig.ctx->platform.hud = [&](switcher_hud::HudMessage m) { link.send(std::move(m)); };
  make();
  h->keyboard(tessel::KeyPressed{0x5B, true});   // Windows key = Command
  h->keyboard(tessel::KeyPressed{0x0F, false});  // Tab
  h->keyboard(tessel::KeyReleased{0x0F, false});
  // The front application heads the order, so the first step selects Mail.
  EXPECT_EQ(rig.ax.activations(), (std::vector<Pid>{600}));
  auto show = helper.read(1 + 4 + 2 + 2 + 3 * 6 + 6 + 4 + 6);
  std::vector<std::uint8_t> want = {0x01, 0,    0,    0, 1,   0,   1,   0,   3,   0,   0,
                                    0x01, 0xF5, 0,    6, 'F', 'i', 'n', 'd', 'e', 'r', 0,
                                    0,    0x02, 0x58, 0, 4,   'M', 'a', 'i', 'l', 0,   0,
                                    0x03, 0x09, 0,    6, 'S', 'a', 'f', 'a', 'r', 'i'};
  EXPECT_EQ(show, want);
  h->keyboard(tessel::KeyPressed{0x0F, false});
  EXPECT_EQ(helper.read(3), (std::vector<std::uint8_t>{0x02, 0x00, 0x02}));
  EXPECT_EQ(rig.ax.activations(), (std::vector<Pid>{600, 777}));
  // Right arrow while Command is held steps on (wrapping to Finder), Left steps back.
  h->keyboard(tessel::KeyPressed{0x4D, true});
  EXPECT_EQ(helper.read(3), (std::vector<std::uint8_t>{0x02, 0x00, 0x00}));
  h->keyboard(tessel::KeyPressed{0x4B, true});
  EXPECT_EQ(helper.read(3), (std::vector<std::uint8_t>{0x02, 0x00, 0x02}));
  EXPECT_TRUE(rig.poster.take().size() == 1);  // only the Command flags-changed event
  // Releasing Command commits: overlay hidden, Safari activated once more and recorded.
  h->keyboard(tessel::KeyReleased{0x5B, true});
  EXPECT_EQ(helper.read(1), (std::vector<std::uint8_t>{0x03}));
  EXPECT_EQ(rig.ax.activations().back(), 777);
  EXPECT_EQ(rig.ctx->state.front_bundle, "com.apple.Safari");
  EXPECT_EQ(mru().front(), "com.apple.Safari");
  EXPECT_EQ(rig.ctx->state.switch_epoch.load(), 1u);
  EXPECT_FALSE(rig.ctx->state.switch_session);
  auto posted = rig.poster.take();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(std::get<platform::KeyEvent>(posted[0]).keycode, 55);
  // A new switch starts from the committed application.
  h->keyboard(tessel::KeyPressed{0x5B, true});
  h->keyboard(tessel::KeyPressed{0x0F, false});
  auto show2 = helper.read(want.size());
  ASSERT_EQ(show2.size(), want.size());
  EXPECT_EQ(show2[11], 0x03);  // Safari first
  EXPECT_EQ(show2[12], 0x09);
  // Then Finder, which the arrow keys activated after Mail.
  EXPECT_EQ(rig.ax.activations().back(), 501);
}

TEST_F(Switcher, OptionTabAndOptionGraveWhenSwitchedOn) {
  auto two = app(45, "com.example.two", "Two");
  two.windows = {{451, {0, 0}}, {452, {0, 0}}};
  rig.ax.add(two);
  make();
  // Switched off: Option+Tab and Option+grave are ordinary keys.
  h->keyboard(tessel::KeyPressed{0x38, false});
  h->keyboard(tessel::KeyPressed{0x0F, false});
  h->keyboard(tessel::KeyPressed{0x29, false});
  h->keyboard(tessel::KeyReleased{0x38, false});
  EXPECT_TRUE(rig.ax.activations().empty());
  EXPECT_EQ(rig.poster.take().size(), 4u);
  rig.ctx->switches.alt_tab_switch = true;
  rig.ctx->switches.alt_backtick_switch = true;
  h->keyboard(tessel::KeyPressed{0x38, false});
  h->keyboard(tessel::KeyPressed{0x0F, false});  // Option+Tab: Mail
  h->keyboard(tessel::KeyReleased{0x0F, false});
  h->keyboard(tessel::KeyPressed{0x2A, false});
  h->keyboard(tessel::KeyPressed{0x0F, false});  // Option+Shift+Tab: back to Finder
  h->keyboard(tessel::KeyReleased{0x2A, false});
  EXPECT_EQ(rig.ax.activations(), (std::vector<Pid>{600, 501}));
  h->keyboard(tessel::KeyReleased{0x38, false});  // releasing Option commits
  EXPECT_FALSE(rig.ctx->state.switch_session);
  EXPECT_EQ(rig.ctx->state.front_bundle, "com.apple.finder");
  // Option+grave cycles the front application's windows.
  rig.ax.set_focused(45);
  h->keyboard(tessel::KeyPressed{0x38, false});
  h->keyboard(tessel::KeyPressed{0x29, false});
  EXPECT_EQ(rig.ax.window_order(45), (std::vector<platform::WindowRef>{452, 451}));
  // Only modifier events were posted: the chords were consumed, their releases too.
  h->keyboard(tessel::KeyReleased{0x29, false});
  for (auto& e : rig.poster.take())
    EXPECT_EQ(std::get<platform::KeyEvent>(e).kind, platform::KeyEventKind::FlagsChanged);
  // The arrows do not step without an open switch.
  h->keyboard(tessel::KeyPressed{0x4D, true});
  EXPECT_EQ(rig.poster.take().size(), 1u);
}

TEST_F(Switcher, ReverseStepSelectsTheLastApplication) {
  cycle_apps(rig.ctx, true);
  EXPECT_EQ(rig.ax.activations(), (std::vector<Pid>{777}));
  auto hud = rig.take_hud();
  ASSERT_EQ(hud.size(), 1u);
  EXPECT_EQ(std::get<HudShow>(hud[0]).selected, 2);
}

TEST_F(Switcher, WalkIsFixedAtTheFirstStep) {
  cycle_apps(rig.ctx, false);  // Mail
  rig.ax.add(app(900, "com.example.new", "New"));
  rig.ax.remove(777);
  cycle_apps(rig.ctx, false);
  cycle_apps(rig.ctx, false);
  // Safari quit and drops out; the new application does not join.
  EXPECT_EQ(rig.ax.activations(), (std::vector<Pid>{600, 501, 600}));
  ASSERT_TRUE(rig.ctx->state.switch_session);
  EXPECT_EQ(rig.ctx->state.switch_session->order.size(), 2u);
}

TEST_F(Switcher, DuplicatesAndApplicationsWithoutBundle) {
  rig.ax.add(app(650, "com.apple.mail", "Mail 2"));
  rig.ax.add(app(700, std::nullopt, "Loose"));
  rig.ax.add(app(710, std::nullopt, "Loose too"));
  cycle_apps(rig.ctx, false);
  auto hud = rig.take_hud();
  ASSERT_EQ(hud.size(), 1u);
  std::vector<Pid> pids;
  for (auto& e : std::get<HudShow>(hud[0]).entries) pids.push_back(e.pid);
  // One Mail (the first in process order), bundle-less ones last and never merged, no agent.
  EXPECT_EQ(pids, (std::vector<Pid>{501, 600, 777, 700, 710}));
  for (auto& b : mru()) EXPECT_NE(b, kNoBundleId);
  // Once the map names the second Mail process it represents the bundle (the front process
  // would claim its bundle, so Safari is put in front).
  rig.ax.set_workspace_front(777);
  {
    std::lock_guard lock(rig.ctx->state.mru_pids_mutex);
    rig.ctx->state.mru_pids["com.apple.mail"] = 650;
  }
  rig.ctx->state.switch_epoch.fetch_add(1);  // a commit ends the session
  cycle_apps(rig.ctx, false);
  hud = rig.take_hud();
  pids.clear();
  ASSERT_EQ(hud.size(), 1u);
  for (auto& e : std::get<HudShow>(hud[0]).entries) pids.push_back(e.pid);
  EXPECT_NE(std::find(pids.begin(), pids.end(), 650), pids.end());
  EXPECT_EQ(std::find(pids.begin(), pids.end(), 600), pids.end());
}

TEST_F(Switcher, StaleSessionPromotesItsTargetWithoutActivating) {
  rig.ax.workspace_lags(true);
  cycle_apps(rig.ctx, false);  // Mail
  EXPECT_EQ(mru().front(), "com.apple.mail");
  cycle_apps(rig.ctx, false);  // Safari
  rig.ax.fail_activation(platform::kAxApiDisabled);
  rig.clock.advance(std::chrono::seconds(300));
  cycle_apps(rig.ctx, false);
  // The old target was promoted; the new step's activation failed and promoted nothing.
  EXPECT_EQ(mru().front(), "com.apple.Safari");
  EXPECT_EQ(rig.ax.activations(), (std::vector<Pid>{600, 777}));
  auto events = log.sink.take();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](auto& e) {
    return e.message == "cycle_apps: AX activation failed — skipping (no relaunch fallback)";
  }));
  auto hud = rig.take_hud();
  ASSERT_EQ(hud.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<HudShow>(hud[2]));  // a new session
}

TEST_F(Switcher, EveryApplicationQuitClearsTheSession) {
  cycle_apps(rig.ctx, false);
  rig.take_hud();
  for (Pid p : {501, 600, 777}) rig.ax.remove(p);
  rig.ax.add(app(950, "com.example.late", "Late"));
  cycle_apps(rig.ctx, false);
  EXPECT_FALSE(rig.ctx->state.switch_session);
  auto hud = rig.take_hud();
  ASSERT_EQ(hud.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<HudHide>(hud[0]));
  // No regular application at all: a warning and nothing else.
  rig.ax.remove(950);
  cycle_apps(rig.ctx, false);
  EXPECT_TRUE(rig.take_hud().empty());
}

TEST_F(Switcher, BundleOfProcessesInsideBundles) {
  SimAccessibility::App helper;
  helper.pid = 1234;
  helper.has_app_object = false;
  helper.executable = "/Applications/Outer.app/Contents/Helpers/Inner.app/Contents/MacOS/inner";
  rig.ax.add(helper);
  rig.ax.set_bundle_at_path("/Applications/Outer.app", "com.example.outer");
  EXPECT_EQ(bundle_id_for_pid(*rig.ctx, 1234), "com.example.outer");
  EXPECT_EQ(bundle_id_for_pid(*rig.ctx, 600), "com.apple.mail");
  EXPECT_FALSE(bundle_id_for_pid(*rig.ctx, 4321));
}

TEST_F(Switcher, FocusPoller) {
  rig.ax.set_focused(777);
  EXPECT_FALSE(focus_poll_once(*rig.ctx));  // no client input yet
  EXPECT_EQ(mru().front(), "com.apple.mail");
  rig.ctx->state.last_input_ms = rig.ctx->ms_since_base();
  EXPECT_TRUE(focus_poll_once(*rig.ctx));
  EXPECT_EQ(mru().front(), "com.apple.Safari");
  mru_promote(*rig.ctx, "com.apple.mail");
  EXPECT_TRUE(focus_poll_once(*rig.ctx));  // the same pid again: nothing
  EXPECT_EQ(mru().front(), "com.apple.mail");
  // During a switch the focused pid is remembered, not promoted.
  {
    std::lock_guard lock(rig.ctx->state.switch_mutex);
    rig.ctx->state.switch_session = SwitchSession{};
  }
  rig.ax.set_focused(501);
  EXPECT_TRUE(focus_poll_once(*rig.ctx));
  EXPECT_EQ(mru().front(), "com.apple.mail");
  {
    std::lock_guard lock(rig.ctx->state.switch_mutex);
    rig.ctx->state.switch_session.reset();
  }
  EXPECT_TRUE(focus_poll_once(*rig.ctx));
  EXPECT_EQ(mru().front(), "com.apple.mail");
  // After 60 s without input the poller does not look.
  rig.clock.advance(std::chrono::seconds(60));
  EXPECT_FALSE(focus_poll_once(*rig.ctx));
}

TEST_F(Switcher, StaleWorkspaceFrontPrefersTheLastActivation) {
  auto alive = [](Pid) { return true; };
  rig.ctx->state.workspace_lie_front = 501;
  rig.ctx->state.last_ax_activated_pid = 777;
  EXPECT_EQ(effective_front_pid(*rig.ctx, 501, alive), 777);
  EXPECT_EQ(effective_front_pid(*rig.ctx, 600, alive), 600);  // the workspace moved on
  EXPECT_FALSE(rig.ctx->state.workspace_lie_front);
  EXPECT_FALSE(rig.ctx->state.last_ax_activated_pid);
}

TEST_F(Switcher, WindowCycling) {
  auto three = app(40, "com.example.three", "Three");
  three.windows = {{401, {0, 0}}, {402, {0, 0}}, {403, {0, 0}}};
  rig.ax.add(three);
  rig.ax.set_focused(40);
  ax_cycle_windows_of_front(*rig.ctx, false);
  EXPECT_EQ(rig.ax.window_order(40), (std::vector<platform::WindowRef>{402, 401, 403}));
  ax_cycle_windows_of_front(*rig.ctx, true);  // from 402 (index 0) back to the last
  EXPECT_EQ(rig.ax.window_order(40), (std::vector<platform::WindowRef>{403, 402, 401}));
  rig.ax.set_focused(600);  // one window
  log.sink.take();
  ax_cycle_windows_of_front(*rig.ctx, false);
  auto events = log.sink.take();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](auto& e) {
    return e.message == "ax_cycle_windows_of_front: app has <2 windows — nothing to cycle";
  }));
}

TEST_F(Switcher, MinimisedHiddenAndWindowlessApplications) {
  auto mini = app(41, "com.example.mini", "Mini");
  mini.windows[0].minimized = true;
  mini.info.hidden = true;
  rig.ax.add(mini);
  EXPECT_EQ(ax_make_frontmost(rig.ctx, 41, false, false), platform::kAxSuccess);
  EXPECT_FALSE(rig.ax.hidden(41));
  EXPECT_TRUE(rig.ax.window(410)->minimized);  // stays minimised at an intermediate step
  EXPECT_EQ(ax_make_frontmost(rig.ctx, 41, false, true), platform::kAxSuccess);
  EXPECT_FALSE(rig.ax.window(410)->minimized);
  // The final activation is repeated 420 ms later.
  auto before = rig.ax.activations().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(rig.ax.activations().size(), before + 1);

  auto bare = app(42, "com.example.bare", "Bare");
  bare.windows.clear();
  rig.ax.add(bare);
  (void)ax_make_frontmost(rig.ctx, 42, false, false);
  EXPECT_TRUE(rig.runner.spawned().empty());
  (void)ax_make_frontmost(rig.ctx, 42, false, true);
  EXPECT_EQ(rig.runner.spawned(),
            (std::vector<std::vector<std::string>>{{"/usr/bin/open", "-b", "com.example.bare"}}));
  EXPECT_EQ(ax_make_frontmost(rig.ctx, 4242, false, true), platform::kAxIllegalArgument);
}

TEST_F(Switcher, GatherWindows) {
  auto w = app(43, "com.example.w", "W");
  w.windows = {{431, {1440 - 200, 0}, platform::AxSize{400, 300}},  // exactly half visible
               {432, {1440 - 199, 0}, platform::AxSize{400, 300}},  // slightly less
               {433, {3000, 3000}, std::nullopt}};                  // elsewhere, size unknown
  rig.ax.add(w);
  auto agent = app(44, "com.example.agent", "Agent", 1);
  agent.windows = {{441, {5000, 5000}}};
  rig.ax.add(agent);
  EXPECT_EQ(ax_app_windows(*rig.ctx, 1), 2u);
  EXPECT_EQ(rig.ax.window(431)->position, (platform::AxPoint{1240, 0}));
  EXPECT_EQ(rig.ax.window(432)->position, (platform::AxPoint{40, 40}));
  EXPECT_EQ(rig.ax.window(433)->position, (platform::AxPoint{40, 40}));
  EXPECT_EQ(rig.ax.window(441)->position, (platform::AxPoint{5000, 5000}));
  EXPECT_EQ(ax_app_windows(*rig.ctx, 99), 0u);
}

}  // namespace
}  // namespace quorix::input
