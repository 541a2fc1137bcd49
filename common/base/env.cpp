#include "common/base/env.hpp"

#include <cstdlib>

#include "common/base/utf16.hpp"

namespace base::env {
namespace {
std::map<std::string, std::string, std::less<>>& overlay() {
  static std::map<std::string, std::string, std::less<>> m;
  return m;
}
}  // namespace

void set_overlay(std::map<std::string, std::string, std::less<>> values) { overlay() = std::move(values); }
void clear_overlay() { overlay().clear(); }

std::optional<std::string> get_raw(std::string_view name) {
  auto& m = overlay();
  if (auto it = m.find(name); it != m.end()) return it->second;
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
