// A log sink for tests: accepts every level and target and keeps each event as one text line
// ("LEVEL target message name=value ..."), so tests can look for messages and for leaks.
#pragma once

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/base/log.hpp"

namespace kx_test {

class CapturingSink final : public base::log::Sink {
 public:
  CapturingSink() { base::log::set_sink(this); }
  ~CapturingSink() override { base::log::set_sink(nullptr); }
  CapturingSink(const CapturingSink&) = delete;
  CapturingSink& operator=(const CapturingSink&) = delete;

  bool enabled(base::log::Level, std::string_view) const override { return true; }
  void write(const base::log::Event& e) override {
    std::string line = fmt::format("{} {} {}", base::log::level_name(e.level), e.target, e.message);
    for (const auto& f : e.fields) {
      line += fmt::format(" {}=", f.name);
      std::visit([&](const auto& v) { line += fmt::format("{}", v); }, f.value);
    }
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // True when some line contains `needle`.
  bool contains(std::string_view needle) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  size_t count(std::string_view needle) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kx_test
