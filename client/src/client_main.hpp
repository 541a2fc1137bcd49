// The whole of the client program kx-rdp: sets up logging, reads the connection line, starts the
// command reader thread, runs the connection driver on a single-threaded runtime and turns its
// outcome into the exit status: 0 normal end, 1 connection or session failure, 2 no or invalid
// connection line.
#pragma once

namespace kx_rdp {

// Never returns: the process ends with its exit status.
[[noreturn]] void run_client();

}  // namespace kx_rdp
