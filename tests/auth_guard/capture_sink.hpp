// A log sink for tests that keeps a copy of every event it is given.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/base/log.hpp"

namespace kx_test {

struct CapturedEvent {
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;
  base::log::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, Value>> fields;

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& f : fields) out.push_back(f.first);
    return out;
  }
  const Value* find(const std::string& name) const {
    for (const auto& f : fields) {
      if (f.first == name) return &f.second;
    }
    return nullptr;
  }
  std::string text(const std::string& name) const {
    const Value* v = find(name);
    if (!v || !std::holds_alternative<std::string>(*v)) return "<not text>";
    return std::get<std::string>(*v);
  }
  // The field as an unsigned number; -1 when absent or not an unsigned number.
  std::int64_t number(const std::string& name) const {
    const Value* v = find(name);
    if (!v || !std::holds_alternative<std::uint64_t>(*v)) return -1;
    return static_cast<std::int64_t>(std::get<std::uint64_t>(*v));
  }
};

class CaptureSink final : public base::log::Sink {
 public:
  bool enabled(base::log::Level, std::string_view) const override { return true; }
  void write(const base::log::Event& e) override {
    CapturedEvent c{e.level, std::string(e.target), std::string(e.message), {}};
    for (const auto& f : e.fields) {
      CapturedEvent::Value v = std::visit(
          [](const auto& x) -> CapturedEvent::Value {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string_view>)
              return std::string(x);
            else
              return x;
          },
          f.value);
      c.fields.emplace_back(std::string(f.name), std::move(v));
    }
    std::lock_guard lock(mu_);
    events_.push_back(std::move(c));
  }
  std::vector<CapturedEvent> take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::vector<CapturedEvent> events_;
};

}  // namespace kx_test
