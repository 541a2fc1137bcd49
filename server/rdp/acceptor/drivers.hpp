// The drivers of the connection sequence over a client transport, in the three stages the
// session engine calls: accept_begin (up to the security upgrade), accept_credssp (network
// level authentication, when negotiated) and accept_finalize (up to the accepted result).
#pragma once

#include <asio.hpp>

#include "server/rdp/acceptor/connection.hpp"
#include "server/rdp/acceptor/transport.hpp"

namespace tessel::acceptor {

enum class BeginResult { Continue, ShouldUpgrade };

// Runs the acceptor until it reaches the security upgrade. ShouldUpgrade means the engine must
// run the TLS handshake and then call mark_security_upgrade_as_done.
asio::awaitable<base::Result<BeginResult>> accept_begin(Transport& transport, Acceptor& acceptor);

// Runs CredSSP when the acceptor is in its Credssp state (else returns at once). The client's
// proof is checked against the configured password and then the token. Under HYBRID_EX the
// Early User Authorization Result follows.
asio::awaitable<base::Status> accept_credssp(Transport& transport, Acceptor& acceptor,
                                             base::ByteView server_public_key);

// Runs the rest of the sequence and hands out the result.
asio::awaitable<base::Result<AcceptorResult>> accept_finalize(Transport& transport, Acceptor& acceptor);

// The reason an authentication failure is reported with: "[<context>] <kind>", which never
// holds a user name, password or token.
std::string auth_failure_reason(const base::Error& e);

}  // namespace tessel::acceptor
