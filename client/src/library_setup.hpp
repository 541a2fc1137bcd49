// The one-time set-up of the bitmap-decoding library (libfreerdp2 and its runtime, winpr).
#pragma once

#include <functional>
#include <string>

namespace kx_rdp::library {

// The stage phrase of the error that ends the client when the library cannot be used.
inline constexpr std::string_view kStageLibrary = "解码库加载失败";

// Called on the loading thread when the library cannot be opened or lacks a function, with the
// cause (it names the library and carries the loader's message).
using FailureHandler = std::function<void(std::string cause)>;

// Opens the library on a thread of its own, so that loading it (and the many libraries it
// pulls in) overlaps the connection instead of delaying the first picture; a decoder used
// before it is ready waits for it. Once it is open, and before any decoder uses it, its own log
// is sent into the client's log under the target "freerdp", whatever the inherited environment
// (WLOG_LEVEL, WLOG_APPENDER, …) asks of it: its console output would go to standard output,
// which carries nothing but events. Every picture, pointer shape and graphics-pipeline message
// needs the library, so a library that cannot be used is reported to `on_failure` as soon as
// that is known, whatever the server sends first. Call once at start-up, after the client's log
// is set up.
void start(FailureHandler on_failure);

}  // namespace kx_rdp::library
