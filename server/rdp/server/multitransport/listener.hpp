// The server end of the RDP UDP transport: one UDP socket for every session of the process.
//
// ListenerCore holds all per-client state and does all the work of one event (a datagram, a
// timer tick, a piece of tunnel data from a session) without touching a socket or a clock: it
// returns the datagrams to send. run_recv_loop owns the socket and feeds the core. Per remote
// address it keeps one RDPEUDP state machine (a peer), runs TLS over the reliable flow, parses
// the RDPEMT tunnel PDUs inside and binds a tunnel to the session whose cookie and request id
// the client presents; it hands inbound tunnel data to that session and ships what sessions
// send to the bound peer; it retransmits on a timer, declares wedged tunnels dead (the session
// falls back to TCP, offers pause for a cooldown) and evicts idle peers.
//
// What an unauthenticated sender can make it do is bounded: a datagram from an unknown address
// that is not a SYN gets nothing and creates nothing; a SYN is answered with a SYN+ACK no larger
// than itself (no amplification), and a peer stays unverified, getting nothing but at most a few
// such SYN+ACKs, until its acknowledgement covers the SYN+ACK's (random) initial sequence number;
// a SYN never replaces an established peer; unverified peers are capped per source address and
// in all, expire within seconds and are the first evicted when the table is full; a DTLS
// handshake starts with a cookie exchange; tunnel buffers are capped. Lossy flows carry their tunnel over DTLS 1.2 when a DTLS context is given, and are only
// observed without one.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/security/tls.hpp"
#include "server/rdp/rdpeudp/state.hpp"
#include "server/rdp/server/multitransport/cookies.hpp"
#include "server/rdp/server/multitransport/dtls.hpp"

namespace tessel::multitransport {

using Address = asio::ip::udp::endpoint;

struct ListenerConfig {
  std::uint16_t recv_window = 64;
  std::uint16_t mtu = 1232;
  std::uint32_t server_isn_seed = 0;
  std::uint64_t rto_ms = 300;
  // Limits against floods and misbehaving peers.
  size_t max_peers = 256;
  size_t max_half_open = 32;
  size_t max_half_open_per_address = 4;  // unverified peers of one source address (any port)
  std::uint64_t half_open_timeout_ms = 5000;
  std::uint64_t idle_timeout_ms = 60000;
  size_t max_tunnel_buffer = 256 * 1024;
};

// The listener's knobs, read once at task start.
struct ListenerKnobs {
  bool lossy_delivery = false;       // QUORIX_UDP_LOSSY_DELIVERY
  bool lossy_duplicate = false;      // QUORIX_UDP_LOSSY_AUDIO_DUP
  std::uint64_t dead_ms = 30000;     // QUORIX_UDP_TUNNEL_DEAD_SECS × 1000, below the idle GC
  std::uint64_t cooldown_secs = 600;  // QUORIX_UDP_MT_COOLDOWN_SECS
  static ListenerKnobs from_env();
};

struct Outgoing {
  Address to;
  base::Bytes datagram;
};

using RetransmitCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

class ListenerCore {
 public:
  ListenerCore(ListenerConfig config, ListenerKnobs knobs, std::shared_ptr<const security::TlsServerContext> tls,
               CookieRegistry registry, RetransmitCounter retransmits,
               std::shared_ptr<const DtlsServerContext> dtls = nullptr);
  ~ListenerCore();

  // `now` is milliseconds since the listener started. Datagrams to send are appended to `out`.
  void on_datagram(const Address& from, base::ByteView datagram, std::uint64_t now, std::vector<Outgoing>& out);
  void on_outbound(const TunnelOutbound& msg, std::uint64_t now, std::vector<Outgoing>& out);
  void on_tick(std::uint64_t now, std::vector<Outgoing>& out);

  // The timer period: clamp(rto_ms / 4, 20, 100) ms.
  std::uint64_t tick_period_ms() const;

  // Inspection (tests, logs).
  size_t peer_count() const { return peers_.size(); }
  size_t half_open_count() const;
  size_t binding_count() const { return bindings_.size(); }
  bool has_peer(const Address& a) const { return peers_.count(a) != 0; }
  bool tunnel_bound(const Address& a) const;

 private:
  struct Peer;
  void send_datagrams(const Address& to, std::vector<base::Bytes>& datagrams, size_t syn_limit,
                      std::vector<Outgoing>& out);
  void reliable_path(const Address& a, Peer& p, std::vector<base::Bytes>& delivered, std::uint64_t now,
                     std::vector<Outgoing>& out);
  void flush_tls(const Address& a, Peer& p, std::uint64_t now, std::vector<Outgoing>& out);
  void lossy_path(const Address& a, Peer& p, std::vector<base::Bytes>& delivered, std::uint64_t now,
                  std::vector<Outgoing>& out);
  void send_dtls(const Address& a, Peer& p, std::vector<base::Bytes> records, std::uint64_t now,
                 std::vector<Outgoing>& out);
  std::optional<base::Bytes> handle_emt_tunnel(const Address& a, Peer& p);
  void drop_peer(const Address& a);
  bool make_room_for_half_open(const Address& from);
  void fail_tunnel(const Address& a, Peer& p, std::string_view why);
  void check_dead_tunnels(std::uint64_t now);
  void gc_peers(std::uint64_t now);

  ListenerConfig config_;
  ListenerKnobs knobs_;
  std::shared_ptr<const security::TlsServerContext> tls_;
  std::shared_ptr<const DtlsServerContext> dtls_;
  CookieRegistry registry_;
  RetransmitCounter retransmits_;
  std::map<Address, std::unique_ptr<Peer>> peers_;
  std::map<Cookie, Address> bindings_;
  std::uint32_t peers_created_ = 0;
};

// Binds the UDP socket for the listener.
base::Result<asio::ip::udp::socket> bind_udp(asio::any_io_executor ex, const Address& local);

// Runs until the socket is closed or the coroutine is cancelled: datagrams, timer ticks and
// tunnel data from sessions, each handled to completion before the next.
asio::awaitable<void> run_recv_loop(asio::ip::udp::socket& socket, ListenerCore& core,
                                    runtime::Receiver<TunnelOutbound> tunnel);

}  // namespace tessel::multitransport
