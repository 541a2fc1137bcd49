// The one-time set-up of the bitmap-decoding library (libfreerdp2 and its runtime, winpr).
#pragma once

namespace kx_rdp::library {

// Sends the library's own log into the client's log under the target "freerdp", whatever the
// inherited environment (WLOG_LEVEL, WLOG_APPENDER, …) asks of it: its console output would go
// to standard output, which carries nothing but events. Call once at start-up, before the
// library is used.
void route_log();

// Runs the library's first-use set-up of its pixel primitives (it measures them, which takes
// a few hundred milliseconds) on a thread of its own, so that it overlaps the connection
// instead of delaying the first picture. A decoder used before it is done waits for it.
void warm_up();

}  // namespace kx_rdp::library
