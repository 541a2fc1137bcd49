#include "client/src/library_setup.hpp"

#include <freerdp/primitives.h>
#include <winpr/wlog.h>

#include <thread>

#include "common/base/log.hpp"

namespace kx_rdp::library {
namespace {

constexpr std::string_view kTarget = "freerdp";

base::log::Level level_of(DWORD wlog_level) {
  switch (wlog_level) {
    case WLOG_TRACE:
      return base::log::Level::Trace;
    case WLOG_DEBUG:
      return base::log::Level::Debug;
    case WLOG_INFO:
      return base::log::Level::Info;
    case WLOG_WARN:
      return base::log::Level::Warn;
    default:
      return base::log::Level::Error;
  }
}

BOOL on_message(const wLogMessage* m) {
  if (!m) return TRUE;
  const base::log::Level level = level_of(m->Level);
  if (!base::log::enabled(level, kTarget)) return TRUE;
  const char* text = m->TextString ? m->TextString : m->FormatString;
  base::log::log(level, kTarget, text ? text : "",
                 base::log::kv("function", std::string(m->FunctionName ? m->FunctionName : "")));
  return TRUE;
}

// Data, image and packet dumps are not kept.
BOOL drop(const wLogMessage*) { return TRUE; }

// The most detailed library level the client's log takes.
DWORD wanted_level() {
  using L = base::log::Level;
  if (base::log::enabled(L::Trace, kTarget)) return WLOG_TRACE;
  if (base::log::enabled(L::Debug, kTarget)) return WLOG_DEBUG;
  if (base::log::enabled(L::Info, kTarget)) return WLOG_INFO;
  if (base::log::enabled(L::Warn, kTarget)) return WLOG_WARN;
  if (base::log::enabled(L::Error, kTarget)) return WLOG_ERROR;
  return WLOG_OFF;
}

}  // namespace

void route_log() {
  wLog* root = WLog_GetRoot();
  if (!root) return;
  static wLogCallbacks callbacks{drop, drop, on_message, drop};
  WLog_SetLogAppenderType(root, WLOG_APPENDER_CALLBACK);
  if (wLogAppender* a = WLog_GetLogAppender(root))
    WLog_ConfigureAppender(a, "callbacks", &callbacks);
  WLog_SetLogLevel(root, wanted_level());
}

void warm_up() {
  // The library's automatic choice times its generic and its processor-specific pixel routines
  // against each other (about 300 ms here) before the first decode may run, and an OpenCL
  // device is no gain for the client's small updates: the processor-optimised routines are
  // taken straight away. The set-up left runs on a thread of its own.
  primitives_set_hints(PRIMITIVES_ONLY_CPU);
  std::thread([] { (void)primitives_get(); }).detach();
}

}  // namespace kx_rdp::library
