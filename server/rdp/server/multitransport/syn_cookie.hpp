// Stateless answers to RDPEUDP SYNs: the SYN+ACK's initial sequence number is a keyed hash of the
// client's address and port, its own initial sequence number, the flow's parameters and a coarse
// time, so the listener keeps nothing for a sender until a datagram acknowledging that number
// proves the sender saw the SYN+ACK at its address.
//
// The low bits of the number carry the flow's parameters (the answered MTU, version and delivery
// mode), which a later datagram cannot repeat; the high bits are the hash over them. The client's
// own initial sequence number is not carried: the proving datagram must be one of its first data
// datagrams, whose sequence number names it within a few.
#pragma once

#include <array>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <optional>

#include "common/rdp/rdpeudp/rdpeudp.hpp"

namespace tessel::multitransport {

// What the SYN+ACK promised, restored from the number the client acknowledges.
struct SynParams {
  std::uint16_t mtu = 1232;
  rdp::rdpeudp::UdpVersion version = rdp::rdpeudp::UdpVersion::V2;
  bool lossy = false;
  bool operator==(const SynParams&) const = default;
};

struct VerifiedSyn {
  std::uint32_t local_isn = 0;   // the number this side answered with
  std::uint32_t client_isn = 0;  // the client's own initial sequence number
  SynParams params;
};

class SynCookies {
 public:
  // A cookie stays valid for the rest of its period and all of the next one.
  static constexpr std::uint64_t kPeriodMs = 8000;
  // The proving datagram is one of the client's first this many data datagrams.
  static constexpr std::uint32_t kFirstDatagrams = 8;

  // A fresh key from the system's random source; none when the source fails (no SYN is then
  // answered: a predictable number would let a blind sender complete the handshake).
  static std::optional<SynCookies> create();
  explicit SynCookies(const std::array<std::uint64_t, 2>& key) : key_(key) {}

  // The MTU a SYN+ACK answers with: the client's and ours, rounded down to a value the number
  // can carry (never below 1132, the protocol's least, unless ours is).
  static std::uint16_t answer_mtu(std::uint16_t ours, std::uint16_t client_up,
                                  std::uint16_t client_down);

  // The SYN+ACK's number for a SYN from `from` at `now_ms` (milliseconds on the listener's clock).
  std::uint32_t issue(const asio::ip::udp::endpoint& from, std::uint32_t client_isn,
                      const SynParams& params, std::uint64_t now_ms) const;

  // A data datagram from `from` that acknowledges `acked` and carries sequence number `seq`:
  // the handshake it proves, if any. `ours` is the listener's own MTU.
  std::optional<VerifiedSyn> verify(const asio::ip::udp::endpoint& from, std::uint32_t acked,
                                    std::uint32_t seq, std::uint16_t ours,
                                    std::uint64_t now_ms) const;

 private:
  std::uint32_t hash(const asio::ip::udp::endpoint& from, std::uint32_t client_isn,
                     std::uint8_t code, std::uint64_t period) const;

  std::array<std::uint64_t, 2> key_;
};

}  // namespace tessel::multitransport
