// Accessibility and workspace: the running processes and applications, the workspace's front
// application, the accessibility focus, and per-application windows that can be raised, made
// main, un-minimised and moved. `sim` is an in-memory model that tests script (and whose
// activations change its own focus, as the real system's do); `x11` follows an X display's
// EWMH window manager.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorix::platform {

using Pid = std::int32_t;
using WindowRef = std::uint64_t;

// Accessibility error codes as the Mac defines them.
inline constexpr std::int32_t kAxSuccess = 0;
inline constexpr std::int32_t kAxFailure = -25200;
inline constexpr std::int32_t kAxIllegalArgument = -25201;
inline constexpr std::int32_t kAxCannotComplete = -25204;
inline constexpr std::int32_t kAxApiDisabled = -25211;

struct RunningApplication {
  std::optional<std::string> bundle;  // the bundle identifier, when it publishes one
  std::string name;                   // the localized name; may be empty
  std::int64_t policy = 0;            // 0 regular, 1 accessory, 2 prohibited
  bool terminated = false;
  bool hidden = false;
};

struct AxPoint {
  double x = 0;
  double y = 0;
  bool operator==(const AxPoint&) const = default;
};
struct AxSize {
  double width = 0;
  double height = 0;
  bool operator==(const AxSize&) const = default;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // ---- processes and workspace
  virtual std::vector<Pid> list_pids() = 0;                                    // kernel order
  virtual std::optional<RunningApplication> running_application(Pid pid) = 0;  // by pid
  virtual std::optional<Pid> workspace_front_pid() = 0;                        // the workspace's
  // False only when the process does not exist (signal 0 fails with ESRCH).
  virtual bool process_exists(Pid pid) = 0;
  virtual std::optional<std::string> executable_path(Pid pid) = 0;
  virtual std::optional<std::string> bundle_id_at_path(const std::string& bundle_path) = 0;
  virtual void unhide(Pid pid) = 0;
  // ---- accessibility
  virtual std::optional<Pid> focused_application_pid() = 0;
  virtual std::optional<Pid> pid_at_position(double x, double y) = 0;
  // Whether an application element can be made for the pid.
  virtual bool has_application_element(Pid pid) = 0;
  virtual std::int32_t set_frontmost(Pid pid) = 0;
  virtual std::optional<WindowRef> focused_window(Pid pid) = 0;
  virtual std::optional<WindowRef> main_window(Pid pid) = 0;
  // The application's windows, or the error code of the copy.
  virtual std::int32_t windows(Pid pid, std::vector<WindowRef>& out) = 0;
  virtual std::optional<bool> minimized(WindowRef w) = 0;
  virtual std::int32_t set_minimized(WindowRef w, bool minimized) = 0;
  virtual std::int32_t raise(WindowRef w) = 0;
  virtual std::int32_t set_main(WindowRef w) = 0;
  virtual std::int32_t set_main_window(Pid pid, WindowRef w) = 0;
  virtual std::optional<AxPoint> position(WindowRef w) = 0;
  virtual std::optional<AxSize> size(WindowRef w) = 0;
  virtual std::int32_t set_position(WindowRef w, AxPoint p) = 0;
  // The first item of an application's extras menu bar (position, size when readable), or
  // the error code of the failing copy.
  struct MenuItem {
    std::optional<AxPoint> position;
    std::optional<AxSize> size;
  };
  virtual std::int32_t extras_menu_items(Pid pid, std::vector<MenuItem>& out) = 0;
};

// The scriptable model. Window stacking: an application's window list is front to back, its
// first window is focused and main; raising moves a window to the front.
class SimAccessibility final : public Accessibility {
 public:
  struct Window {
    WindowRef id = 0;
    AxPoint position;
    std::optional<AxSize> size = AxSize{400, 300};
    bool minimized = false;
  };
  struct App {
    Pid pid = 0;
    RunningApplication info;
    bool has_app_object = true;  // false: a process without an application object
    std::string executable;
    std::vector<Window> windows;
    std::vector<MenuItem> menu_items;
    bool exists = true;  // false: the process is gone
  };

  void add(App app);
  void remove(Pid pid);  // the process ends
  void set_workspace_front(std::optional<Pid> pid);
  void set_focused(std::optional<Pid> pid);
  void set_bundle_at_path(const std::string& path, std::string bundle);
  // Every activation and raise fails with this code (kAxSuccess: none fails).
  void fail_activation(std::int32_t code);
  // The model lets the workspace front lag behind activations when on.
  void workspace_lags(bool on);
  void set_element_at(std::optional<Pid> pid);

  // What tests inspect.
  std::vector<Pid> activations() const;
  std::optional<Window> window(WindowRef w) const;
  std::vector<WindowRef> window_order(Pid pid) const;
  bool hidden(Pid pid) const;

  std::vector<Pid> list_pids() override;
  std::optional<RunningApplication> running_application(Pid pid) override;
  std::optional<Pid> workspace_front_pid() override;
  bool process_exists(Pid pid) override;
  std::optional<std::string> executable_path(Pid pid) override;
  std::optional<std::string> bundle_id_at_path(const std::string& bundle_path) override;
  void unhide(Pid pid) override;
  std::optional<Pid> focused_application_pid() override;
  std::optional<Pid> pid_at_position(double x, double y) override;
  bool has_application_element(Pid pid) override;
  std::int32_t set_frontmost(Pid pid) override;
  std::optional<WindowRef> focused_window(Pid pid) override;
  std::optional<WindowRef> main_window(Pid pid) override;
  std::int32_t windows(Pid pid, std::vector<WindowRef>& out) override;
  std::optional<bool> minimized(WindowRef w) override;
  std::int32_t set_minimized(WindowRef w, bool minimized) override;
  std::int32_t raise(WindowRef w) override;
  std::int32_t set_main(WindowRef w) override;
  std::int32_t set_main_window(Pid pid, WindowRef w) override;
  std::optional<AxPoint> position(WindowRef w) override;
  std::optional<AxSize> size(WindowRef w) override;
  std::int32_t set_position(WindowRef w, AxPoint p) override;
  std::int32_t extras_menu_items(Pid pid, std::vector<MenuItem>& out) override;

 private:
  App* find(Pid pid);
  std::pair<App*, std::size_t> find_window(WindowRef w);
  mutable std::mutex mu_;
  std::vector<App> apps_;
  std::optional<Pid> workspace_front_;
  std::optional<Pid> focused_;
  std::optional<Pid> element_at_;
  std::map<std::string, std::string> bundles_at_path_;
  std::vector<Pid> activations_;
  std::int32_t fail_ = kAxSuccess;
  bool lag_ = false;
};

// The applications and windows of the X display `name` (empty: DISPLAY) through its EWMH window
// manager; nothing when the display cannot be opened or no such window manager runs.
std::unique_ptr<Accessibility> open_x11_accessibility(const std::string& name);

// The process's model: the x11 one on the x11 platform when a window manager runs there,
// else the sim model.
Accessibility& accessibility();

}  // namespace quorix::platform
