// A window covering an X screen that records the pointer events it receives (position, button
// or held-button state), for tests that check where injected clicks, drags and wheel turns land.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kx_test {

class PointerLog {
 public:
  explicit PointerLog(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    int s = DefaultScreen(dpy_);
    XSetWindowAttributes a{};
    a.event_mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
    a.override_redirect = True;
    win_ = XCreateWindow(dpy_, RootWindow(dpy_, s), 0, 0, DisplayWidth(dpy_, s),
                         DisplayHeight(dpy_, s), 0, CopyFromParent, InputOutput, CopyFromParent,
                         CWEventMask | CWOverrideRedirect, &a);
    XMapRaised(dpy_, win_);
    XSync(dpy_, False);
  }
  ~PointerLog() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  PointerLog(const PointerLog&) = delete;
  PointerLog& operator=(const PointerLog&) = delete;
  bool ok() const { return dpy_ != nullptr; }
  struct Seen {
    int type;
    int x, y;
    unsigned button_or_state;
    bool operator==(const Seen&) const = default;
  };
  // Events received within `wait`.
  std::vector<Seen> drain(std::chrono::milliseconds wait = std::chrono::milliseconds(400)) {
    std::vector<Seen> out;
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(dpy_)) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.type == ButtonPress || e.type == ButtonRelease)
          out.push_back({e.type, e.xbutton.x, e.xbutton.y, e.xbutton.button});
        else if (e.type == MotionNotify)
          out.push_back({e.type, e.xmotion.x, e.xmotion.y,
                         e.xmotion.state & (Button1Mask | Button2Mask | Button3Mask)});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }

 private:
  Display* dpy_ = nullptr;
  Window win_ = 0;
};

}  // namespace kx_test
