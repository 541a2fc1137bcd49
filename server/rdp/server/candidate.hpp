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

// The same within `bound` (10 s in the server), through the given bodies. A candidate whose
// X.224 Connection Request is not complete within `request_bound` of the accept, or that sends
// something else, is closed and reported to the connection handler as a failed authentication;
// so is one that runs out of `bound` or of a bound on its TLS handshake.
asio::awaitable<std::optional<NegotiatedCandidate>> negotiate_candidate_bounded(
    ConnectionBodies& bodies, asio::ip::tcp::socket socket, PeerAddress peer,
    std::shared_ptr<const NegotiationContext> ctx, std::chrono::milliseconds bound,
    std::chrono::milliseconds request_bound);

// What a connection sent first.
enum class FirstRequest : std::uint8_t {
  Arrived,      // a whole X.224 Connection Request waits in the socket, unread
  Missing,      // none was complete when the bound ran out (silence or a part of one)
  NotARequest,  // something else arrived, or the peer closed or reset the connection
};

// Waits until a whole X.224 Connection Request has arrived or `bound` has passed. The bytes are
// only peeked at: the connection sequence reads them afterwards. Anything that cannot begin a
// Connection Request ends the wait at once.
asio::awaitable<FirstRequest> first_request_arrived(asio::ip::tcp::socket& socket,
                                                    std::chrono::milliseconds bound);

// The error a connection ends with when its first request did not arrive in time, or what
// arrived was not one.
base::Error no_first_request_error(std::chrono::milliseconds bound);
base::Error first_request_error(FirstRequest what, std::chrono::milliseconds bound);
// The error of a connection that had not authenticated when the whole pre-authentication bound
// ran out; its reason reads "[connection set-up] general error".
base::Error preauth_timeout_error(std::chrono::milliseconds bound);
// Reports a connection that ran into a pre-authentication bound (or whose first bytes were no
// connection request) to the connection handler, when there is one, as a failed
// authentication with the error's reason: the guard counts it toward the peer's lockout and
// the audit records a failure.
void report_preauth_timeout(ConnectionHandler* handler, const PeerAddress& peer,
                            const base::Error& error);

// Security helpers shared with connection set-up.
std::uint32_t security_protocols(const RdpServerSecurity& s);
std::shared_ptr<const security::TlsServerContext> security_tls(const RdpServerSecurity& s);

}  // namespace tessel
