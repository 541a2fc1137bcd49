#include "server/platform/accessibility.hpp"

#include <algorithm>

#include "common/base/env.hpp"
#include "server/platform/displays.hpp"

namespace quorix::platform {

SimAccessibility::App* SimAccessibility::find(Pid pid) {
  for (auto& a : apps_)
    if (a.pid == pid && a.exists) return &a;
  return nullptr;
}

std::pair<SimAccessibility::App*, std::size_t> SimAccessibility::find_window(WindowRef w) {
  for (auto& a : apps_)
    for (std::size_t i = 0; i < a.windows.size(); ++i)
      if (a.windows[i].id == w && a.exists) return {&a, i};
  return {nullptr, 0};
}

void SimAccessibility::add(App app) {
  std::lock_guard lock(mu_);
  apps_.push_back(std::move(app));
}
void SimAccessibility::remove(Pid pid) {
  std::lock_guard lock(mu_);
  for (auto& a : apps_)
    if (a.pid == pid) a.exists = false;
}
void SimAccessibility::set_workspace_front(std::optional<Pid> pid) {
  std::lock_guard lock(mu_);
  workspace_front_ = pid;
}
void SimAccessibility::set_focused(std::optional<Pid> pid) {
  std::lock_guard lock(mu_);
  focused_ = pid;
}
void SimAccessibility::set_bundle_at_path(const std::string& path, std::string bundle) {
  std::lock_guard lock(mu_);
  bundles_at_path_[path] = std::move(bundle);
}
void SimAccessibility::fail_activation(std::int32_t code) {
  std::lock_guard lock(mu_);
  fail_ = code;
}
void SimAccessibility::workspace_lags(bool on) {
  std::lock_guard lock(mu_);
  lag_ = on;
}
void SimAccessibility::set_element_at(std::optional<Pid> pid) {
  std::lock_guard lock(mu_);
  element_at_ = pid;
}
std::vector<Pid> SimAccessibility::activations() const {
  std::lock_guard lock(mu_);
  return activations_;
}
std::optional<SimAccessibility::Window> SimAccessibility::window(WindowRef w) const {
  std::lock_guard lock(mu_);
  auto [app, i] = const_cast<SimAccessibility*>(this)->find_window(w);
  if (!app) return std::nullopt;
  return app->windows[i];
}
std::vector<WindowRef> SimAccessibility::window_order(Pid pid) const {
  std::lock_guard lock(mu_);
  std::vector<WindowRef> out;
  if (auto* a = const_cast<SimAccessibility*>(this)->find(pid))
    for (auto& w : a->windows) out.push_back(w.id);
  return out;
}
bool SimAccessibility::hidden(Pid pid) const {
  std::lock_guard lock(mu_);
  auto* a = const_cast<SimAccessibility*>(this)->find(pid);
  return a && a->info.hidden;
}

std::vector<Pid> SimAccessibility::list_pids() {
  std::lock_guard lock(mu_);
  std::vector<Pid> out;
  for (auto& a : apps_)
    if (a.exists && a.pid > 0) out.push_back(a.pid);
  return out;
}
std::optional<RunningApplication> SimAccessibility::running_application(Pid pid) {
  std::lock_guard lock(mu_);
  auto* a = find(pid);
  if (!a || !a->has_app_object) return std::nullopt;
  return a->info;
}
std::optional<Pid> SimAccessibility::workspace_front_pid() {
  std::lock_guard lock(mu_);
  return workspace_front_;
}
bool SimAccessibility::process_exists(Pid pid) {
  std::lock_guard lock(mu_);
  return find(pid) != nullptr;
}
std::optional<std::string> SimAccessibility::executable_path(Pid pid) {
  std::lock_guard lock(mu_);
  auto* a = find(pid);
  if (!a || a->executable.empty()) return std::nullopt;
  return a->executable;
}
std::optional<std::string> SimAccessibility::bundle_id_at_path(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = bundles_at_path_.find(path);
  if (it == bundles_at_path_.end()) return std::nullopt;
  return it->second;
}
void SimAccessibility::unhide(Pid pid) {
  std::lock_guard lock(mu_);
  if (auto* a = find(pid)) a->info.hidden = false;
}
std::optional<Pid> SimAccessibility::focused_application_pid() {
  std::lock_guard lock(mu_);
  return focused_;
}
std::optional<Pid> SimAccessibility::pid_at_position(double, double) {
  std::lock_guard lock(mu_);
  return element_at_;
}
bool SimAccessibility::has_application_element(Pid pid) {
  std::lock_guard lock(mu_);
  return pid > 0 && find(pid) != nullptr;
}
std::int32_t SimAccessibility::set_frontmost(Pid pid) {
  std::lock_guard lock(mu_);
  if (fail_ != kAxSuccess) return fail_;
  if (!find(pid)) return kAxCannotComplete;
  activations_.push_back(pid);
  focused_ = pid;
  if (!lag_) workspace_front_ = pid;
  return kAxSuccess;
}
std::optional<WindowRef> SimAccessibility::focused_window(Pid pid) {
  std::lock_guard lock(mu_);
  auto* a = find(pid);
  if (!a) return std::nullopt;
  for (auto& w : a->windows)
    if (!w.minimized) return w.id;
  return std::nullopt;
}
std::optional<WindowRef> SimAccessibility::main_window(Pid pid) {
  std::lock_guard lock(mu_);
  auto* a = find(pid);
  if (!a || a->windows.empty()) return std::nullopt;
  return a->windows.front().id;
}
std::int32_t SimAccessibility::windows(Pid pid, std::vector<WindowRef>& out) {
  std::lock_guard lock(mu_);
  auto* a = find(pid);
  if (!a) return kAxCannotComplete;
  out.clear();
  for (auto& w : a->windows) out.push_back(w.id);
  return kAxSuccess;
}
std::optional<bool> SimAccessibility::minimized(WindowRef w) {
  std::lock_guard lock(mu_);
  auto [a, i] = find_window(w);
  if (!a) return std::nullopt;
  return a->windows[i].minimized;
}
std::int32_t SimAccessibility::set_minimized(WindowRef w, bool m) {
  std::lock_guard lock(mu_);
  auto [a, i] = find_window(w);
  if (!a) return kAxIllegalArgument;
  a->windows[i].minimized = m;
  return kAxSuccess;
}
std::int32_t SimAccessibility::raise(WindowRef w) {
  std::lock_guard lock(mu_);
  if (fail_ != kAxSuccess) return fail_;
  auto [a, i] = find_window(w);
  if (!a) return kAxIllegalArgument;
  if (a->windows[i].minimized) return kAxSuccess;  // raised in place, still minimised
  std::rotate(a->windows.begin(), a->windows.begin() + std::ptrdiff_t(i),
              a->windows.begin() + std::ptrdiff_t(i) + 1);
  return kAxSuccess;
}
std::int32_t SimAccessibility::set_main(WindowRef w) {
  std::lock_guard lock(mu_);
  return find_window(w).first ? kAxSuccess : kAxIllegalArgument;
}
std::int32_t SimAccessibility::set_main_window(Pid pid, WindowRef w) {
  std::lock_guard lock(mu_);
  return find(pid) && find_window(w).first ? kAxSuccess : kAxIllegalArgument;
}
std::optional<AxPoint> SimAccessibility::position(WindowRef w) {
  std::lock_guard lock(mu_);
  auto [a, i] = find_window(w);
  if (!a) return std::nullopt;
  return a->windows[i].position;
}
std::optional<AxSize> SimAccessibility::size(WindowRef w) {
  std::lock_guard lock(mu_);
  auto [a, i] = find_window(w);
  if (!a) return std::nullopt;
  return a->windows[i].size;
}
std::int32_t SimAccessibility::set_position(WindowRef w, AxPoint p) {
  std::lock_guard lock(mu_);
  auto [a, i] = find_window(w);
  if (!a) return kAxIllegalArgument;
  a->windows[i].position = p;
  return kAxSuccess;
}
std::int32_t SimAccessibility::extras_menu_items(Pid pid, std::vector<MenuItem>& out) {
  std::lock_guard lock(mu_);
  auto* a = find(pid);
  if (!a) return kAxCannotComplete;
  out = a->menu_items;
  return kAxSuccess;
}

Accessibility& accessibility() {
  static std::unique_ptr<Accessibility> model = []() -> std::unique_ptr<Accessibility> {
    if (selected_platform() == PlatformKind::X11) {
      if (auto x = open_x11_accessibility(base::env::get("DISPLAY").value_or(""))) return x;
    }
    return std::make_unique<SimAccessibility>();
  }();
  return *model;
}

}  // namespace quorix::platform
