/*
 * Packs everything the server must remember about a SYN into the 32-bit sequence number of its
 * answer, so the handshake needs no stored state. The upper 28 bits are a keyed hash of the
 * sender, its sequence number, a time period and the low 4 bits, which carry the agreed parameters
 * in clear. Verification recomputes that hash for each candidate period and client number, then
 * decodes the parameters. Issuing and verifying must use the same key and the same own MTU.
 */
#include "server/rdp/server/multitransport/syn_cookie.hpp"

#include <algorithm>

#include "common/security/crypto.hpp"

namespace tessel::multitransport {

namespace {

namespace u = rdp::rdpeudp;

// The MTUs a SYN+ACK can answer with; the client's is rounded down to one of them, which is
// always safe (a smaller datagram fits whatever the client can take).
constexpr std::array<std::uint16_t, 4> kMtus = {1132, 1182, 1200, 1232};
constexpr std::uint32_t kCodeMask = 0x0F;  // low bits of the number: MTU index, version, mode

// The count must be 1 to 63, since a shift by 64 is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-2-4 (Aumasson and Bernstein): a keyed hash built for short inputs like this one.
std::uint64_t siphash24(const std::array<std::uint64_t, 2>& key, const std::uint8_t* in,
                        size_t len) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ key[0];
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ key[1];
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ key[0];
  std::uint64_t v3 = 0x7465646279746573ULL ^ key[1];
  auto round = [&] {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  };
  auto absorb = [&](std::uint64_t m) {
    v3 ^= m;
    round(), round();
    v0 ^= m;
  };
  const size_t full = len / 8 * 8;
  for (size_t i = 0; i < full; i += 8) {
    std::uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= std::uint64_t{in[i + static_cast<size_t>(b)]} << (8 * b);
    absorb(m);
  }
  // The last word holds the length's low byte on top and up to 7 leftover bytes below; the 31-byte
  // message gives three full words and 7 leftovers.
  std::uint64_t last = std::uint64_t{len & 0xFF} << 56;
  for (size_t b = 0; b < len - full; ++b) last |= std::uint64_t{in[full + b]} << (8 * b);
  absorb(last);
  v2 ^= 0xFF;
  round(), round(), round(), round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// Picks the largest entry not above the given MTU: 1210 gives index 2 (1200). Anything under 1132
// also gives 0, so callers cap the result with their own MTU.
size_t mtu_index(std::uint16_t mtu) {
  size_t i = 0;
  while (i + 1 < kMtus.size() && kMtus[i + 1] <= mtu) ++i;
  return i;
}

// Bits 0-1 are the MTU index, bit 2 is set for any version but V1, bit 3 for lossy: 1200, V2,
// reliable gives 2 | 4 = 6.
std::uint8_t code_of(const SynParams& p) {
  return static_cast<std::uint8_t>(mtu_index(p.mtu) | (p.version == u::UdpVersion::V1 ? 0 : 4) |
                                   (p.lossy ? 8 : 0));
}

SynParams params_of(std::uint8_t code, std::uint16_t ours) {
  SynParams p;
  p.mtu = std::min(ours, kMtus[code & 3]);
  p.version = (code & 4) ? u::UdpVersion::V2 : u::UdpVersion::V1;
  p.lossy = (code & 8) != 0;
  return p;
}

}  // namespace

std::optional<SynCookies> SynCookies::create() {
  std::array<std::uint8_t, 16> b{};
  if (!security::crypto::random_bytes(b)) return std::nullopt;
  std::array<std::uint64_t, 2> key{};
  for (size_t i = 0; i < 16; ++i) key[i / 8] |= std::uint64_t{b[i]} << (8 * (i % 8));
  return SynCookies(key);
}

// With ours 1232 and a client offering 1250 up and 1190 down, the answer is 1182.
std::uint16_t SynCookies::answer_mtu(std::uint16_t ours, std::uint16_t client_up,
                                     std::uint16_t client_down) {
  const std::uint16_t client =
      std::max<std::uint16_t>(std::min(client_up, client_down), kMtus.front());
  return std::min(ours, kMtus[mtu_index(std::min(ours, client))]);
}

std::uint32_t SynCookies::hash(const asio::ip::udp::endpoint& from, std::uint32_t client_isn,
                               std::uint8_t code, std::uint64_t period) const {
  std::array<std::uint8_t, 31> m{};
  // IPv4 is mapped into IPv6 so that a sender hashes alike in either form.
  const auto a = from.address().is_v4()
                     ? asio::ip::make_address_v6(asio::ip::v4_mapped, from.address().to_v4())
                     : from.address().to_v6();
  const auto bytes = a.to_bytes();
  std::copy(bytes.begin(), bytes.end(), m.begin());
  m[16] = static_cast<std::uint8_t>(from.port() >> 8);
  m[17] = static_cast<std::uint8_t>(from.port());
  for (int i = 0; i < 4; ++i)
    m[18 + static_cast<size_t>(i)] = static_cast<std::uint8_t>(client_isn >> (8 * i));
  // Hashing the code too means a client that alters the parameter bits fails verification.
  m[22] = code;
  for (int i = 0; i < 8; ++i)
    m[23 + static_cast<size_t>(i)] = static_cast<std::uint8_t>(period >> (8 * i));
  return static_cast<std::uint32_t>(siphash24(key_, m.data(), m.size()) >> 32) & ~kCodeMask;
}

std::uint32_t SynCookies::issue(const asio::ip::udp::endpoint& from, std::uint32_t client_isn,
                                const SynParams& params, std::uint64_t now_ms) const {
  const std::uint8_t code = code_of(params);
  return hash(from, client_isn, code, now_ms / kPeriodMs) | code;
}

std::optional<VerifiedSyn> SynCookies::verify(const asio::ip::udp::endpoint& from,
                                              std::uint32_t acked, std::uint32_t seq,
                                              std::uint16_t ours, std::uint64_t now_ms) const {
  const std::uint8_t code = static_cast<std::uint8_t>(acked & kCodeMask);
  const std::uint64_t period = now_ms / kPeriodMs;
  // Trying the previous period keeps a number valid for between one and two periods; the second
  // condition stops the subtraction wrapping during period 0.
  for (std::uint64_t back = 0; back <= 1 && back <= period; ++back) {
    const std::uint64_t p = period - back;
    // The client's first data datagram is numbered one past its initial sequence number; a few
    // of them may have been lost before one arrives.
    for (std::uint32_t k = 1; k <= kFirstDatagrams; ++k) {
      // Unsigned wraparound is intended: seq 0 with k = 1 gives 0xFFFFFFFF.
      const std::uint32_t client_isn = seq - k;
      if (hash(from, client_isn, code, p) == (acked & ~kCodeMask))
        return VerifiedSyn{acked, client_isn, params_of(code, ours)};
    }
  }
  return std::nullopt;
}

}  // namespace tessel::multitransport
