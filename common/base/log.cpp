#include "common/base/log.hpp"

#include <atomic>

namespace base::log {
namespace {
std::atomic<Sink*> g_sink{nullptr};
}

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

void set_sink(Sink* s) { g_sink.store(s, std::memory_order_release); }
Sink* sink() { return g_sink.load(std::memory_order_acquire); }

bool enabled(Level level, std::string_view target) {
  Sink* s = sink();
  return s && s->enabled(level, target);
}

void emit(const Event& event) {
  if (Sink* s = sink()) s->write(event);
}

}  // namespace base::log
