#include "client/src/library_setup.hpp"

#include <chrono>
#include <thread>

#include "common/base/log.hpp"
#include "common/codecs/rdp_decode/library.hpp"
#include "common/security/crypto.hpp"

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

// Sends the library's log into the client's log; runs on the opening thread, before any
// decoder may use the library.
void route_log(const codecs::rdp_decode::Library& lib) {
  wLog* root = lib.WLog_GetRoot();
  if (!root) return;
  static wLogCallbacks callbacks{drop, drop, on_message, drop};
  lib.WLog_SetLogAppenderType(root, WLOG_APPENDER_CALLBACK);
  if (wLogAppender* a = lib.WLog_GetLogAppender(root))
    lib.WLog_ConfigureAppender(a, "callbacks", &callbacks);
  lib.WLog_SetLogLevel(root, wanted_level());
}

}  // namespace

void start(FailureHandler on_failure) {
  codecs::rdp_decode::set_library_setup(route_log);
  // Loading holds the dynamic loader's lock for its whole length. The connection's one load of
  // its own would be OpenSSL's legacy provider for NTLM's MD4 and RC4: the built-in versions
  // take its place, so that the authentication never waits behind the decoding library and
  // the library's load starts at once.
  security::crypto::use_builtin_legacy_algorithms();
  // The moment the library is ready goes into the client's log for the time-to-first-frame
  // breakdown.
  std::thread([on_failure = std::move(on_failure)] {
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    auto lib = codecs::rdp_decode::library();
    if (!lib) {
      KX_ERROR("kx_rdp::library", "decoding library unusable",
               base::log::kv("error", lib.error().message()));
      if (on_failure) on_failure(lib.error().message());
      return;
    }
    const auto loaded = Clock::now();
    codecs::rdp_decode::prepare_rfx_decoder();
    const auto ready = Clock::now();
    auto us = [](Clock::duration d) {
      return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    };
    KX_DEBUG("kx_rdp::library", "decoding library ready",
             base::log::kv("load_us", us(loaded - started)),
             base::log::kv("rfx_us", us(ready - loaded)));
  }).detach();
}

}  // namespace kx_rdp::library
