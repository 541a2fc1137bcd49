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

// The X display's default screen, read through libX11 loaded at run time (the server does not
// link X libraries; without them the x11 platform is simply unavailable).
class X11Displays final : public Displays {
 public:
  X11Displays(std::uint32_t w, std::uint32_t h) : w_(w), h_(h) {}
  base::Result<std::vector<ShareableDisplay>> shareable_displays() override {
    return std::vector<ShareableDisplay>{{1, w_, h_}};
  }
  DisplayId main_display() const override { return 1; }
  DisplayRect bounds(DisplayId id) const override {
    return id == 1 ? DisplayRect{0, 0, double(w_), double(h_)} : DisplayRect{};
  }
  std::optional<PixelSize> current_mode_pixels(DisplayId id) const override {
    if (id != 1) return std::nullopt;
    return PixelSize{w_, h_};
  }

 private:
  std::uint32_t w_, h_;
};

struct XLib {
  void* handle = nullptr;
  void* (*open)(const char*) = nullptr;
  int (*close)(void*) = nullptr;
  int (*default_screen)(void*) = nullptr;
  int (*width)(void*, int) = nullptr;
  int (*height)(void*, int) = nullptr;
};

XLib* xlib() {
  static XLib lib = [] {
    XLib l;
    l.handle = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!l.handle) return l;
    l.open = reinterpret_cast<void* (*)(const char*)>(::dlsym(l.handle, "XOpenDisplay"));
    l.close = reinterpret_cast<int (*)(void*)>(::dlsym(l.handle, "XCloseDisplay"));
    l.default_screen = reinterpret_cast<int (*)(void*)>(::dlsym(l.handle, "XDefaultScreen"));
    l.width = reinterpret_cast<int (*)(void*, int)>(::dlsym(l.handle, "XDisplayWidth"));
    l.height = reinterpret_cast<int (*)(void*, int)>(::dlsym(l.handle, "XDisplayHeight"));
    return l;
  }();
  if (!lib.open || !lib.close || !lib.default_screen || !lib.width || !lib.height) return nullptr;
  return &lib;
}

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
  int screen = l->default_screen(dpy);
  int w = l->width(dpy, screen);
  int h = l->height(dpy, screen);
  l->close(dpy);
  if (w <= 0 || h <= 0) return nullptr;
  return std::make_unique<X11Displays>(static_cast<std::uint32_t>(w),
                                       static_cast<std::uint32_t>(h));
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
