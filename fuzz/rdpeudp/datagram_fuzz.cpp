// Decodes arbitrary bytes as one RDPEUDP datagram; a datagram that decodes re-encodes to bytes
// that decode to the same value.
#include <cstdint>
#include <cstdlib>

#include "common/rdp/rdpeudp/rdpeudp.hpp"

using namespace rdp::rdpeudp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  auto d = Datagram::decode(base::ByteView(data, size));
  if (!d) return 0;
  (void)flags_to_string(d->fec.flags);
  // The ack of acks is skipped when read and never written: drop its flag for the round trip.
  d->fec.flags = static_cast<std::uint16_t>(d->fec.flags & ~kAckOfAcks);
  auto enc = d->encode();
  if (!enc) std::abort();
  auto back = Datagram::decode(*enc);
  // Bits the decoder does not look at survive in the flags; the held parts must match. A cookie
  // hash is read only from a client SYN, which the flags still say this is.
  if (!back || !(*back == *d)) std::abort();
  return 0;
}
