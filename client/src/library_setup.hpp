// The one-time set-up of the bitmap-decoding library (libfreerdp2 and its runtime, winpr).
#pragma once

namespace kx_rdp::library {

// Sends the library's own log into the client's log under the target "freerdp", whatever the
// inherited environment (WLOG_LEVEL, WLOG_APPENDER, …) asks of it: its console output would go
// to standard output, which carries nothing but events. Call once at start-up, before the
// library is used.
void route_log();

// Sets the library's pixel primitives up without its start-up measurement of them (which
// takes a few hundred milliseconds and would hold up the first decode): the processor's
// optimised routines are used. What is left of the set-up runs on a thread of its own, so
// that it overlaps the connection; a decoder used before it is done waits for it.
void warm_up();

}  // namespace kx_rdp::library
