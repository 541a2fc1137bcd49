// Known content on an X display for picture checks of the client against real servers, and a
// grab of it as RGBA.
#pragma once

#include <string>

#include "tests/client/frame_compositor.hpp"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kx_rdp_test {

// Known content on the display: an override-redirect window with colour bands, a gradient,
// fine stripes and text, drawn once and kept (backing store off: redrawn on Expose).
class Picture {
 public:
  explicit Picture(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = ExposureMask;
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1024, 768, 0, CopyFromParent,
                         InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(dpy_, win_);
    XSync(dpy_, False);
    draw();
  }
  ~Picture() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  // A 32 x 32 square of `colour` at the bottom right: a change for the server to send.
  void mark(unsigned long colour) {
    GC gc = XCreateGC(dpy_, win_, 0, nullptr);
    XSetForeground(dpy_, gc, colour);
    XFillRectangle(dpy_, win_, gc, 1024 - 48, 768 - 48, 32, 32);
    XFreeGC(dpy_, gc);
    XSync(dpy_, False);
  }
  void draw() {
    GC gc = XCreateGC(dpy_, win_, 0, nullptr);
    for (int y = 0; y < 768; y += 8)
      for (int x = 0; x < 1024; x += 8) {
        unsigned long c = 0;
        if (y < 256)
          c = (static_cast<unsigned long>(x / 4) << 16) | (static_cast<unsigned>(y) << 8);
        else if (y < 512)
          c = ((x / 64) % 2 == ((y / 64) % 2)) ? 0xFFFFFFu : 0x203040u;
        else
          c = 0xF0F0E0u;
        XSetForeground(dpy_, gc, c);
        XFillRectangle(dpy_, win_, gc, x, y, 8, 8);
      }
    XSetForeground(dpy_, gc, 0x000000u);
    for (int i = 0; i < 12; ++i) {
      const std::string t =
          "The quick brown fox jumps over the lazy dog 0123456789 line " + std::to_string(i);
      XDrawString(dpy_, win_, gc, 20, 540 + i * 18, t.c_str(), static_cast<int>(t.size()));
    }
    XFreeGC(dpy_, gc);
    XSync(dpy_, False);
  }
  // A changing stripe at the top (a new colour for every `i`).
  void stripe(int i) {
    GC gc = XCreateGC(dpy_, win_, 0, nullptr);
    XSetForeground(dpy_, gc, static_cast<unsigned long>(i * 0x10305) & 0xFFFFFFu);
    XFillRectangle(dpy_, win_, gc, (i * 37) % 900, 0, 100, 40);
    XFreeGC(dpy_, gc);
    XSync(dpy_, False);
  }
  // The display's picture as RGBA.
  Rgba grab() {
    Rgba out;
    XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), 0, 0, 1024, 768, AllPlanes, ZPixmap);
    if (!img) return out;
    out.width = 1024;
    out.height = 768;
    out.px.resize(1024 * 768 * 4);
    for (int y = 0; y < 768; ++y)
      for (int x = 0; x < 1024; ++x) {
        const unsigned long p = XGetPixel(img, x, y);
        std::uint8_t* d = out.px.data() + (static_cast<size_t>(y) * 1024 + x) * 4;
        d[0] = static_cast<std::uint8_t>(p >> 16);
        d[1] = static_cast<std::uint8_t>(p >> 8);
        d[2] = static_cast<std::uint8_t>(p);
        d[3] = 255;
      }
    XDestroyImage(img);
    return out;
  }

 private:
  Display* dpy_ = nullptr;
  Window win_ = 0;
};

}  // namespace kx_rdp_test
