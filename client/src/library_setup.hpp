// The one-time set-up of the bitmap-decoding library (libfreerdp2 and its runtime, winpr).
#pragma once

namespace kx_rdp::library {

// Opens the library on a thread of its own, so that loading it (and the many libraries it
// pulls in) overlaps the connection instead of delaying the first picture; a decoder used
// before it is ready waits for it. Once it is open, and before any decoder uses it, its own log
// is sent into the client's log under the target "freerdp", whatever the inherited environment
// (WLOG_LEVEL, WLOG_APPENDER, …) asks of it: its console output would go to standard output,
// which carries nothing but events. Call once at start-up, after the client's log is set up.
void start();

}  // namespace kx_rdp::library
