#include "server/rdp/server/link_rtt.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

namespace tessel {

std::uint32_t sample_link_rtt_ms(int fd) {
  // Linux reports the smoothed RTT in microseconds in tcpi_rtt.
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return std::max<std::uint32_t>(1, info.tcpi_rtt / 1000);
}

}  // namespace tessel
