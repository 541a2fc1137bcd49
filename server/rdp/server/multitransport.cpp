#include "server/rdp/server/multitransport.hpp"

#include <atomic>

#include "common/base/knobs.hpp"
#include "common/base/log.hpp"
#include "common/security/crypto.hpp"

namespace tessel::multitransport {

std::uint32_t offer_max_rtt_ms() {
  static const std::uint32_t gate = base::knobs::env_u32("QUORIX_UDP_OFFER_MAX_RTT_MS", 80);
  return gate;
}

std::optional<acceptor::MultitransportOffer> new_offer(std::uint16_t requested_protocol) {
  static std::atomic<std::uint32_t> next_id{1};
  acceptor::MultitransportOffer offer;
  offer.request_id = next_id.fetch_add(1, std::memory_order_relaxed);
  offer.requested_protocol = requested_protocol;
  auto st = security::crypto::random_bytes(offer.security_cookie);
  if (!st) {
    KX_ERROR("tessel_server::server", "system RNG failed for multitransport cookie; making no offer",
             kv("error", st.error().to_string()));
    return std::nullopt;
  }
  return offer;
}

}  // namespace tessel::multitransport
