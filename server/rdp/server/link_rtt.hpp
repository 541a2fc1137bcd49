// The round-trip sample of an accepted TCP connection, read from the kernel's TCP information.
#pragma once

#include <cstdint>

namespace tessel {

// The smoothed round-trip time of the connected socket `fd` in milliseconds, at least 1; 0
// when the kernel does not report it.
std::uint32_t sample_link_rtt_ms(int fd);

}  // namespace tessel
