// Virtual displays on an X server: a RandR monitor named after the display, laid over the top-left
// part of the screen (the screen cannot grow on Xvfb, so a mode larger than the screen is
// refused). The monitor lives as long as the connection that made it; display ids are the
// positions in the server's monitor list plus one, as open_x11_displays and the capture number
// them.
#include <algorithm>
#include <map>
#include <mutex>

#include "server/platform/virtual_displays.hpp"

// Xlib's macros clash with our names: its headers come last.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#undef Status
#undef None

namespace quorix::platform {
namespace {

class X11VirtualDisplays final : public VirtualDisplays {
 public:
  explicit X11VirtualDisplays(Display* dpy) : dpy_(dpy) {}
  ~X11VirtualDisplays() override { XCloseDisplay(dpy_); }

  bool has_class(std::string_view) const override { return true; }

  CreateOutcome create(const VirtualDisplayDescriptor& d) override {
    std::lock_guard lock(mu_);
    VirtualDisplayObject obj = next_++;
    objects_[obj] = Entry{d.name.empty() ? "quorix" : d.name, 0, 0, 0, 0, false};
    return {obj, CreateFailure::None};
  }

  ApplyFailure apply_settings(VirtualDisplayObject obj, const VirtualDisplaySettings& s) override {
    std::lock_guard lock(mu_);
    auto it = objects_.find(obj);
    if (it == objects_.end() || s.modes.empty()) return ApplyFailure::Rejected;
    const auto& m = s.modes.front();
    int screen = DefaultScreen(dpy_);
    if (m.width == 0 || m.height == 0 || int(m.width) > DisplayWidth(dpy_, screen) ||
        int(m.height) > DisplayHeight(dpy_, screen))
      return ApplyFailure::Rejected;
    it->second.w = int(m.width);
    it->second.h = int(m.height);
    set_monitor(it->second);
    return ApplyFailure::None;
  }

  DisplayId display_id(VirtualDisplayObject obj) const override {
    std::lock_guard lock(mu_);
    auto it = objects_.find(obj);
    if (it == objects_.end() || it->second.w == 0) return 0;
    Atom name = XInternAtom(dpy_, it->second.name.c_str(), False);
    DisplayId id = 0;
    for_each_monitor([&](DisplayId i, const XRRMonitorInfo& m) {
      if (m.name == name) id = i;
    });
    return id;
  }

  void release(VirtualDisplayObject obj) override {
    std::lock_guard lock(mu_);
    auto it = objects_.find(obj);
    if (it == objects_.end()) return;
    if (it->second.shown) {
      XRRDeleteMonitor(dpy_, DefaultRootWindow(dpy_),
                       XInternAtom(dpy_, it->second.name.c_str(), False));
      XSync(dpy_, False);
    }
    objects_.erase(it);
  }

  // The virtual display once it exists (it sits at the origin), else the primary monitor.
  DisplayId main_display() const override {
    std::lock_guard lock(mu_);
    DisplayId primary = 0, first = 0, ours = 0;
    for_each_monitor([&](DisplayId i, const XRRMonitorInfo& m) {
      if (!first) first = i;
      if (m.primary && !primary) primary = i;
      for (const auto& [obj, e] : objects_)
        if (m.name == XInternAtom(dpy_, e.name.c_str(), False) && m.x == 0 && m.y == 0) ours = i;
    });
    return ours ? ours : primary ? primary : first;
  }

  DisplayRect bounds(DisplayId id) const override {
    std::lock_guard lock(mu_);
    DisplayRect r;
    for_each_monitor([&](DisplayId i, const XRRMonitorInfo& m) {
      if (i == id) r = {double(m.x), double(m.y), double(m.width), double(m.height)};
    });
    return r;
  }

  CgError online_display_list(std::span<DisplayId> out, std::uint32_t& count) const override {
    std::lock_guard lock(mu_);
    std::uint32_t n = 0;
    for_each_monitor([&](DisplayId i, const XRRMonitorInfo&) {
      if (n < out.size()) out[n] = i;
      ++n;
    });
    count = out.empty() ? n : std::min<std::uint32_t>(n, std::uint32_t(out.size()));
    return 0;
  }

  CgError begin_configuration(DisplayConfigRef& config) override {
    config = 1;
    return 0;
  }
  CgError configure_display_origin(DisplayConfigRef, DisplayId id, std::int32_t x,
                                   std::int32_t y) override {
    std::lock_guard lock(mu_);
    for (auto& [obj, e] : objects_) {
      Atom name = XInternAtom(dpy_, e.name.c_str(), False);
      bool match = false;
      for_each_monitor([&](DisplayId i, const XRRMonitorInfo& m) {
        if (i == id && m.name == name) match = true;
      });
      if (match) {
        e.x = x;
        e.y = y;
        set_monitor(e);
      }
    }
    return 0;  // physical monitors stay where the X server put them
  }
  CgError complete_configuration(DisplayConfigRef, std::uint32_t) override { return 0; }

 private:
  struct Entry {
    std::string name;
    int x, y, w, h;
    bool shown = false;
  };

  // Replaces the monitor: the server keeps the first of two monitors of one name, so the old
  // one goes first.
  void set_monitor(Entry& e) {
    if (e.shown)
      XRRDeleteMonitor(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, e.name.c_str(), False));
    e.shown = true;
    XRRMonitorInfo* m = XRRAllocateMonitor(dpy_, 0);
    m->name = XInternAtom(dpy_, e.name.c_str(), False);
    m->x = e.x;
    m->y = e.y;
    m->width = e.w;
    m->height = e.h;
    m->mwidth = std::max(1, e.w * 254 / 960);  // 96 dpi in millimetres
    m->mheight = std::max(1, e.h * 254 / 960);
    m->primary = False;
    m->automatic = False;
    m->noutput = 0;
    XRRSetMonitor(dpy_, DefaultRootWindow(dpy_), m);
    XFree(m);
    XSync(dpy_, False);
  }

  template <class F>
  void for_each_monitor(F f) const {
    int n = 0;
    XRRMonitorInfo* m = XRRGetMonitors(dpy_, DefaultRootWindow(dpy_), True, &n);
    DisplayId id = 0;
    for (int i = 0; m && i < n; ++i) {
      if (m[i].width <= 0 || m[i].height <= 0) continue;
      id = DisplayId(i + 1);
      f(id, m[i]);
    }
    if (m) XRRFreeMonitors(m);
  }

  mutable std::mutex mu_;
  Display* dpy_;
  std::map<VirtualDisplayObject, Entry> objects_;
  VirtualDisplayObject next_ = 0x2000;
};

}  // namespace

std::unique_ptr<VirtualDisplays> open_x11_virtual_displays(const std::string& name) {
  Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!d) return nullptr;
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(d, &ev, &err) || !XRRQueryVersion(d, &major, &minor) ||
      major * 100 + minor < 105) {
    XCloseDisplay(d);
    return nullptr;
  }
  return std::make_unique<X11VirtualDisplays>(d);
}

}  // namespace quorix::platform
