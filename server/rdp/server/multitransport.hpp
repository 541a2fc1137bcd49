// The multitransport offer a connection may carry: the round-trip gate and new offers (a
// request id from a process-wide counter and a random 16-byte cookie).
#pragma once

#include <cstdint>
#include <optional>

#include "server/rdp/acceptor/connection.hpp"

namespace tessel::multitransport {

// The offer's round-trip gate in milliseconds from QUORIX_UDP_OFFER_MAX_RTT_MS, read once;
// 80 unless set to another whole number; 0 turns the gate off.
std::uint32_t offer_max_rtt_ms();

// A new offer for `requested_protocol` (1 reliable, 2 lossy). When the system random source
// fails there is no offer: a cookie derived from the request id could be guessed.
std::optional<acceptor::MultitransportOffer> new_offer(std::uint16_t requested_protocol);

}  // namespace tessel::multitransport
