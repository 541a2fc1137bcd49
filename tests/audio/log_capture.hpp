// A log sink that records every event as one line "LEVEL target message k=v ...", for tests.
#pragma once

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/base/log.hpp"

namespace quorix::audio::test {

class LogCapture final : public base::log::Sink {
 public:
  LogCapture() { base::log::set_sink(this); }
  ~LogCapture() override { base::log::set_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool enabled(base::log::Level, std::string_view) const override { return true; }
  void write(const base::log::Event& e) override {
    std::string line = fmt::format("{} {} {}", base::log::level_name(e.level), e.target, e.message);
    for (const auto& f : e.fields) {
      line += fmt::format(" {}=", f.name);
      std::visit([&](const auto& v) { line += fmt::format("{}", v); }, f.value);
    }
    std::lock_guard<std::mutex> l(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  size_t count(std::string_view needle) const {
    std::lock_guard<std::mutex> l(mu_);
    size_t n = 0;
    for (const auto& s : lines_) n += s.find(needle) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace quorix::audio::test
