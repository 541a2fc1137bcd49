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
// What an unauthenticated sender can make it do is bounded: it costs no state. A SYN is answered
// statelessly with a SYN+ACK no larger than itself (no amplification) whose initial sequence
// number is a keyed hash of the sender's address and port, its SYN and a coarse time
// (SynCookies); a peer is created only when one of the sender's first data datagrams
// acknowledges that number, proving the sender saw the SYN+ACK at its address. A datagram that
// does not decode, or that proves nothing, creates nothing. Verified peers are bounded per source
// address (an IPv6 /64 counts as one) and in all; at either bound the peer heard from least
// recently that is not carrying a session's tunnel gives way, from the address holding the most
// peers first; a verified peer not bound to a session's tunnel within 10 s expires. A SYN never
// replaces an established peer; a DTLS handshake starts with a cookie exchange; tunnel buffers
// are capped. Lossy flows carry their tunnel over DTLS 1.2 when a DTLS context is given, and are
// only observed without one.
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
#include "server/rdp/server/multitransport/syn_cookie.hpp"

namespace tessel::multitransport {

using Address = asio::ip::udp::endpoint;

struct ListenerConfig {
  std::uint16_t recv_window = 64;
  std::uint16_t mtu = 1232;
  // Start-up's seed; the initial sequence numbers themselves are the SYN cookies, which no seed
  // could make predictable.
  std::uint32_t server_isn_seed = 0;
  std::uint64_t rto_ms = 300;
  // Limits against floods and misbehaving peers.
  size_t max_peers = 256;
  size_t max_peers_per_address = 8;          // verified peers of one source address (any port)
  std::uint64_t unbound_timeout_ms = 10000;  // a verified peer's time to bind a session's tunnel
  std::uint64_t idle_timeout_ms = 60000;
  size_t max_tunnel_buffer = 256 * 1024;
};

// The listener's knobs, read once at task start.
struct ListenerKnobs {
  bool lossy_delivery = false;        // QUORIX_UDP_LOSSY_DELIVERY
  bool lossy_duplicate = false;       // QUORIX_UDP_LOSSY_AUDIO_DUP
  std::uint64_t dead_ms = 30000;      // QUORIX_UDP_TUNNEL_DEAD_SECS × 1000, below the idle GC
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
  ListenerCore(ListenerConfig config, ListenerKnobs knobs,
               std::shared_ptr<const security::TlsServerContext> tls, CookieRegistry registry,
               RetransmitCounter retransmits,
               std::shared_ptr<const DtlsServerContext> dtls = nullptr);
  ~ListenerCore();

  // `now` is milliseconds since the listener started. Datagrams to send are appended to `out`.
  void on_datagram(const Address& from, base::ByteView datagram, std::uint64_t now,
                   std::vector<Outgoing>& out);
  void on_outbound(const TunnelOutbound& msg, std::uint64_t now, std::vector<Outgoing>& out);
  void on_tick(std::uint64_t now, std::vector<Outgoing>& out);

  // The timer period: clamp(rto_ms / 4, 20, 100) ms.
  std::uint64_t tick_period_ms() const;

  // Inspection (tests, logs).
  size_t peer_count() const { return peers_.size(); }
  size_t binding_count() const { return bindings_.size(); }
  bool has_peer(const Address& a) const { return peers_.count(a) != 0; }
  bool tunnel_bound(const Address& a) const;

 private:
  struct Peer;
  void send_datagrams(const Address& to, std::vector<base::Bytes>& datagrams, size_t syn_limit,
                      std::vector<Outgoing>& out);
  void reliable_path(const Address& a, Peer& p, std::vector<base::Bytes>& delivered,
                     std::uint64_t now, std::vector<Outgoing>& out);
  void flush_tls(const Address& a, Peer& p, std::uint64_t now, std::vector<Outgoing>& out);
  void lossy_path(const Address& a, Peer& p, std::vector<base::Bytes>& delivered, std::uint64_t now,
                  std::vector<Outgoing>& out);
  void send_dtls(const Address& a, Peer& p, std::vector<base::Bytes> records, std::uint64_t now,
                 std::vector<Outgoing>& out);
  std::optional<base::Bytes> handle_emt_tunnel(const Address& a, Peer& p);
  void drop_peer(const Address& a);
  void answer_syn(const Address& from, const rdp::rdpeudp::Datagram& syn, size_t syn_len,
                  std::uint64_t now, std::vector<Outgoing>& out);
  bool make_room_for_verified(const Address& from);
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
  std::optional<SynCookies> syn_cookies_;  // none when the random source failed: no SYN is answered
};

// Binds the UDP socket for the listener.
base::Result<asio::ip::udp::socket> bind_udp(asio::any_io_executor ex, const Address& local);

// Runs until the socket is closed or the coroutine is cancelled: datagrams, timer ticks and
// tunnel data from sessions, each handled to completion before the next.
asio::awaitable<void> run_recv_loop(asio::ip::udp::socket& socket, ListenerCore& core,
                                    runtime::Receiver<TunnelOutbound> tunnel);

}  // namespace tessel::multitransport
