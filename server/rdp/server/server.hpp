// RdpServer: the session engine's one object — its options, the plugged features, the
// server-event and wave channels, the per-connection state — and the accept loop's entry
// point `run`. Built with RdpServerBuilder (builder.hpp); lives on the engine thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "common/base/clock.hpp"
#include "common/base/result.hpp"
#include "common/rdp/core/bitmap_codecs.hpp"
#include "common/rdp/core/svc.hpp"
#include "common/runtime/mutex.hpp"
#include "common/runtime/pool.hpp"
#include "common/security/tls.hpp"
#include "server/rdp/acceptor/connection.hpp"
#include "server/rdp/acceptor/transport.hpp"
#include "server/rdp/server/autodetect.hpp"
#include "server/rdp/server/connection_handler.hpp"
#include "server/rdp/server/display.hpp"
#include "server/rdp/server/echo.hpp"
#include "server/rdp/server/plugins.hpp"
#include "server/rdp/server/server_event.hpp"

namespace tessel {

inline constexpr std::uint32_t kDefaultMaxRequestSize = 8'388'608;
inline constexpr std::chrono::seconds kPreAuthBound{10};
// A connection whose first request (the X.224 Connection Request, which a client sends at once)
// has not arrived this long after the accept is closed, so silent connections cannot hold the
// live or candidate slot for the whole set-up bound.
inline constexpr std::chrono::seconds kRequestBound{3};
// After the Connection Confirm the client's whole TLS ClientHello must arrive within this, and
// the handshake must then complete within kTlsHandshakeBound, so a peer that goes quiet after
// its request gives the slot back within seconds too; a real client sends its ClientHello at
// once and finishes the handshake in a few round trips.
inline constexpr std::chrono::seconds kClientHelloBound{3};
inline constexpr std::chrono::seconds kTlsHandshakeBound{3};
inline constexpr std::chrono::milliseconds kWindDown{750};
// How long an evicted session may take to end once its connection has been shut down and the
// session cancelled; past it the accept loop leaves it behind and serves the next one.
inline constexpr std::chrono::milliseconds kShutDownGrace{2000};

// The security mode offered to clients.
struct SecurityNone {};
struct SecurityTls {
  std::shared_ptr<const security::TlsServerContext> tls;
};
struct SecurityHybrid {
  std::shared_ptr<const security::TlsServerContext> tls;
  base::Bytes public_key;  // the certificate's subject public key, which CredSSP binds to
};
using RdpServerSecurity = std::variant<SecurityNone, SecurityTls, SecurityHybrid>;

struct RdpServerOptions {
  asio::ip::tcp::endpoint addr;
  RdpServerSecurity security;
  rdp::core::BitmapCodecsCapability codecs;
  std::uint32_t max_request_size = kDefaultMaxRequestSize;
};

// The codec list the builder starts from.
rdp::core::BitmapCodecsCapability default_server_codecs();

// An MS-RDPEA AUDIO_FORMAT offered on the UDP audio channels.
struct AudioFormat {
  std::uint16_t format_tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t samples_per_sec = 0;
  std::uint32_t avg_bytes_per_sec = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits_per_sample = 0;
  base::Bytes extra;
};

// One encoded DRDYNVC PDU for the UDP listener task, named by the session's tunnel cookie.
struct TunnelOutbound {
  std::array<std::uint8_t, 16> cookie{};
  base::Bytes pdu;
};

// The registry of multitransport cookies that the UDP listener consults.
class CookieRegistry {
 public:
  virtual ~CookieRegistry() = default;
  virtual bool multitransport_suppressed() = 0;
  // Returns the flag the listener raises when a tunnel presents the cookie together with the
  // offer's request id.
  virtual std::shared_ptr<std::atomic<bool>> register_cookie(const std::array<std::uint8_t, 16>& cookie,
                                                             std::uint32_t request_id,
                                                             runtime::Sender<base::Bytes> inbound) = 0;
  virtual void remove(const std::array<std::uint8_t, 16>& cookie) = 0;
};

struct AutoReconnectCookie {
  std::uint32_t logon_id = 0;
  std::array<std::uint8_t, 16> random{};
};

// The record of the last eviction, so the evicted client cannot bounce straight back.
struct EvictedPeer {
  base::MonoTime evicted_at;
  IpAddress ip;
  base::MonoTime last_bounce_at;
};

// What a connection needs from the server object, taken when a session starts, so a candidate
// can be prepared while the live session holds the server.
struct NegotiationContext {
  RdpServerOptions opts;
  std::optional<Credentials> creds;
  // The server's credentials at the moment of the call (a candidate authenticates against them).
  std::function<std::optional<Credentials>()> current_credentials;
  std::optional<DesktopSize> max_client_size;
  SharedDisplay display;
  SharedInputHandler handler;
  ServerEventSender ev_sender;
  EchoServerHandle echo_handle;
  std::shared_ptr<CliprdrServerFactory> cliprdr_factory;
  std::shared_ptr<SoundServerFactory> sound_factory;
  std::shared_ptr<RdpdrServerFactory> rdpdr_factory;
  std::shared_ptr<UrbdrcServerFactory> usb_factory;
  std::shared_ptr<RdCameraServerFactory> camera_factory;
  std::shared_ptr<AudinServerFactory> audin_factory;
  std::shared_ptr<GfxServerFactory> gfx_factory;
  std::shared_ptr<ConnectionHandler> connection_handler;
  std::shared_ptr<runtime::BlockingPool> pool;
  // The bounds on the candidate's TLS handshake.
  TlsHandshakeBounds tls_bounds{kClientHelloBound, kTlsHandshakeBound};
};

// A candidate that passed TLS and CredSSP while another session was live.
struct NegotiatedCandidate {
  std::unique_ptr<Transport> transport;
  std::unique_ptr<acceptor::Acceptor> acceptor;  // positioned right after CredSSP
  GfxServerHandle gfx_handle;
  // Attaches the connection's channels to the acceptor and returns the graphics handle. Run only
  // once the candidate has won: until then it holds no channel state that could reach the live
  // session's (pasteboard, paste folders, drives).
  std::function<GfxServerHandle(acceptor::Acceptor&)> attach_channels;
};

class RdpServer;

// The connection bodies the accept loop drives. The server uses its own; tests put doubles in.
class ConnectionBodies {
 public:
  virtual ~ConnectionBodies() = default;
  virtual asio::awaitable<base::Status> run_connection(RdpServer& server, asio::ip::tcp::socket socket,
                                                       PeerAddress peer) = 0;
  virtual asio::awaitable<base::Status> serve_negotiated(RdpServer& server, NegotiatedCandidate candidate,
                                                         PeerAddress peer) = 0;
  virtual asio::awaitable<std::optional<NegotiatedCandidate>> negotiate_candidate(
      asio::ip::tcp::socket socket, PeerAddress peer, std::shared_ptr<const NegotiationContext> ctx) = 0;
};

struct MultitransportRecord {
  std::uint32_t request_id = 0;
  std::array<std::uint8_t, 16> cookie{};
  std::uint16_t protocol = 0;  // 0: no request in flight
  bool soft_sync_sent = false;
  // The client answered this request with S_OK: Soft-Sync may follow, never before.
  bool client_ok = false;
  // The client announced SOFTSYNC_TCP_TO_UDP (0x200) in its multitransport channel data; a
  // client that did not is never sent a Soft-Sync request. Set from the client's flags when
  // the acceptor's request is recorded.
  bool client_soft_sync = true;
};

class RdpServer {
 public:
  // Use RdpServerBuilder.
  RdpServer(RdpServerOptions opts, std::unique_ptr<RdpServerInputHandler> handler,
            std::unique_ptr<RdpServerDisplay> display, std::unique_ptr<CliprdrServerFactory> cliprdr,
            std::unique_ptr<SoundServerFactory> sound, std::unique_ptr<RdpdrServerFactory> rdpdr,
            std::unique_ptr<UrbdrcServerFactory> usb, std::unique_ptr<RdCameraServerFactory> camera,
            std::unique_ptr<AudinServerFactory> audin, std::unique_ptr<GfxServerFactory> gfx,
            std::unique_ptr<ConnectionHandler> connection_handler);
  ~RdpServer();
  RdpServer(const RdpServer&) = delete;
  RdpServer& operator=(const RdpServer&) = delete;

  // The accept loop: binds the listener and serves one live session at a time until a Quit
  // event arrives while idle or the connection handler asks to stop. Fails only when the
  // listener cannot be set up. Runs on the engine's executor.
  asio::awaitable<base::Status> run();

  void set_credentials(std::optional<Credentials> creds);
  void set_input_reset_handle(std::shared_ptr<std::atomic<bool>> flag);
  void set_multitransport_tunnel_sender(runtime::Sender<TunnelOutbound> sender);
  // The client's Suppress Output state, shared with whoever else reads it (the display source,
  // the sound side); the session writes it. Null keeps the server's own cell.
  void set_output_suppressed(std::shared_ptr<std::atomic<bool>> flag) {
    if (flag) output_suppressed_ = std::move(flag);
  }
  // A new sender of the server-event channel (for tests and tools).
  ServerEventSender event_sender() const { return ev_sender_; }
  // The plugged USB factory, or null.
  std::shared_ptr<UrbdrcServerFactory> usb_factory() const { return usb_factory_; }

  // Builds the connection's channels and attaches them to its acceptor; keeps the graphics
  // handle of this connection.
  void attach_channels(acceptor::Acceptor& acceptor);
  std::shared_ptr<const NegotiationContext> negotiation_context() const;
  // Whether this connection gets a UDP transport offer; gives the acceptor the offer and
  // keeps the server's multitransport records in step.
  void decide_multitransport_offer(acceptor::Acceptor& acceptor);
  // Drops queued eviction events meant for a replaced session; re-queues the others in order.
  asio::awaitable<void> discard_stale_eviction_events();

  // The bodies of a connection (connection.cpp).
  asio::awaitable<base::Status> run_connection(asio::ip::tcp::socket socket, PeerAddress peer);
  asio::awaitable<base::Status> serve_negotiated(NegotiatedCandidate candidate, PeerAddress peer);

  const RdpServerOptions& options() const { return opts_; }
  std::optional<asio::ip::tcp::endpoint> local_addr() const { return local_addr_; }
  const std::optional<Credentials>& credentials() const { return creds_; }

  // ---- set by the start-up body before run -------------------------------------------------
  std::function<std::uint16_t()> udp_offer;
  std::shared_ptr<CookieRegistry> cookie_registry;
  std::optional<std::vector<AudioFormat>> udp_audio_formats;
  std::shared_ptr<std::atomic<std::uint32_t>> keyboard_layout;
  std::shared_ptr<std::atomic<std::uint32_t>> link_rtt;
  std::optional<AutoReconnectCookie> auto_reconnect_cookie;
  bool udp_migrate_egfx = false;
  std::shared_ptr<std::atomic<bool>> egfx_over_udp;
  std::shared_ptr<std::atomic<bool>> egfx_over_lossy;
  std::shared_ptr<std::atomic<bool>> egfx_tunnel_wedged;
  bool limit_client_size = false;
  std::optional<DesktopSize> max_client_size;
  std::optional<AutoDetectManager> autodetect;

  // ---- engine knobs, changed only by tests -------------------------------------------------
  // The bound on a connection's set-up through CredSSP, live slot and candidate alike.
  std::chrono::milliseconds preauth_timeout{kPreAuthBound};
  // The bound on the first request's arrival, within preauth_timeout.
  std::chrono::milliseconds request_timeout{kRequestBound};
  // The bounds on the TLS handshake that follows the Connection Confirm.
  std::chrono::milliseconds client_hello_timeout{kClientHelloBound};
  std::chrono::milliseconds tls_handshake_timeout{kTlsHandshakeBound};
  TlsHandshakeBounds tls_bounds() const { return {client_hello_timeout, tls_handshake_timeout}; }
  std::chrono::milliseconds wind_down{kWindDown};
  std::chrono::milliseconds shut_down_grace{kShutDownGrace};
  // The no-progress bound on the writes of a served connection.
  std::chrono::milliseconds write_stall_timeout{kWriteStallBound};
  void set_clock(const base::Clock& clock) { clock_ = &clock; }
  void set_bodies(std::unique_ptr<ConnectionBodies> bodies) { bodies_ = std::move(bodies); }

  // ---- shared state (read by the session and the features) ---------------------------------
  SharedInputHandler input_handler() const { return handler_; }
  SharedDisplay display() const { return display_; }
  EchoServerHandle echo_handle() const { return echo_handle_; }
  std::shared_ptr<runtime::Guarded<ServerEventReceiver>> event_receiver() const { return ev_receiver_; }
  std::shared_ptr<runtime::Guarded<WaveReceiver>> wave_receiver() const { return wave_receiver_; }
  bool has_wave_sender() const { return has_wave_sender_; }
  std::shared_ptr<std::atomic<bool>> output_suppressed() const { return output_suppressed_; }
  std::shared_ptr<std::atomic<std::uint32_t>> udp_audio_format() const { return udp_audio_format_; }
  std::shared_ptr<std::atomic<bool>> input_reset() const { return input_reset_; }
  const std::optional<runtime::Sender<TunnelOutbound>>& tunnel_sender() const { return tunnel_sender_; }
  std::shared_ptr<ConnectionHandler> connection_handler() const { return connection_handler_; }
  std::shared_ptr<RdCameraServerFactory> camera_factory() const { return camera_factory_; }
  std::shared_ptr<runtime::BlockingPool> blocking_pool() const { return pool_; }
  const base::Clock& clock() const { return *clock_; }
  bool has_factories() const;

  // ---- per-connection state ----------------------------------------------------------------
  // The transport of the connection a body serves, while it serves it (LiveTransportSlot), so
  // the accept loop can shut it down on eviction and at its end.
  void set_live_transport(Transport* t) { live_transport_ = t; }
  Transport* live_transport() const { return live_transport_; }
  GfxServerHandle gfx_handle;
  rdp::core::StaticChannelSet static_channels;
  std::optional<EvictedPeer> evicted_peer;
  bool auto_reconnect_cookie_sent = false;
  MultitransportRecord multitransport;
  std::optional<std::array<std::uint8_t, 16>> offered_cookie;
  std::shared_ptr<std::atomic<bool>> tunnel_bound;
  std::optional<runtime::Receiver<base::Bytes>> tunnel_inbound;
  bool egfx_migrated = false;
  bool lossy_streaming_announced = false;
  std::uint8_t lossy_block = 0;
  // A Soft-Sync request listed "AUDIO_PLAYBACK_LOSSY_DVC": waves may take the lossy tunnel.
  bool lossy_audio_migrated = false;
  // Raised once the UDP tunnel of this connection was lost (the listener gave it up or declared
  // it dead): every channel is back on TCP for the rest of the connection.
  bool udp_tunnel_lost = false;
  bool lossy_format_mismatch_logged = false;
  // Server events a client loop had taken but not handled when it ended for a resize; the next
  // loop handles them first.
  std::vector<ServerEvent> carried_events;

 private:
  friend class AcceptLoop;
  std::optional<DesktopSize> acceptor_max_client_size() const;
  asio::awaitable<base::Status> finalize_and_serve(Transport& transport, acceptor::Acceptor acceptor,
                                                   PeerAddress peer);
  // The activations of one connection: the first and every deactivation–reactivation.
  asio::awaitable<base::Status> serve_activations(Transport& transport, acceptor::Acceptor acceptor, PeerAddress peer);
  void reset_per_connection_state();

  RdpServerOptions opts_;
  SharedInputHandler handler_;
  SharedDisplay display_;
  std::shared_ptr<CliprdrServerFactory> cliprdr_factory_;
  std::shared_ptr<SoundServerFactory> sound_factory_;
  std::shared_ptr<RdpdrServerFactory> rdpdr_factory_;
  std::shared_ptr<UrbdrcServerFactory> usb_factory_;
  std::shared_ptr<RdCameraServerFactory> camera_factory_;
  std::shared_ptr<AudinServerFactory> audin_factory_;
  std::shared_ptr<GfxServerFactory> gfx_factory_;
  std::shared_ptr<ConnectionHandler> connection_handler_;
  ServerEventSender ev_sender_;
  std::shared_ptr<runtime::Guarded<ServerEventReceiver>> ev_receiver_;
  EchoServerHandle echo_handle_;
  std::shared_ptr<runtime::Guarded<WaveReceiver>> wave_receiver_;
  bool has_wave_sender_ = false;
  std::shared_ptr<std::atomic<bool>> output_suppressed_;
  std::shared_ptr<std::atomic<std::uint32_t>> udp_audio_format_;
  std::optional<Credentials> creds_;
  std::shared_ptr<std::atomic<bool>> input_reset_;
  std::optional<runtime::Sender<TunnelOutbound>> tunnel_sender_;
  std::optional<asio::ip::tcp::endpoint> local_addr_;
  std::shared_ptr<runtime::BlockingPool> pool_;
  const base::Clock* clock_;
  std::unique_ptr<ConnectionBodies> bodies_;
  Transport* live_transport_ = nullptr;
};

// Registers a transport as the live one for its scope; declared after the transport.
class LiveTransportSlot {
 public:
  LiveTransportSlot(RdpServer& s, Transport& t) : s_(s), t_(&t) { s_.set_live_transport(t_); }
  ~LiveTransportSlot() {
    if (s_.live_transport() == t_) s_.set_live_transport(nullptr);
  }
  LiveTransportSlot(const LiveTransportSlot&) = delete;
  LiveTransportSlot& operator=(const LiveTransportSlot&) = delete;

 private:
  RdpServer& s_;
  Transport* t_;
};

}  // namespace tessel
