// The connection driver, the root task of the client's runtime: runs connection attempts one
// after the other (a server that deactivates the session is connected to again at the new size)
// until the session is over or an attempt fails.

#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>

#include "client/src/command_queue.hpp"
#include "client/src/local_item.hpp"
#include "client/src/protocol.hpp"
#include "client/src/session.hpp"
#include "common/base/result.hpp"

namespace kx_rdp {

// "host:port", the address text of the error messages.
std::string address_text(const protocol::Connect& c);

// One connection attempt, from the TCP connection to the end of the session.
using AttemptRunner = std::function<asio::awaitable<base::Result<SessionOutcome>>(
    const protocol::Connect&, CommandReceiver&, SharedLocalItem)>;
// Replaces the connection attempts for tests of the program around them (a test build of the
// program injects one; kx-rdp itself never calls this). Set before the driver runs.
void set_attempt_runner(AttemptRunner runner);

asio::awaitable<base::Result<SessionOutcome>> connect_and_run(const protocol::Connect& connect,
                                                              CommandReceiver& commands,
                                                              SharedLocalItem local);

// The driver loop. Stores the size of a reconnection into `connect`.
asio::awaitable<base::Status> run_driver(protocol::Connect& connect, CommandReceiver& commands,
                                         SharedLocalItem local);

}  // namespace kx_rdp
