// AutoDetectManager: numbers the RTT Measure Requests the server sends and remembers when
// each went out until it is too old.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "common/base/clock.hpp"

namespace tessel {

// TS_RTT_REQUEST: sequenceNumber and requestType (0x0001 during the session).
struct RttMeasureRequest {
  std::uint16_t sequence_number = 0;
  std::uint16_t request_type = 0x0001;
};

class AutoDetectManager {
 public:
  explicit AutoDetectManager(const base::Clock& clock = base::system_clock()) : clock_(&clock) {}
  RttMeasureRequest send_rtt_request();
  // Drops every probe at least `max_age` old.
  void expire_stale_probes(std::chrono::nanoseconds max_age);
  struct Probe {
    std::uint16_t sequence_number;
    base::MonoTime sent;
  };
  const std::vector<Probe>& pending() const { return pending_; }

 private:
  const base::Clock* clock_;
  std::uint16_t next_sequence_ = 0;
  std::vector<Probe> pending_;
};

}  // namespace tessel
