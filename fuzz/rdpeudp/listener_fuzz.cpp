// Feeds the UDP listener datagrams from eight senders (four addresses, two ports each): SYNs it
// answers without state, data datagrams that prove (or nearly prove) those answers, arbitrary
// bytes, and timer ticks. Checks its bounds: the table never passes its size, no address holds
// more than its share, and a sender the listener holds nothing for never gets back more bytes
// than it sent.
#include <array>
#include <cstdint>
#include <cstdlib>

#include "server/rdp/server/multitransport/listener.hpp"

using namespace tessel::multitransport;

namespace {

struct Answered {
  bool any = false;
  std::uint32_t number = 0;      // the SYN+ACK's initial sequence number
  std::uint32_t client_isn = 0;  // the SYN's, as the SYN+ACK echoes it
};

std::uint32_t get32(const base::Bytes& d, size_t at) {
  return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) |
         (std::uint32_t{d[at + 2]} << 8) | d[at + 3];
}

void put32(base::Bytes& d, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) d.push_back(static_cast<std::uint8_t>(v >> s));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  ListenerConfig config;
  config.max_peers = 3;
  config.max_peers_per_address = 1;
  CookieRegistry registry;
  ListenerCore core(config, {}, nullptr, registry, nullptr);
  std::array<Address, 8> senders;
  for (size_t i = 0; i < senders.size(); ++i)
    senders[i] = Address(asio::ip::make_address_v4(0x7F000001u + static_cast<std::uint32_t>(i / 2)),
                         static_cast<std::uint16_t>(1000 + i % 2));
  std::array<Answered, 8> answered{};
  std::uint64_t now = 0;
  std::vector<Outgoing> out;
  size_t pos = 0;
  auto take = [&](size_t n) {
    n = std::min(n, size - pos);
    base::Bytes b(data + pos, data + pos + n);
    pos += n;
    return b;
  };
  while (pos < size) {
    const std::uint8_t op = data[pos++];
    const size_t who = op & 7;
    const Address& from = senders[who];
    base::Bytes dg;
    switch ((op >> 3) & 3) {
      case 0:  // a SYN (the flag forced on arbitrary bytes)
        dg = take(pos < size ? data[pos++] : 0);
        if (dg.size() >= 8) dg[7] |= 0x01;
        break;
      case 1: {  // a data datagram answering the last SYN+ACK, perhaps a little off
        if (pos + 2 > size) return 0;
        const std::uint8_t skew = data[pos++];
        const std::uint8_t len = data[pos++];
        const Answered& a = answered[who];
        put32(dg, a.number ^ (skew & 0x80 ? skew & 0x1F : 0));
        dg.insert(dg.end(), {0, 64, 0, 0x0C, 0, 0, 0, 0});
        const std::uint32_t seq = a.client_isn + 1 + (skew & 0x0F);
        put32(dg, seq);
        put32(dg, seq);
        auto payload = take(len);
        dg.insert(dg.end(), payload.begin(), payload.end());
        break;
      }
      case 2:  // anything
        dg = take(pos < size ? data[pos++] : 0);
        break;
      default:  // time passes
        now += static_cast<std::uint64_t>(op >> 5) * 1500;
        core.on_tick(now, out);
        out.clear();
        continue;
    }
    const bool held = core.has_peer(from);
    core.on_datagram(from, dg, now, out);
    size_t back = 0;
    for (const auto& o : out) {
      if (o.to != from) continue;
      back += o.datagram.size();
      if (o.datagram.size() >= 16 && (o.datagram[7] & 0x01))
        answered[who] = {true, get32(o.datagram, 8), get32(o.datagram, 0)};
    }
    out.clear();
    if (!held && back > dg.size()) std::abort();
    if (core.peer_count() > config.max_peers) std::abort();
    for (size_t a = 0; a < senders.size(); a += 2)
      if (size_t{core.has_peer(senders[a])} + core.has_peer(senders[a + 1]) >
          config.max_peers_per_address)
        std::abort();
  }
  return 0;
}
