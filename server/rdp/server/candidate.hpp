// Candidate negotiation: a client that connects while a session is live is taken through the
// connection sequence up to the end of CredSSP beside it; only one that authenticates may
// evict the live session.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "server/rdp/server/server.hpp"

namespace tessel {

// Under the given context: none when the candidate is not eligible, for whatever reason.
asio::awaitable<std::optional<NegotiatedCandidate>> negotiate_candidate(asio::ip::tcp::socket socket,
                                                                        PeerAddress peer,
                                                                        std::shared_ptr<const NegotiationContext> ctx);

// The same within `bound` (10 s in the server), through the given bodies. A candidate that sends
// nothing within `request_bound` of the accept is closed and reported to the connection handler
// as a failed authentication.
asio::awaitable<std::optional<NegotiatedCandidate>> negotiate_candidate_bounded(
    ConnectionBodies& bodies, asio::ip::tcp::socket socket, PeerAddress peer,
    std::shared_ptr<const NegotiationContext> ctx, std::chrono::milliseconds bound,
    std::chrono::milliseconds request_bound);

// Waits until the peer has sent something (its first request) or `bound` has passed; false when
// the time ran out. A socket error counts as arrived: the read that follows reports it.
asio::awaitable<bool> first_request_arrived(asio::ip::tcp::socket& socket, std::chrono::milliseconds bound);

// The error a connection ends with when its first request did not arrive in time.
base::Error no_first_request_error(std::chrono::milliseconds bound);

// Security helpers shared with connection set-up.
std::uint32_t security_protocols(const RdpServerSecurity& s);
std::shared_ptr<const security::TlsServerContext> security_tls(const RdpServerSecurity& s);

}  // namespace tessel
