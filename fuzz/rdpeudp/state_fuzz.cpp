// Feeds the RDPEUDP peer state machine a stream of arbitrary datagrams, enqueues and timer ticks
// (both delivery modes), and checks its bounds: the reorder map within the window, datagrams
// within the MTU, unacknowledged data within its cap.
#include <cstdint>
#include <algorithm>
#include <cstdlib>

#include "server/rdp/rdpeudp/state.hpp"

using namespace tessel::rdpeudp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 1) return 0;
  StateConfig cfg;
  cfg.mode = (data[0] & 1) ? DeliveryMode::Lossy : DeliveryMode::Reliable;
  cfg.duplicate = data[0] & 2;
  cfg.local_isn = 0xFFFFFFF0u;  // wraps during the run
  RdpeudpState s(cfg);
  std::uint64_t now = 0;
  size_t pos = 1;
  // Records: one control byte, then for datagrams a length byte and that many bytes.
  while (pos < size) {
    std::uint8_t op = data[pos++];
    now += op >> 4;
    StepOutput out;
    switch (op & 3) {
      case 0: {
        if (pos >= size) return 0;
        size_t n = std::min<size_t>(data[pos++], size - pos);
        out = s.step(now, base::ByteView(data + pos, n));
        pos += n;
        break;
      }
      case 1: out = s.step(now * 100); break;
      case 2: out = s.enqueue(now, base::Bytes(size_t{op} * 40, op)); break;
      default: out = s.step(now, base::ByteView(data + pos, size - pos)); pos = size; break;
    }
    for (const auto& dg : out.datagrams)
      if (dg.size() > s.mtu()) std::abort();
    if (s.reorder_count() > cfg.recv_window) std::abort();
    if (s.unacked_count() > cfg.max_unacked) std::abort();
  }
  return 0;
}
