// The handler with the XTest poster against a real X server (Xvfb): typed scancodes reach an
// xterm running `cat > FILE` (US text with shifted symbols and Return; a German client layout
// with umlauts, the y/z swap and dead keys), and pointer events reach a small X client that
// records what it receives (positions in stretch and letterbox mapping, buttons, double
// clicks, drags, wheel).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "server/platform/displays.hpp"
#include "server/platform/event_poster.hpp"
#include "server/src/input/input_handler.hpp"
#include "tests/input/support.hpp"

// Xlib last: its macros (None, Bool ...) would break the headers above.
#include "tests/input/pointer_log.hpp"

namespace quorix::input {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Xvfb on a display number it picks itself (-displayfd).
class Xvfb {
 public:
  Xvfb(int w, int h) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      std::string screen = std::to_string(w) + "x" + std::to_string(h) + "x24";
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
               "-nolisten", "tcp", "-noreset", nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 10000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) name = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string name;

 private:
  pid_t pid_ = -1;
};

// Scancode and Shift of a character on a US keyboard.
std::optional<std::pair<std::uint8_t, bool>> us_scancode(char c) {
  static const std::string plain = "1234567890-=qwertyuiop[]asdfghjkl;'`\\zxcvbnm,./ ";
  static const std::string shifted = "!@#$%^&*()_+QWERTYUIOP{}ASDFGHJKL:\"~|ZXCVBNM<>? ";
  static const std::uint8_t codes[] = {0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
                                       0x0C, 0x0D, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                       0x18, 0x19, 0x1A, 0x1B, 0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23,
                                       0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2B, 0x2C, 0x2D, 0x2E,
                                       0x2F, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x39};
  if (auto i = plain.find(c); i != std::string::npos) return std::pair{codes[i], false};
  if (auto i = shifted.find(c); i != std::string::npos) return std::pair{codes[i], true};
  return std::nullopt;
}

// Records what the handler posted and forwards it to the X poster.
class TeePoster final : public platform::EventPoster {
 public:
  explicit TeePoster(std::unique_ptr<platform::EventPoster> x) : x_(std::move(x)) {}
  bool post_key(const platform::KeyEvent& e) override { return rec.post_key(e) && x_->post_key(e); }
  bool post_mouse(const platform::MouseEvent& e) override {
    return rec.post_mouse(e) && x_->post_mouse(e);
  }
  bool post_scroll(const platform::ScrollEvent& e) override {
    return rec.post_scroll(e) && x_->post_scroll(e);
  }
  platform::SimEventPoster rec;

 private:
  std::unique_ptr<platform::EventPoster> x_;
};

class X11Input : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("Xvfb") || !have("xterm")) GTEST_SKIP() << "Xvfb or xterm not installed";
    xvfb = std::make_unique<Xvfb>(1280, 720);
    ASSERT_FALSE(xvfb->name.empty()) << "Xvfb did not start";
    auto x = platform::open_x11_event_poster(xvfb->name);
    ASSERT_TRUE(x) << "no XTest on " << xvfb->name;
    tee = std::make_unique<TeePoster>(std::move(x));
    displays = platform::open_x11_displays(xvfb->name);
    ASSERT_TRUE(displays);
    rig.ctx->platform.poster = tee.get();
    rig.ctx->platform.displays = displays.get();
    rig.ctx->platform.clock = &base::system_clock();
    dir = fs::temp_directory_path() / ("kx-input-x11-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override {
    if (term > 0) {
      ::kill(term, SIGTERM);
      ::waitpid(term, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void make(std::uint16_t w, std::uint16_t h, bool letterbox = false) {
    InputHandlerConfig c;
    c.client_size = std::make_shared<std::atomic<std::uint32_t>>((std::uint32_t(w) << 16) | h);
    c.letterbox = std::make_shared<std::atomic<bool>>(letterbox);
    c.client_layout = klid;
    handler = std::make_unique<MacInputHandler>(rig.ctx, std::move(c));
  }
  // Starts xterm running `cat > FILE` and waits until the shell opened the file.
  fs::path start_cat() {
    fs::path file = dir / "typed.txt";
    term = ::fork();
    if (term == 0) {
      ::setenv("DISPLAY", xvfb->name.c_str(), 1);
      ::setenv("LANG", "C.UTF-8", 1);
      ::setenv("LC_ALL", "C.UTF-8", 1);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      std::string cmd = "cat > '" + file.string() + "'";
      ::execlp("xterm", "xterm", "-u8", "-geometry", "80x24+0+0", "-e", "sh", "-c", cmd.c_str(),
               nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !fs::exists(file); ++i) std::this_thread::sleep_for(25ms);
    std::this_thread::sleep_for(700ms);  // the window maps
    return file;
  }
  void tap(std::uint8_t sc, bool ext = false) {
    handler->keyboard(tessel::KeyPressed{sc, ext});
    handler->keyboard(tessel::KeyReleased{sc, ext});
  }
  void type_us(const std::string& text) {
    for (char c : text) {
      if (c == '\n') {
        tap(0x1C);
        continue;
      }
      auto sc = us_scancode(c);
      ASSERT_TRUE(sc) << c;
      if (sc->second) handler->keyboard(tessel::KeyPressed{0x2A, false});
      tap(sc->first);
      if (sc->second) handler->keyboard(tessel::KeyReleased{0x2A, false});
    }
  }
  // Control-D ends cat; the file then holds everything typed.
  std::string finish(const fs::path& file) {
    handler->keyboard(tessel::KeyPressed{0x1D, false});
    tap(0x20);
    handler->keyboard(tessel::KeyReleased{0x1D, false});
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(term, nullptr, WNOHANG) == term) {
        term = -1;
        break;
      }
      std::this_thread::sleep_for(25ms);
    }
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  kx_test::InputRig rig;
  std::unique_ptr<Xvfb> xvfb;
  std::unique_ptr<TeePoster> tee;
  std::unique_ptr<platform::Displays> displays;
  std::shared_ptr<std::atomic<std::uint32_t>> klid =
      std::make_shared<std::atomic<std::uint32_t>>(0);
  std::unique_ptr<MacInputHandler> handler;
  fs::path dir;
  pid_t term = -1;
};

TEST_F(X11Input, UsTypingReachesXterm) {
  make(1280, 720);
  auto file = start_cat();
  handler->mouse(tessel::mouse::Move{100, 100});  // the pointer over the terminal gives it focus
  const std::string text =
      "Hello, World! 0123456789\n"
      "shifted: !@#$%^&*()_+{}|:\"<>?~\n"
      "plain: -=[]\\;',./` end\n";
  type_us(text);
  EXPECT_EQ(finish(file), text);
}

TEST_F(X11Input, GermanClientLayoutReachesXterm) {
  make(1280, 720);
  klid->store(0x0407);
  auto file = start_cat();
  handler->mouse(tessel::mouse::Move{100, 100});
  // On a German keyboard: the Y position types z and the Z position y; ä ö ü ß; Shift+ä;
  // the acute dead key then e; the circumflex dead key then a; Return.
  tap(0x15);
  tap(0x2C);
  tap(0x28);
  tap(0x27);
  tap(0x1A);
  tap(0x0C);
  handler->keyboard(tessel::KeyPressed{0x2A, false});
  tap(0x28);
  tap(0x03);  // Shift+2 is the double quote
  handler->keyboard(tessel::KeyReleased{0x2A, false});
  tap(0x0D);
  tap(0x12);
  tap(0x29);
  tap(0x1E);
  tap(0x1C);
  EXPECT_EQ(finish(file), "zyäöüßÄ\"éâ\n");
}

using kx_test::PointerLog;

TEST_F(X11Input, PointerEventsReachAnXClient) {
  PointerLog seen(xvfb->name);
  ASSERT_TRUE(seen.ok());
  seen.drain(200ms);
  namespace m = tessel::mouse;
  // Stretch: a 1920 × 1080 session onto the 1280 × 720 screen.
  make(1920, 1080);
  handler->mouse(m::Move{960, 540});
  handler->mouse(m::LeftPressed{});
  handler->mouse(m::LeftReleased{});
  handler->mouse(m::LeftPressed{});
  handler->mouse(m::LeftReleased{});
  handler->mouse(m::RightPressed{});
  handler->mouse(m::RightReleased{});
  handler->mouse(m::MiddlePressed{});
  handler->mouse(m::MiddleReleased{});
  using S = PointerLog::Seen;
  EXPECT_EQ(seen.drain(), (std::vector<S>{{MotionNotify, 640, 360, 0},
                                          {ButtonPress, 640, 360, 1},
                                          {ButtonRelease, 640, 360, 1},
                                          {ButtonPress, 640, 360, 1},
                                          {ButtonRelease, 640, 360, 1},
                                          {ButtonPress, 640, 360, 3},
                                          {ButtonRelease, 640, 360, 3},
                                          {ButtonPress, 640, 360, 2},
                                          {ButtonRelease, 640, 360, 2}}));
  std::vector<std::int64_t> counts;
  for (auto& e : tee->rec.take())
    if (auto* p = std::get_if<platform::MouseEvent>(&e);
        p && p->type == platform::MouseEventType::LeftDown)
      counts.push_back(p->click_count);
  EXPECT_EQ(counts, (std::vector<std::int64_t>{1, 2}));  // the second press is a double click

  // A drag: press, move, release at the new place.
  handler->mouse(m::Move{300, 300});
  handler->mouse(m::LeftPressed{});
  handler->mouse(m::Move{600, 450});
  handler->mouse(m::LeftReleased{});
  EXPECT_EQ(seen.drain(), (std::vector<S>{{MotionNotify, 200, 200, 0},
                                          {ButtonPress, 200, 200, 1},
                                          {MotionNotify, 400, 300, Button1Mask},
                                          {ButtonRelease, 400, 300, 1}}));
  // Wheel: 120 units up are two lines, 60 down one.
  handler->mouse(m::VerticalScroll{120});
  handler->mouse(m::VerticalScroll{-60});
  EXPECT_EQ(seen.drain(), (std::vector<S>{{ButtonPress, 400, 300, 4},
                                          {ButtonRelease, 400, 300, 4},
                                          {ButtonPress, 400, 300, 4},
                                          {ButtonRelease, 400, 300, 4},
                                          {ButtonPress, 400, 300, 5},
                                          {ButtonRelease, 400, 300, 5}}));
  // Letterbox: a square 1000 × 1000 session shown in the middle of the 16:9 screen.
  make(1000, 1000, true);
  handler->mouse(m::Move{500, 500});
  handler->mouse(m::Move{500, 10});  // in the bar above the picture: the top edge
  handler->mouse(m::Move{1000, 1000});
  EXPECT_EQ(seen.drain(), (std::vector<S>{{MotionNotify, 640, 360, 0},
                                          {MotionNotify, 640, 0, 0},
                                          {MotionNotify, 1279, 719, 0}}));
}

}  // namespace
}  // namespace quorix::input
