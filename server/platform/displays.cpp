#include "server/platform/displays.hpp"

#include <dlfcn.h>

#include "common/base/env.hpp"

namespace quorix::platform {

base::Result<std::vector<ShareableDisplay>> SimDisplays::shareable_displays() {
  std::lock_guard lock(mu_);
  if (list_error_) return base::Error(*list_error_);
  std::vector<ShareableDisplay> out{{config_.id, config_.width, config_.height}};
  out.insert(out.end(), config_.extra.begin(), config_.extra.end());
  return out;
}

DisplayId SimDisplays::main_display() const {
  std::lock_guard lock(mu_);
  return main_override_.value_or(config_.id);
}

DisplayRect SimDisplays::bounds(DisplayId id) const {
  std::lock_guard lock(mu_);
  if (id == config_.id) return {0, 0, double(config_.width), double(config_.height)};
  double x = config_.width;
  for (const auto& d : config_.extra) {
    if (d.id == id) return {x, 0, double(d.width), double(d.height)};
    x += d.width;
  }
  return {};
}

std::optional<PixelSize> SimDisplays::current_mode_pixels(DisplayId id) const {
  std::lock_guard lock(mu_);
  if (no_mode_) return std::nullopt;
  if (id == config_.id)
    return PixelSize{config_.width * config_.scale, config_.height * config_.scale};
  for (const auto& d : config_.extra)
    if (d.id == id) return PixelSize{d.width, d.height};
  return std::nullopt;
}

void SimDisplays::fail_list(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  list_error_ = std::move(error);
}
void SimDisplays::set_main(DisplayId id) {
  std::lock_guard lock(mu_);
  main_override_ = id;
}
void SimDisplays::set_no_mode(bool on) {
  std::lock_guard lock(mu_);
  no_mode_ = on;
}

namespace {

// The layout libXrandr documents for XRRGetMonitors' entries.
struct RandrMonitor {
  unsigned long name;
  int primary;
  int automatic;
  int noutput;
  int x, y, width, height;
  int mwidth, mheight;
  unsigned long* outputs;
};

struct XLib {
  void* x11 = nullptr;
  void* randr = nullptr;
  void* (*open)(const char*) = nullptr;
  int (*close)(void*) = nullptr;
  int (*default_screen)(void*) = nullptr;
  int (*width)(void*, int) = nullptr;
  int (*height)(void*, int) = nullptr;
  unsigned long (*root)(void*, int) = nullptr;
  RandrMonitor* (*get_monitors)(void*, unsigned long, int, int*) = nullptr;
  void (*free_monitors)(RandrMonitor*) = nullptr;
};

template <class F>
void bind_symbol(void* lib, const char* name, F& out) {
  if (lib) out = reinterpret_cast<F>(::dlsym(lib, name));
}

XLib* xlib() {
  static XLib lib = [] {
    XLib l;
    l.x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    bind_symbol(l.x11, "XOpenDisplay", l.open);
    bind_symbol(l.x11, "XCloseDisplay", l.close);
    bind_symbol(l.x11, "XDefaultScreen", l.default_screen);
    bind_symbol(l.x11, "XDisplayWidth", l.width);
    bind_symbol(l.x11, "XDisplayHeight", l.height);
    bind_symbol(l.x11, "XRootWindow", l.root);
    l.randr = ::dlopen("libXrandr.so.2", RTLD_NOW | RTLD_LOCAL);
    bind_symbol(l.randr, "XRRGetMonitors", l.get_monitors);
    bind_symbol(l.randr, "XRRFreeMonitors", l.free_monitors);
    return l;
  }();
  if (!lib.open || !lib.close || !lib.default_screen || !lib.width || !lib.height || !lib.root)
    return nullptr;
  return &lib;
}

// The monitors of an X display through libX11 and libXrandr loaded at run time (the server links
// no X library; without them the x11 platform is unavailable). Every query reads the monitor
// list afresh, as the window server's display queries do, so a monitor added or re-sized after
// start-up (the virtual display and its re-modes) is seen at once. One display per RandR
// monitor of positive size, numbered by its position in the list plus one (the numbering of
// the capture and the virtual displays); the primary one is main, else the first; the whole
// screen when RandR lists none. The connection is used under one lock.
class X11Displays final : public Displays {
 public:
  X11Displays(XLib* lib, void* dpy) : l_(lib), dpy_(dpy) {}
  ~X11Displays() override { l_->close(dpy_); }

  base::Result<std::vector<ShareableDisplay>> shareable_displays() override {
    std::vector<ShareableDisplay> out;
    for (const auto& m : monitors().list) out.push_back(m.display);
    return out;
  }
  DisplayId main_display() const override { return monitors().main; }
  DisplayRect bounds(DisplayId id) const override {
    for (const auto& m : monitors().list)
      if (m.display.id == id) return m.rect;
    return {};
  }
  std::optional<PixelSize> current_mode_pixels(DisplayId id) const override {
    for (const auto& m : monitors().list)
      if (m.display.id == id) return PixelSize{m.display.width, m.display.height};
    return std::nullopt;
  }

  struct Monitor {
    ShareableDisplay display;
    DisplayRect rect;
  };
  struct Monitors {
    std::vector<Monitor> list;
    DisplayId main = 0;
  };
  Monitors monitors() const {
    std::lock_guard lock(mu_);
    return read_monitors(*l_, dpy_);
  }

  static Monitors read_monitors(XLib& l, void* dpy) {
    Monitors out;
    int screen = l.default_screen(dpy);
    if (l.get_monitors && l.free_monitors) {
      int n = 0;
      RandrMonitor* m = l.get_monitors(dpy, l.root(dpy, screen), 1, &n);
      for (int i = 0; m && i < n; ++i) {
        if (m[i].width <= 0 || m[i].height <= 0) continue;
        DisplayId id = static_cast<DisplayId>(i + 1);
        out.list.push_back(
            {{id, std::uint32_t(m[i].width), std::uint32_t(m[i].height)},
             {double(m[i].x), double(m[i].y), double(m[i].width), double(m[i].height)}});
        if (m[i].primary && out.main == 0) out.main = id;
      }
      if (m) l.free_monitors(m);
    }
    if (out.list.empty()) {
      int w = l.width(dpy, screen);
      int h = l.height(dpy, screen);
      if (w > 0 && h > 0)
        out.list.push_back({{1, std::uint32_t(w), std::uint32_t(h)}, {0, 0, double(w), double(h)}});
    }
    if (out.main == 0 && !out.list.empty()) out.main = out.list.front().display.id;
    return out;
  }

 private:
  XLib* l_;
  void* dpy_;
  mutable std::mutex mu_;
};

class GrantedPermissions final : public Permissions {
 public:
  bool screen_capture_granted() override { return true; }
  void request_screen_capture() override {}
  bool accessibility_trusted(bool) override { return true; }
};

}  // namespace

std::unique_ptr<Displays> open_x11_displays(const std::string& name) {
  XLib* l = xlib();
  if (!l) return nullptr;
  void* dpy = l->open(name.empty() ? nullptr : name.c_str());
  if (!dpy) return nullptr;
  if (X11Displays::read_monitors(*l, dpy).list.empty()) {
    l->close(dpy);
    return nullptr;
  }
  return std::make_unique<X11Displays>(l, dpy);
}

PlatformKind selected_platform() {
  static const PlatformKind kind = [] {
    auto chosen = base::env::get("QUORIX_PLATFORM");
    if (chosen && *chosen == "sim") return PlatformKind::Sim;
    if (chosen && *chosen == "x11") return PlatformKind::X11;
    auto display = base::env::get("DISPLAY");
    if (display && !display->empty() && open_x11_displays(*display)) return PlatformKind::X11;
    return PlatformKind::Sim;
  }();
  return kind;
}

const char* platform_name(PlatformKind kind) { return kind == PlatformKind::X11 ? "x11" : "sim"; }

std::optional<SimDisplays::Config> parse_sim_display(std::string_view text) {
  // "WxH" or "WxH@S": the primary display's size in points and its backing scale.
  SimDisplays::Config c;
  auto number = [](std::string_view t, std::uint32_t& out) {
    if (t.empty() || t.size() > 5) return false;
    std::uint32_t v = 0;
    for (char ch : t) {
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + std::uint32_t(ch - '0');
    }
    out = v;
    return v > 0;
  };
  auto x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto at = text.find('@', x);
  std::string_view h =
      text.substr(x + 1, at == std::string_view::npos ? std::string_view::npos : at - x - 1);
  if (!number(text.substr(0, x), c.width) || !number(h, c.height)) return std::nullopt;
  if (at != std::string_view::npos && !number(text.substr(at + 1), c.scale)) return std::nullopt;
  return c;
}

Displays& displays() {
  static std::unique_ptr<Displays> d = []() -> std::unique_ptr<Displays> {
    if (selected_platform() == PlatformKind::X11) {
      if (auto x = open_x11_displays(base::env::get("DISPLAY").value_or(""))) return x;
    }
    auto configured = base::env::get("QUORIX_SIM_DISPLAY");
    auto config = configured ? parse_sim_display(*configured) : std::nullopt;
    return std::make_unique<SimDisplays>(config.value_or(SimDisplays::Config{}));
  }();
  return *d;
}

Permissions& permissions() {
  static GrantedPermissions p;
  return p;
}

}  // namespace quorix::platform
