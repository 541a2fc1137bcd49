// The logging facade every library logs through: events with a level, a target (module path
// such as "quorix::capture" or "tessel_server::server"), a message and named fields.
//
// A program installs one Sink at start-up (the server's subscriber lives in server/src/logging,
// the client's in client/src). Without a sink nothing is logged. Never pass a password, token,
// key, keystroke identity or clipboard content as a message or field.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

namespace base::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level l);

using Value = std::variant<std::string_view, std::string, std::int64_t, std::uint64_t, double, bool>;

struct Field {
  std::string_view name;
  Value value;
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  // Called from any thread; must format and write the whole event at once.
  virtual void write(const Event& event) = 0;
};

// Installs the process-wide sink (nullptr removes it). The sink must outlive its use.
void set_sink(Sink* sink);
Sink* sink();

bool enabled(Level level, std::string_view target);
void emit(const Event& event);

// Field constructors: kv("peer", addr), kv("bytes", n), kv("ok", true).
inline Field kv(std::string_view name, std::string_view v) { return {name, Value(v)}; }
inline Field kv(std::string_view name, const char* v) { return {name, Value(std::string_view(v))}; }
inline Field kv(std::string_view name, const std::string& v) { return {name, Value(std::string_view(v))}; }
inline Field kv(std::string_view name, std::string&& v) { return {name, Value(std::move(v))}; }
inline Field kv(std::string_view name, bool v) { return {name, Value(v)}; }
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Field kv(std::string_view name, T v) {
  if constexpr (std::is_signed_v<T>) return {name, Value(static_cast<std::int64_t>(v))};
  else return {name, Value(static_cast<std::uint64_t>(v))};
}
template <class T>
  requires std::is_floating_point_v<T>
Field kv(std::string_view name, T v) { return {name, Value(static_cast<double>(v))}; }
// Any other fmt-formattable value, shown as text.
template <class T>
  requires(!std::is_arithmetic_v<T> && !std::is_convertible_v<T, std::string_view>)
Field kv(std::string_view name, const T& v) { return {name, Value(fmt::format("{}", v))}; }

template <class... F>
void log(Level level, std::string_view target, std::string_view message, F&&... fields) {
  if (!enabled(level, target)) return;
  Field arr[sizeof...(F) + 1] = {std::forward<F>(fields)..., Field{}};
  emit(Event{level, target, message, std::span<const Field>(arr, sizeof...(F))});
}

}  // namespace base::log

// KX_INFO("quorix::tls", "message", kv("field", value), ...). Arguments are evaluated only when
// the level is enabled for the target.
#define KX_LOG(level, target, ...)                                              \
  do {                                                                         \
    if (::base::log::enabled(level, target)) {                                 \
      using ::base::log::kv;                                                   \
      ::base::log::log(level, target, __VA_ARGS__);                            \
    }                                                                          \
  } while (0)
#define KX_TRACE(target, ...) KX_LOG(::base::log::Level::Trace, target, __VA_ARGS__)
#define KX_DEBUG(target, ...) KX_LOG(::base::log::Level::Debug, target, __VA_ARGS__)
#define KX_INFO(target, ...) KX_LOG(::base::log::Level::Info, target, __VA_ARGS__)
#define KX_WARN(target, ...) KX_LOG(::base::log::Level::Warn, target, __VA_ARGS__)
#define KX_ERROR(target, ...) KX_LOG(::base::log::Level::Error, target, __VA_ARGS__)
