// The session that runs once a connection has finished its set-up, until the full client loop
// takes its place: it starts the static channels, serves their traffic (so dynamic channels
// open and echo requests are answered), discards input, and ends when the client leaves, on
// Quit, or when another connection evicts it.
#pragma once

// A standard header first, so Asio sees the library's aligned_alloc the same way in every
// translation unit (its frame allocator otherwise pairs operator new with free).
#include <cstddef>
#include <asio/awaitable.hpp>

#include "server/rdp/acceptor/connection.hpp"
#include "server/rdp/acceptor/transport.hpp"
#include "server/rdp/server/server.hpp"

namespace tessel {

struct SessionOutcome {
  enum class Kind : std::uint8_t { Continue, Disconnect, DeactivationReactivation };
  Kind kind = Kind::Disconnect;
  DesktopSize size;  // for DeactivationReactivation
};

// ERRINFO_DISCONNECTED_BY_OTHERCONNECTION.
inline constexpr std::uint32_t kErrInfoDisconnectedByOtherConnection = 0x00000005;

asio::awaitable<base::Result<SessionOutcome>> run_placeholder_session(RdpServer& server, Transport& t,
                                                                      acceptor::AcceptorResult result,
                                                                      PeerAddress peer);

}  // namespace tessel
