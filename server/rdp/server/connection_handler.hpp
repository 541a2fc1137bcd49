// The session engine's per-connection hook interface and the plain types it speaks: the peer's
// socket address, the admission decision, the authentication outcome and the client fingerprint.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.hpp"

namespace tessel {

// An IPv4 or IPv6 address as the socket reported it (an IPv4-mapped IPv6 peer stays IPv6).
struct IpAddress {
  enum class Family : std::uint8_t { V4 = 4, V6 = 6 };

  Family family = Family::V4;
  // Network byte order; an IPv4 address uses the first four bytes, the rest stay zero.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddress ip;
    ip.bytes[0] = a;
    ip.bytes[1] = b;
    ip.bytes[2] = c;
    ip.bytes[3] = d;
    return ip;
  }
  static IpAddress v6(const std::array<std::uint8_t, 16>& b) {
    IpAddress ip;
    ip.family = Family::V6;
    ip.bytes = b;
    return ip;
  }
  // `sa` must point at a whole sockaddr_in or sockaddr_in6 (as getpeername fills it).
  static std::optional<IpAddress> from_sockaddr(const sockaddr* sa) {
    if (sa == nullptr) return std::nullopt;
    IpAddress ip;
    if (sa->sa_family == AF_INET) {
      sockaddr_in in{};
      std::memcpy(&in, sa, sizeof in);
      std::memcpy(ip.bytes.data(), &in.sin_addr, 4);
      return ip;
    }
    if (sa->sa_family == AF_INET6) {
      sockaddr_in6 in6{};
      std::memcpy(&in6, sa, sizeof in6);
      ip.family = Family::V6;
      std::memcpy(ip.bytes.data(), &in6.sin6_addr, 16);
      return ip;
    }
    return std::nullopt;
  }
  // Parses the standard text forms ("192.0.2.7", "2001:db8::1", "::ffff:192.0.2.7").
  static std::optional<IpAddress> parse(std::string_view text) {
    std::string s(text);
    IpAddress ip;
    if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
    ip.family = Family::V6;
    if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
    return std::nullopt;
  }

  bool is_v4() const { return family == Family::V4; }
  // The standard text form: dotted quad, or RFC 5952 for IPv6 (mapped as "::ffff:a.b.c.d").
  std::string to_string() const {
    char buf[INET6_ADDRSTRLEN] = {};
    const char* r = inet_ntop(is_v4() ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
    return r ? std::string(r) : std::string();
  }

  bool operator==(const IpAddress&) const = default;
};

// The peer's socket address: IP address and TCP port.
struct PeerAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  static std::optional<PeerAddress> from_sockaddr(const sockaddr* sa) {
    auto ip = IpAddress::from_sockaddr(sa);
    if (!ip) return std::nullopt;
    std::uint16_t p = 0;
    if (ip->is_v4()) {
      sockaddr_in in{};
      std::memcpy(&in, sa, sizeof in);
      p = in.sin_port;
    } else {
      sockaddr_in6 in6{};
      std::memcpy(&in6, sa, sizeof in6);
      p = in6.sin6_port;
    }
    return PeerAddress{*ip, ntohs(p)};
  }
  // "192.0.2.7:50000" or "[2001:db8::1]:50000".
  std::string to_string() const {
    std::string ip_text = ip.to_string();
    if (ip.is_v4()) return ip_text + ":" + std::to_string(port);
    return "[" + ip_text + "]:" + std::to_string(port);
  }

  bool operator==(const PeerAddress&) const = default;
};

// The answer of on_connect: Refuse makes the engine close the TCP connection without a reply.
enum class ConnectDecision : bool { Refuse = false, Accept = true };

// The engine's report after CredSSP (or after a TLS upgrade that needed none). On failure the
// reason is the error's context phrase in square brackets, a blank and the error kind's text;
// it never holds a user name, password or token.
struct AuthOutcome {
  bool success = false;
  std::optional<std::string> reason;
};

// What the client announced about itself during the connection sequence.
struct ClientFingerprint {
  std::optional<std::string> client_name;
  std::uint32_t rdp_version = 0;
  std::uint32_t client_build = 0;
  // OS major and minor type of the General Capability Set joined by "/"; "unknown" without one.
  std::string platform;
};

// Per-connection hooks of the session engine. The engine holds at most one handler and calls it
// only from its own thread, one call at a time. Every call names the peer of the connection it
// reports on, so reports about a candidate connection are not confused with the live one.
class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;

  // Once per accepted TCP connection (live or candidate), before anything is read from it.
  virtual ConnectDecision on_connect(const PeerAddress& peer) = 0;
  // Once when the live connection's task ends, whatever stage it reached; `duration` is the
  // time since it was accepted, `error` the error it ended with (nullptr when none). Not called
  // for a refused connection nor for a candidate that never became live. True asks the server
  // to stop.
  virtual bool on_disconnect(const PeerAddress& peer, std::chrono::nanoseconds duration,
                             const base::Error* error) = 0;
  // Once per connection (live or candidate) when CredSSP has finished.
  virtual void on_auth(const PeerAddress& peer, const AuthOutcome& outcome) = 0;
  // Once per accepted connection, after the connection sequence has completed.
  virtual void on_fingerprint(const PeerAddress& peer, const ClientFingerprint& fingerprint) = 0;
};

}  // namespace tessel
