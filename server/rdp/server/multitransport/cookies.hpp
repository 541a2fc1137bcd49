// Where the session engine and the UDP listener meet: the registry of outstanding multitransport
// offers keyed by their security cookie (a tunnel that presents a cookie is bound to the session
// that issued it), the process-wide offer cooldown after a tunnel died, the offer itself, and the
// one-way channel on which sessions hand data for their tunnel to the listener.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "common/base/bytes.hpp"
#include "common/runtime/channel.hpp"
#include "server/rdp/server/server.hpp"

namespace tessel::multitransport {

using Cookie = std::array<std::uint8_t, 16>;
// Shared by the session, the registry entry and, once bound, the listener's peer: true while the
// session's UDP tunnel is bound and considered alive.
using BoundFlag = std::shared_ptr<std::atomic<bool>>;
// The payload of one RDP_TUNNEL_DATA PDU received on the tunnel (one encoded DRDYNVC PDU).
using InboundSender = runtime::Sender<base::Bytes>;

struct TakenCookie {
  InboundSender inbound;
  BoundFlag bound;
};

struct CookieHash {
  size_t operator()(const Cookie& c) const noexcept;
};

// A cheap-to-copy handle; copies share one table and one cooldown. The session engine sees it
// through tessel::CookieRegistry.
class CookieRegistry final : public tessel::CookieRegistry {
 public:
  CookieRegistry();

  // Inserts the entry (an earlier one under the same cookie is dropped) and returns its flag,
  // false until the tunnel binds. The request id of the offer is kept so a tunnel must present
  // both.
  BoundFlag register_cookie(const Cookie& cookie, std::uint32_t request_id, InboundSender inbound) override;
  // Removes the entry when both the cookie and the request id match, sets its flag and hands
  // both over; nothing when either is unknown (an unknown request id leaves the entry in place).
  std::optional<TakenCookie> take(const Cookie& cookie, std::uint32_t request_id);
  void remove(const Cookie& cookie) override;
  size_t size() const;

  // Offers are suppressed until now + duration, unless the cooldown already ends later. A
  // duration past what the clock can hold suppresses offers for the rest of the process.
  void suppress_multitransport(std::chrono::seconds duration);
  bool multitransport_suppressed() const;
  bool multitransport_suppressed() override { return std::as_const(*this).multitransport_suppressed(); }

 private:
  struct Entry {
    std::uint32_t request_id = 0;
    InboundSender inbound;
    BoundFlag bound;
  };
  struct Shared {
    mutable std::mutex table_mutex;
    std::unordered_map<Cookie, Entry, CookieHash> table;
    mutable std::mutex cooldown_mutex;
    std::optional<std::chrono::steady_clock::time_point> cooldown_until;
  };
  std::shared_ptr<Shared> s_;
};

// One message from a session to the listener: the cookie of its current offer and one encoded
// DRDYNVC PDU, which the listener wraps in RDP_TUNNEL_DATA for the bound peer.
using TunnelOutbound = tessel::TunnelOutbound;

std::pair<runtime::Sender<TunnelOutbound>, runtime::Receiver<TunnelOutbound>> tunnel_channel();

// Once-read knobs (the offer's round-trip gate is in multitransport.hpp).
bool migrate_egfx_enabled();                // QUORIX_UDP_MIGRATE_EGFX
bool migrate_egfx_lossy_enabled();          // QUORIX_UDP_MIGRATE_EGFX_LOSSY
// Read at every offer: 2 (lossy) when QUORIX_UDP_OFFER_FECL is on, else 1.
std::uint16_t requested_protocol_knob();

}  // namespace tessel::multitransport
