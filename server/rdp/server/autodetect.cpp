#include "server/rdp/server/autodetect.hpp"

#include <algorithm>

namespace tessel {

RttMeasureRequest AutoDetectManager::send_rtt_request() {
  std::uint16_t seq = next_sequence_++;
  pending_.push_back({seq, clock_->now()});
  return RttMeasureRequest{seq, 0x0001};
}

void AutoDetectManager::expire_stale_probes(std::chrono::nanoseconds max_age) {
  auto now = clock_->now();
  std::erase_if(pending_, [&](const Probe& p) {
    auto age = now > p.sent ? now - p.sent : base::MonoTime::duration(0);
    return age >= max_age;
  });
}

}  // namespace tessel
