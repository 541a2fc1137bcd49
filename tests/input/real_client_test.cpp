// Input through a real client: the real kx-rdpd on the x11 stand-in serves one Xvfb, xfreerdp
// runs on a second Xvfb, and xdotool types and clicks into the xfreerdp window. What arrives
// is read on the server's display: an xterm running `cat > FILE` for keys (US and German client
// layouts, dead keys), and a small X client that records pointer events for clicks, double
// clicks, drags and the wheel, in stretch and letterbox mapping. Own HOME, port and displays,
// so it runs beside other real-peer tests.
#include <gtest/gtest.h>

#include <regex>

#include "tests/input/pointer_log.hpp"
#include "tests/support/rdpd_process.hpp"

namespace {

namespace pr = kxtest::peer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kx_test::PointerLog;
using S = PointerLog::Seen;

constexpr int kServerWidth = 1280;
constexpr int kServerHeight = 720;

class XfreerdpInput : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"Xvfb", "xfreerdp", "xdotool", "xterm", "setxkbmap"})
      if (!pr::have(p)) GTEST_SKIP() << p << " missing";
    server_x_ = std::make_unique<pr::Xvfb>(kServerWidth, kServerHeight);
    client_x_ = std::make_unique<pr::Xvfb>(1920, 1080);
    ASSERT_TRUE(server_x_->ok() && client_x_->ok());
    port_ = pr::free_loopback_port();
    server_ = pr::start_rdpd(home_.path(), port_, {},
                             {{"QUORIX_PLATFORM", "x11"}, {"DISPLAY", server_x_->display()}});
    ASSERT_TRUE(pr::wait_listening(home_.path(), 15s)) << pr::slurp(home_.path() / "server.out");
  }
  fs::path log() const { return pr::server_log(home_.path()); }
  static size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
  }
  // Waits until the server log holds `text` at least `times` times.
  bool wait_log(const std::string& text, size_t times, std::chrono::milliseconds limit) {
    return pr::wait_until([&] { return count(pr::slurp(log()), text) >= times; }, limit);
  }
  // xfreerdp at `size` with extra options; returns once the session's client loop runs and the
  // pointer is over the client's window (which then has the keyboard: no window manager).
  void connect(const std::string& size, const std::vector<std::string>& extra = {}) {
    ++sessions_;
    std::vector<std::string> options{"/size:" + size};
    options.insert(options.end(), extra.begin(), extra.end());
    client_log_ = home_.path() / ("xfreerdp" + std::to_string(sessions_) + ".log");
    client_.reset();
    client_ = pr::start_xfreerdp(client_x_->display(), home_.path(), port_, options, client_log_);
    auto w = pr::find_window(client_x_->display(), "FreeRDP");
    ASSERT_TRUE(w) << pr::slurp(client_log_);
    window_ = *w;
    ASSERT_TRUE(wait_log("event=fingerprint", sessions_, 20s)) << pr::slurp(log());
    std::this_thread::sleep_for(1s);  // the session is active and the client shows its picture
    ASSERT_TRUE(client("mousemove --window " + window_ + " 5 5"));
    ASSERT_TRUE(client("windowfocus --sync " + window_));
  }
  // xdotool on the client's display.
  bool client(const std::string& args) {
    return pr::xdotool(client_x_->display(), args).has_value();
  }
  // An xterm on the server's display running `cat > FILE`, under the pointer's start position.
  fs::path start_cat() {
    fs::path file = home_.path() / "typed.txt";
    term_ = std::make_unique<pr::Process>(
        std::vector<std::string>{"xterm", "-u8", "-geometry", "80x24+0+0", "-e", "sh", "-c",
                                 "cat > '" + file.string() + "'"},
        std::vector<std::pair<std::string, std::string>>{
            {"DISPLAY", server_x_->display()}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}},
        home_.path() / "xterm.out");
    for (int i = 0; i < 200 && !fs::exists(file); ++i) std::this_thread::sleep_for(25ms);
    std::this_thread::sleep_for(700ms);  // the window maps
    return file;
  }
  // The file once it holds `expected` (cat writes each line at Return), or what it holds then.
  std::string wait_file(const fs::path& file, const std::string& expected) {
    std::string got;
    for (int i = 0; i < 200; ++i) {
      got = pr::slurp(file);
      if (got == expected) break;
      std::this_thread::sleep_for(50ms);
    }
    return got;
  }

  pr::TempHome home_;
  std::unique_ptr<pr::Xvfb> server_x_, client_x_;
  std::uint16_t port_ = 0;
  std::unique_ptr<pr::Process> server_, client_, term_;
  fs::path client_log_;
  std::string window_;
  size_t sessions_ = 0;
};

TEST_F(XfreerdpInput, UsTypingReachesAnXtermOnTheServer) {
  auto file = start_cat();
  connect(std::to_string(kServerWidth) + "x" + std::to_string(kServerHeight));
  ASSERT_TRUE(client("mousemove --window " + window_ + " 100 100"));  // over the xterm
  const std::vector<std::string> lines = {
      "Hello, World! 0123456789",
      "shifted: !@#$%^&*()_+{}|:\"<>?~ ABCXYZ",
      "plain: -=[]\\;',./` end",
  };
  std::string expected;
  for (const auto& l : lines) {
    // xdotool types a newline as a keysym the client's keymap lacks, which xfreerdp cannot map
    // to a scancode: Return goes as its own key.
    ASSERT_TRUE(
        client("type --delay 20 -- '" + std::regex_replace(l, std::regex("'"), "'\\''") + "'"));
    ASSERT_TRUE(client("key Return"));
    expected += l + "\n";
  }
  EXPECT_EQ(wait_file(file, expected), expected) << pr::slurp(log());
}

TEST_F(XfreerdpInput, GermanClientLayoutTypesUmlautsSwapsYzAndComposesDeadKeys) {
  auto file = start_cat();
  connect(std::to_string(kServerWidth) + "x" + std::to_string(kServerHeight), {"/kbd:0x407"});
  // The client machine's keyboard is German too, so xdotool finds every character on a key.
  ASSERT_EQ(std::system(("setxkbmap -display " + client_x_->display() + " de").c_str()), 0);
  ASSERT_TRUE(client("mousemove --window " + window_ + " 100 100"));
  // z and y on their German keys, the umlauts and ß, Shift+ä, Shift+2 (the double quote),
  // AltGr+q (@), AltGr+e (€) and the ISO key left of Z (< > |).
  ASSERT_TRUE(client("type --delay 20 'zyäöüßÄ\"@€ Zy <>|'"));
  // Dead acute then e, dead circumflex then a.
  ASSERT_TRUE(client("key --delay 20 dead_acute e dead_circumflex a Return"));
  EXPECT_TRUE(wait_log("auto-selected the client's keyboard layout", 1, 1s));
  const std::string expected = "zyäöüßÄ\"@€ Zy <>|éâ\n";
  EXPECT_EQ(wait_file(file, expected), expected) << pr::slurp(log());
}

// Button events only (motion comes in as many steps as the client sends).
std::vector<S> buttons(const std::vector<S>& seen) {
  std::vector<S> out;
  for (const auto& e : seen)
    if (e.type != MotionNotify) out.push_back(e);
  return out;
}

TEST_F(XfreerdpInput, PointerEventsLandAtTheMappedPositions) {
  PointerLog seen(server_x_->display());
  ASSERT_TRUE(seen.ok());
  // Stretch: a 1920 × 1080 session (same shape as the 1280 × 720 server screen) is scaled by 2/3.
  connect("1920x1080");
  seen.drain(300ms);
  ASSERT_TRUE(client("mousemove --window " + window_ + " 960 540"));
  ASSERT_TRUE(client("click 1"));
  ASSERT_TRUE(client("click 3"));
  ASSERT_TRUE(client("click 2"));
  EXPECT_EQ(buttons(seen.drain()), (std::vector<S>{{ButtonPress, 640, 360, 1},
                                                   {ButtonRelease, 640, 360, 1},
                                                   {ButtonPress, 640, 360, 3},
                                                   {ButtonRelease, 640, 360, 3},
                                                   {ButtonPress, 640, 360, 2},
                                                   {ButtonRelease, 640, 360, 2}}));
  // A double click: two presses at one place within the click interval.
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(client("mousemove --window " + window_ + " 300 150"));
  ASSERT_TRUE(client("click --repeat 2 --delay 80 1"));
  EXPECT_EQ(buttons(seen.drain()), (std::vector<S>{{ButtonPress, 200, 100, 1},
                                                   {ButtonRelease, 200, 100, 1},
                                                   {ButtonPress, 200, 100, 1},
                                                   {ButtonRelease, 200, 100, 1}}));
  // A drag: press, move with the button held, release at the new place.
  ASSERT_TRUE(client("mousemove --window " + window_ + " 300 300"));
  ASSERT_TRUE(client("mousedown 1"));
  ASSERT_TRUE(client("mousemove --window " + window_ + " 600 450"));
  ASSERT_TRUE(client("mouseup 1"));
  auto drag = seen.drain();
  EXPECT_EQ(buttons(drag),
            (std::vector<S>{{ButtonPress, 200, 200, 1}, {ButtonRelease, 400, 300, 1}}));
  bool held_motion = false;
  for (const auto& e : drag)
    held_motion |= e.type == MotionNotify && e.x == 400 && e.y == 300 && e.button_or_state != 0;
  EXPECT_TRUE(held_motion) << "no motion with the button held at the drop point";
  // Wheel: one notch up, one down; the server scrolls in lines where the pointer is.
  ASSERT_TRUE(client("click 4"));
  auto up = buttons(seen.drain());
  ASSERT_FALSE(up.empty());
  for (const auto& e : up) EXPECT_EQ((S{e.type, 400, 300, 4}), e);
  ASSERT_TRUE(client("click 5"));
  auto down = buttons(seen.drain());
  ASSERT_FALSE(down.empty());
  for (const auto& e : down) EXPECT_EQ((S{e.type, 400, 300, 5}), e);
  EXPECT_EQ(up.size(), down.size());

  // Letterbox: a square 1000 × 1000 session; the 16:9 screen is shown as a 1000 × 562 picture
  // in its middle with bars above and below.
  client_.reset();
  connect("1000x1000");
  seen.drain(300ms);
  ASSERT_TRUE(client("mousemove --window " + window_ + " 500 500"));
  ASSERT_TRUE(client("click 1"));
  ASSERT_TRUE(client("mousemove --window " + window_ + " 250 500"));
  ASSERT_TRUE(client("click 3"));
  ASSERT_TRUE(client("mousemove --window " + window_ + " 500 20"));  // in the bar: the top edge
  ASSERT_TRUE(client("click 1"));
  EXPECT_EQ(buttons(seen.drain()), (std::vector<S>{{ButtonPress, 640, 360, 1},
                                                   {ButtonRelease, 640, 360, 1},
                                                   {ButtonPress, 320, 360, 3},
                                                   {ButtonRelease, 320, 360, 3},
                                                   {ButtonPress, 640, 0, 1},
                                                   {ButtonRelease, 640, 0, 1}}));
}

}  // namespace
