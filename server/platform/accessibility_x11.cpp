// The accessibility model of an X display managed by an EWMH window manager: applications are
// the processes owning managed windows (_NET_WM_PID), their bundle is the window class, the
// front application owns _NET_ACTIVE_WINDOW, activation and raising are EWMH client messages.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "server/platform/accessibility.hpp"

// Xlib last: its macros (None, Bool, Status ...) must not reach the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quorix::platform {
namespace {

struct XApi {
  Display* (*open)(const char*) = nullptr;
  int (*close)(Display*) = nullptr;
  Atom (*intern)(Display*, const char*, Bool) = nullptr;
  int (*get_property)(Display*, Window, Atom, long, long, Bool, Atom, Atom*, int*, unsigned long*,
                      unsigned long*, unsigned char**) = nullptr;
  int (*free)(void*) = nullptr;
  Status (*send_event)(Display*, Window, Bool, long, XEvent*) = nullptr;
  int (*move)(Display*, Window, int, int) = nullptr;
  Status (*get_geometry)(Display*, Drawable, Window*, int*, int*, unsigned*, unsigned*, unsigned*,
                         unsigned*) = nullptr;
  Bool (*translate)(Display*, Window, Window, int, int, int*, int*, Window*) = nullptr;
  Status (*iconify)(Display*, Window, int) = nullptr;
  int (*sync)(Display*, Bool) = nullptr;
  Window (*default_root)(Display*) = nullptr;
  int (*default_screen)(Display*) = nullptr;
  void* set_error_handler = nullptr;
};

template <class F>
void bind(void* lib, const char* name, F& out) {
  if (lib) out = reinterpret_cast<F>(::dlsym(lib, name));
}

const XApi* xapi() {
  static const XApi api = [] {
    XApi a;
    void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    bind(x11, "XOpenDisplay", a.open);
    bind(x11, "XCloseDisplay", a.close);
    bind(x11, "XInternAtom", a.intern);
    bind(x11, "XGetWindowProperty", a.get_property);
    bind(x11, "XFree", a.free);
    bind(x11, "XSendEvent", a.send_event);
    bind(x11, "XMoveWindow", a.move);
    bind(x11, "XGetGeometry", a.get_geometry);
    bind(x11, "XTranslateCoordinates", a.translate);
    bind(x11, "XIconifyWindow", a.iconify);
    bind(x11, "XSync", a.sync);
    bind(x11, "XDefaultRootWindow", a.default_root);
    bind(x11, "XDefaultScreen", a.default_screen);
    if (x11) a.set_error_handler = ::dlsym(x11, "XSetErrorHandler");
    return a;
  }();
  const XApi& a = api;
  if (!a.open || !a.close || !a.intern || !a.get_property || !a.free || !a.send_event || !a.move ||
      !a.get_geometry || !a.translate || !a.iconify || !a.sync || !a.default_root ||
      !a.default_screen || !a.set_error_handler)
    return nullptr;
  return &api;
}

// Windows that vanish between two requests raise errors that are expected here.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

class X11Accessibility final : public Accessibility {
 public:
  X11Accessibility(const XApi* x, Display* dpy) : x_(x), dpy_(dpy), root_(x->default_root(dpy)) {
    using Handler = int (*)(Display*, XErrorEvent*);
    reinterpret_cast<Handler (*)(Handler)>(x_->set_error_handler)(&ignore_x_error);
  }
  ~X11Accessibility() override { x_->close(dpy_); }

  std::vector<Pid> list_pids() override {
    std::lock_guard lock(mu_);
    std::vector<Pid> out;
    for (Window w : clients_front_first()) {
      Pid p = pid_of(w);
      if (p > 0 && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    }
    std::reverse(out.begin(), out.end());  // stacking order from the bottom, like a kernel list
    return out;
  }
  std::optional<RunningApplication> running_application(Pid pid) override {
    std::lock_guard lock(mu_);
    auto ws = windows_of(pid);
    if (ws.empty()) return std::nullopt;
    RunningApplication app;
    app.bundle = class_of(ws.front());
    app.name = name_of(ws.front());
    app.hidden = std::all_of(ws.begin(), ws.end(), [&](Window w) { return hidden(w); });
    return app;
  }
  std::optional<Pid> workspace_front_pid() override { return focused_application_pid(); }
  bool process_exists(Pid pid) override {
    return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH);
  }
  std::optional<std::string> executable_path(Pid pid) override {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return std::nullopt;
    return p.string();
  }
  std::optional<std::string> bundle_id_at_path(const std::string&) override { return std::nullopt; }
  void unhide(Pid) override {}
  std::optional<Pid> focused_application_pid() override {
    std::lock_guard lock(mu_);
    auto active = window_property(root_, "_NET_ACTIVE_WINDOW");
    if (active.empty() || active[0] == 0) return std::nullopt;
    Pid p = pid_of(Window(active[0]));
    if (p <= 0) return std::nullopt;
    return p;
  }
  std::optional<Pid> pid_at_position(double x, double y) override {
    std::lock_guard lock(mu_);
    for (Window w : clients_front_first()) {
      if (hidden(w)) continue;
      auto [pos, size] = geometry(w);
      if (x >= pos.x && y >= pos.y && x < pos.x + size.width && y < pos.y + size.height) {
        Pid p = pid_of(w);
        if (p > 0) return p;
      }
    }
    return std::nullopt;
  }
  bool has_application_element(Pid pid) override {
    std::lock_guard lock(mu_);
    return pid > 0 && !windows_of(pid).empty();
  }
  std::int32_t set_frontmost(Pid pid) override {
    std::lock_guard lock(mu_);
    auto ws = windows_of(pid);
    if (ws.empty()) return kAxCannotComplete;
    activate(ws.front());
    return kAxSuccess;
  }
  std::optional<WindowRef> focused_window(Pid pid) override {
    std::lock_guard lock(mu_);
    auto active = window_property(root_, "_NET_ACTIVE_WINDOW");
    if (active.empty() || active[0] == 0 || pid_of(Window(active[0])) != pid) return std::nullopt;
    return WindowRef(active[0]);
  }
  std::optional<WindowRef> main_window(Pid pid) override {
    std::lock_guard lock(mu_);
    auto ws = windows_of(pid);
    if (ws.empty()) return std::nullopt;
    return WindowRef(ws.front());
  }
  std::int32_t windows(Pid pid, std::vector<WindowRef>& out) override {
    std::lock_guard lock(mu_);
    out.clear();
    for (Window w : windows_of(pid)) out.push_back(WindowRef(w));
    return kAxSuccess;
  }
  std::optional<bool> minimized(WindowRef w) override {
    std::lock_guard lock(mu_);
    return hidden(Window(w));
  }
  std::int32_t set_minimized(WindowRef w, bool m) override {
    std::lock_guard lock(mu_);
    if (m) x_->iconify(dpy_, Window(w), x_->default_screen(dpy_));
    else activate(Window(w));
    x_->sync(dpy_, False);
    return kAxSuccess;
  }
  std::int32_t raise(WindowRef w) override {
    std::lock_guard lock(mu_);
    // _NET_RESTACK_WINDOW: put the window above its siblings without focusing it.
    send_root_message(Window(w), "_NET_RESTACK_WINDOW", {2, 0, Above, 0, 0});
    return kAxSuccess;
  }
  std::int32_t set_main(WindowRef) override { return kAxSuccess; }
  std::int32_t set_main_window(Pid, WindowRef w) override {
    std::lock_guard lock(mu_);
    activate(Window(w));
    return kAxSuccess;
  }
  std::optional<AxPoint> position(WindowRef w) override {
    std::lock_guard lock(mu_);
    return geometry(Window(w)).first;
  }
  std::optional<AxSize> size(WindowRef w) override {
    std::lock_guard lock(mu_);
    return geometry(Window(w)).second;
  }
  std::int32_t set_position(WindowRef w, AxPoint p) override {
    std::lock_guard lock(mu_);
    x_->move(dpy_, Window(w), int(p.x), int(p.y));
    x_->sync(dpy_, False);
    return kAxSuccess;
  }
  std::int32_t extras_menu_items(Pid, std::vector<MenuItem>&) override { return kAxCannotComplete; }

 private:
  Atom atom(const char* name) { return x_->intern(dpy_, name, False); }

  std::vector<unsigned long> window_property(Window w, const char* name, Atom type = AnyPropertyType) {
    Atom actual = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (x_->get_property(dpy_, w, atom(name), 0, 4096, False, type, &actual, &format, &n, &after,
                         &data) == Success &&
        data) {
      if (format == 32) {
        auto* v = reinterpret_cast<unsigned long*>(data);
        out.assign(v, v + n);
      }
      x_->free(data);
    }
    return out;
  }
  std::string string_property(Window w, const char* name) {
    Atom actual = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (x_->get_property(dpy_, w, atom(name), 0, 4096, False, AnyPropertyType, &actual, &format,
                         &n, &after, &data) == Success &&
        data) {
      if (format == 8) out.assign(reinterpret_cast<char*>(data), n);
      x_->free(data);
    }
    return out;
  }

  // Managed windows, front to back.
  std::vector<Window> clients_front_first() {
    auto v = window_property(root_, "_NET_CLIENT_LIST_STACKING");
    std::vector<Window> out(v.rbegin(), v.rend());
    return out;
  }
  std::vector<Window> windows_of(Pid pid) {
    std::vector<Window> out;
    for (Window w : clients_front_first())
      if (pid_of(w) == pid) out.push_back(w);
    return out;
  }
  Pid pid_of(Window w) {
    auto v = window_property(w, "_NET_WM_PID", XA_CARDINAL);
    return v.empty() ? 0 : Pid(v[0]);
  }
  std::string class_of(Window w) {
    // WM_CLASS is "instance\0Class\0"; the class names the application.
    std::string c = string_property(w, "WM_CLASS");
    auto nul = c.find('\0');
    if (nul == std::string::npos) return c;
    std::string cls = c.substr(nul + 1);
    if (auto end = cls.find('\0'); end != std::string::npos) cls.resize(end);
    return cls;
  }
  std::string name_of(Window w) {
    std::string n = string_property(w, "_NET_WM_NAME");
    return n.empty() ? string_property(w, "WM_NAME") : n;
  }
  bool hidden(Window w) {
    Atom h = atom("_NET_WM_STATE_HIDDEN");
    for (auto a : window_property(w, "_NET_WM_STATE"))
      if (Atom(a) == h) return true;
    return false;
  }
  std::pair<AxPoint, AxSize> geometry(Window w) {
    Window r = 0, child = 0;
    int x = 0, y = 0, rx = 0, ry = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    x_->get_geometry(dpy_, w, &r, &x, &y, &width, &height, &border, &depth);
    x_->translate(dpy_, w, root_, 0, 0, &rx, &ry, &child);
    return {AxPoint{double(rx), double(ry)}, AxSize{double(width), double(height)}};
  }
  void send_root_message(Window w, const char* type, std::array<long, 5> data) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = atom(type);
    e.xclient.format = 32;
    for (int i = 0; i < 5; ++i) e.xclient.data.l[i] = data[std::size_t(i)];
    x_->send_event(dpy_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    x_->sync(dpy_, False);
  }
  void activate(Window w) { send_root_message(w, "_NET_ACTIVE_WINDOW", {2, 0, 0, 0, 0}); }

  const XApi* x_;
  Display* dpy_;
  Window root_;
  std::mutex mu_;
};

}  // namespace

std::unique_ptr<Accessibility> open_x11_accessibility(const std::string& name) {
  const XApi* x = xapi();
  if (!x) return nullptr;
  Display* dpy = x->open(name.empty() ? nullptr : name.c_str());
  if (!dpy) return nullptr;
  // Only a display with an EWMH window manager has applications to find.
  Atom check = x->intern(dpy, "_NET_SUPPORTING_WM_CHECK", False);
  Atom actual = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  bool managed = x->get_property(dpy, x->default_root(dpy), check, 0, 1, False, XA_WINDOW, &actual,
                                 &format, &n, &after, &data) == Success &&
                 data && n == 1;
  if (data) x->free(data);
  if (!managed) {
    x->close(dpy);
    return nullptr;
  }
  return std::make_unique<X11Accessibility>(x, dpy);
}

}  // namespace quorix::platform
