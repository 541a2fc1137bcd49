// The set-up the picture tests share: the real kx-rdpd capturing one Xvfb (known content: a
// pattern on the root window and an xterm with text) and xfreerdp on a second Xvfb whose
// window is grabbed, plus the PSNR the grabs are compared with. Own HOME, port and X displays,
// so the tests run beside other real-peer tests. Include after gtest (Xlib defines None).
#pragma once

#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/rdpd_process.hpp"

namespace kxtest::peer {

// PSNR over want's size of the three colour channels; 0 when `got` is smaller, 99 when equal.
inline double psnr(const RgbImage& want, const RgbImage& got) {
  if (got.width < want.width || got.height < want.height) return 0;
  double se = 0;
  for (int y = 0; y < want.height; ++y)
    for (int x = 0; x < want.width; ++x) {
      auto a = want.at(x, y), b = got.at(x, y);
      for (int s = 0; s < 24; s += 8) {
        double d = double((a >> s) & 0xFF) - double((b >> s) & 0xFF);
        se += d * d;
      }
    }
  double mse = se / (double(want.width) * want.height * 3);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Holds the server's and the client's displays and processes; a test fixture derives from it.
class XfreerdpPicture : public ::testing::Test {
 protected:
  using Env = peer::Env;

  // Skips the test unless every program is there; picks the server's port.
  void require(std::initializer_list<const char*> programs) {
    for (const char* p : programs)
      if (!have(p)) GTEST_SKIP() << p << " missing";
    port_ = free_loopback_port();
  }

  void TearDown() override {
    client_.reset();
    server_.reset();
    xterm_.reset();
    if (root_conn_) XCloseDisplay(root_conn_);
  }

  // The server's desktop: an Xvfb of the given size, a pattern on its root window (kept as
  // the root's background, so it stays) and an xterm running `shell_command`.
  void desktop(int width, int height, const std::string& shell_command) {
    server_x_ = std::make_unique<Xvfb>(width, height);
    ASSERT_TRUE(server_x_->ok());
    root_conn_ = XOpenDisplay(server_x_->display().c_str());
    ASSERT_TRUE(root_conn_);
    Window root = DefaultRootWindow(root_conn_);
    int depth = DefaultDepth(root_conn_, 0);
    Pixmap pm = XCreatePixmap(root_conn_, root, width, height, depth);
    XImage* img = XCreateImage(root_conn_, DefaultVisual(root_conn_, 0), depth, ZPixmap, 0, nullptr,
                               width, height, 32, 0);
    img->data = static_cast<char*>(std::malloc(size_t(img->bytes_per_line) * height));
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        unsigned r = (x * 255) / width, g = (y * 255) / height,
                 b = ((x / 16 + y / 16) % 2) ? 0xE0 : 0x20;
        XPutPixel(img, x, y, (r << 16) | (g << 8) | b);
      }
    GC gc = XCreateGC(root_conn_, pm, 0, nullptr);
    XPutImage(root_conn_, pm, gc, img, 0, 0, 0, 0, width, height);
    XSetWindowBackgroundPixmap(root_conn_, root, pm);
    XClearWindow(root_conn_, root);
    XFreeGC(root_conn_, gc);
    XDestroyImage(img);
    XFreePixmap(root_conn_, pm);
    XSync(root_conn_, False);
    xterm_ = std::make_unique<Process>(
        std::vector<std::string>{"xterm", "-geometry", "50x12+120+90", "-title", "kxterm", "-bg",
                                 "white", "-fg", "black", "+bc", "-e", "sh", "-c", shell_command},
        Env{{"DISPLAY", server_x_->display()}}, home_.path() / "xterm.out");
    ASSERT_TRUE(find_window(server_x_->display(), "kxterm"));
    std::this_thread::sleep_for(300ms);  // the xterm has drawn its text
  }

  // kx-rdpd on the server's display with `args` and `env` added; waits until it listens.
  void launch_server(const std::vector<std::string>& args, const Env& env) {
    Env all{{"DISPLAY", server_x_->display()}};
    all.insert(all.end(), env.begin(), env.end());
    server_ = start_rdpd(home_.path(), port_, args, all);
    wait_listening(home_.path(), 15s);
  }

  // xfreerdp with `options` on a display of its own of the given size; the window it opened.
  std::optional<std::string> launch_client(int screen_width, int screen_height,
                                           const std::vector<std::string>& options) {
    client_x_ = std::make_unique<Xvfb>(screen_width, screen_height);
    if (!client_x_->ok()) return std::nullopt;
    client_ = start_xfreerdp(client_x_->display(), home_.path(), port_, options,
                             home_.path() / "xfreerdp.log");
    return find_window(client_x_->display(), "FreeRDP");
  }

  // The server's log file.
  std::string log() { return slurp(server_log(home_.path())); }
  // What both programs printed, for failure messages.
  std::string logs() {
    return "server:\n" + slurp(home_.path() / "server.out") + "\nclient:\n" +
           slurp(home_.path() / "xfreerdp.log");
  }

  TempHome home_;
  std::unique_ptr<Xvfb> server_x_;
  std::unique_ptr<Xvfb> client_x_;
  std::unique_ptr<Process> xterm_;
  std::unique_ptr<Process> server_;
  std::unique_ptr<Process> client_;
  Display* root_conn_ = nullptr;
  std::uint16_t port_ = 0;
};

}  // namespace kxtest::peer
