#include "common/base/env.hpp"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "common/base/utf16.hpp"

namespace base::env {
namespace {
struct Overlay {
  std::shared_mutex mutex;
  std::map<std::string, std::string, std::less<>> values;
};
Overlay& overlay() {
  static Overlay o;
  return o;
}
}  // namespace

void set_overlay(std::map<std::string, std::string, std::less<>> values) {
  auto& o = overlay();
  std::unique_lock lock(o.mutex);
  o.values = std::move(values);
}

void set(std::string_view name, std::string_view value) {
  auto& o = overlay();
  std::unique_lock lock(o.mutex);
  o.values.insert_or_assign(std::string(name), std::string(value));
}

void clear_overlay() {
  auto& o = overlay();
  std::unique_lock lock(o.mutex);
  o.values.clear();
}

std::vector<std::pair<std::string, std::string>> overlay_entries() {
  auto& o = overlay();
  std::shared_lock lock(o.mutex);
  return {o.values.begin(), o.values.end()};
}

std::optional<std::string> get_raw(std::string_view name) {
  {
    auto& o = overlay();
    std::shared_lock lock(o.mutex);
    if (auto it = o.values.find(name); it != o.values.end()) return it->second;
  }
  std::string key(name);
  if (const char* v = std::getenv(key.c_str())) return std::string(v);
  return std::nullopt;
}

std::optional<std::string> get(std::string_view name) {
  auto v = get_raw(name);
  if (v && !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace base::env
