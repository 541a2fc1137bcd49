#include "server/platform/pasteboard.hpp"

#include "common/base/env.hpp"
#include "server/platform/displays.hpp"

namespace quorix::platform {

std::int64_t SimPasteboard::change_count() {
  std::lock_guard lock(mutex_);
  return count_;
}

std::vector<std::string> SimPasteboard::types() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [type, bytes] : items_) out.push_back(type);
  return out;
}

std::optional<base::Bytes> SimPasteboard::data(std::string_view type) {
  std::lock_guard lock(mutex_);
  auto it = items_.find(type);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::int64_t SimPasteboard::write(PasteboardItems items) {
  std::lock_guard lock(mutex_);
  items_ = std::move(items);
  return ++count_;
}

Pasteboard& pasteboard() {
  static std::unique_ptr<Pasteboard> p = []() -> std::unique_ptr<Pasteboard> {
    if (selected_platform() == PlatformKind::X11) {
      if (auto x = open_x11_pasteboard(base::env::get("DISPLAY").value_or(""))) return x;
    }
    return std::make_unique<SimPasteboard>();
  }();
  return *p;
}

}  // namespace quorix::platform
