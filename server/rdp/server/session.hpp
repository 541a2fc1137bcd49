// The live session of one activation: session start (keyboard layout, fingerprint, input
// backlog, static channels, capability pass, bitmap encoder, auto-reconnect cookie), the client
// loop with its input, display, server-event, wave and tunnel branches, client input and
// I/O-channel PDUs, server-event dispatch and the Soft-Sync gate.
#pragma once

// A standard header first, so Asio sees the library's aligned_alloc the same way in every
// translation unit (its frame allocator otherwise pairs operator new with free).
#include <cstddef>

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/rdp/core/fastpath_input.hpp"
#include "common/rdp/core/share_data.hpp"
#include "common/rdp/drdynvc/pdu.hpp"
#include "common/runtime/mutex.hpp"
#include "server/rdp/acceptor/connection.hpp"
#include "server/rdp/acceptor/transport.hpp"
#include "server/rdp/server/encoder/update_encoder.hpp"
#include "server/rdp/server/server.hpp"

namespace tessel {

struct SessionOutcome {
  enum class Kind : std::uint8_t { Continue, Disconnect, DeactivationReactivation };
  Kind kind = Kind::Disconnect;
  DesktopSize size;  // for DeactivationReactivation

  static SessionOutcome cont() { return {Kind::Continue, {}}; }
  static SessionOutcome disconnect() { return {Kind::Disconnect, {}}; }
  static SessionOutcome reactivate(DesktopSize s) { return {Kind::DeactivationReactivation, s}; }
};
// "Continue", "Disconnect", "DeactivationReactivation { desktop_size: DesktopSize { width: 1,
// height: 2 } }".
std::string session_outcome_debug(const SessionOutcome& o);

// ERRINFO_DISCONNECTED_BY_OTHERCONNECTION.
inline constexpr std::uint32_t kErrInfoDisconnectedByOtherConnection = 0x00000005;

// The connection's one writer: whole buffers, one at a time in the order the branches took
// the lock. A write that has started is finished even when the branch that asked for it is
// cancelled, so the stream never carries half a PDU.
class SharedWriter {
 public:
  explicit SharedWriter(Transport& t) : t_(t) {}
  asio::awaitable<base::Status> write(base::ByteView data);

 private:
  Transport& t_;
  runtime::Mutex mutex_;
};

// What the branches of one client loop share.
struct Session {
  Session(RdpServer& s, Transport& t, std::uint16_t io, std::uint16_t user, PeerAddress p)
      : server(s),
        transport(t),
        writer(t),
        io_channel_id(io),
        user_channel_id(user),
        peer(std::move(p)) {}
  RdpServer& server;
  Transport& transport;
  SharedWriter writer;
  std::uint16_t io_channel_id;
  std::uint16_t user_channel_id;
  PeerAddress peer;
  // Serialises the branches' use of the server object.
  runtime::Mutex server_cell;
  // Held for all fragments of one fast-path update, so two updates never interleave.
  runtime::Mutex update_lock;
  std::optional<UpdateEncoder> encoder;
  // Dynamic-channel messages the event branch sends are cut into these reused PDUs, and framed
  // before anything is awaited.
  rdp::drdynvc::DvcEncoder dvc_encoder;
  // Surface commands announced by the client (refreshes use raw surface bits).
  std::uint32_t surface_flags = 0;
  // How many events of the batch in dispatch have been handled to their end.
  size_t events_done = 0;
};

// Runs one activation of a connection until it ends or must be resized.
asio::awaitable<base::Result<SessionOutcome>> client_accepted(RdpServer& server, Transport& t,
                                                              acceptor::AcceptorResult result,
                                                              PeerAddress peer);

// ---- pieces, also driven directly by the tests --------------------------------------------

// "MajorPlatformType(0x04-UNIX)/MinorPlatformType(0x07-NATIVE_XSERVER)", or "unknown".
std::string platform_text(const std::vector<rdp::core::CapabilitySet>& caps);

// What the capability pass found.
struct CapabilityChoice {
  std::uint32_t surface_flags = 0;
  UpdateEncoderCodecs codecs;
  std::optional<DesktopSize> client_size;                // from a Bitmap set with desktop resize
  std::optional<DesktopSize> confirmed_size;             // the desktop of the client's Bitmap set
  std::optional<std::uint32_t> client_max_request_size;  // the client's Multifragment Update set
  std::uint16_t large_pointer_flags = 0;                 // the client's Large Pointer set
  bool fastpath_output = true;
};
CapabilityChoice capability_pass(const std::vector<rdp::core::CapabilitySet>& caps,
                                 const rdp::core::BitmapCodecsCapability& server_codecs);
// The raw-byte limit of one encoded rectangle: the server's maximum request size, and no update
// larger than the client reassembles (its MaxRequestSize, less the surface command's header).
std::uint32_t rectangle_limit(std::uint32_t server_max, std::optional<std::uint32_t> client_max);

// Input events as input handler calls, in order.
void deliver_fastpath_event(const rdp::core::FastPathInputEvent& ev, RdpServerInputHandler& h);
void deliver_slowpath_event(const rdp::core::InputEvent& ev, RdpServerInputHandler& h);

// One client PDU of the live session (fast-path when the first byte's action bits are 0).
asio::awaitable<base::Result<SessionOutcome>> dispatch_pdu(Session& s, base::ByteView pdu);
asio::awaitable<void> handle_fastpath(Session& s,
                                      const std::vector<rdp::core::FastPathInputEvent>& events);
// true: the client asked to disconnect.
asio::awaitable<base::Result<bool>> handle_x224(Session& s, base::ByteView pdu);
asio::awaitable<base::Result<bool>> handle_io_channel_data(Session& s, base::ByteView data);
// The Soft-Sync gate; true when the data was an Initiate Multitransport Response.
asio::awaitable<base::Result<bool>> maybe_handle_multitransport_response(Session& s,
                                                                         base::ByteView data);

// DYNVC_SOFT_SYNC_REQUEST on "drdynvc" (an empty list: nothing migrated, TCP flushed).
asio::awaitable<base::Status> send_soft_sync_request(Session& s,
                                                     std::vector<std::uint32_t> channels,
                                                     std::uint32_t tunnel_type);

// Clipboard events first, device-redirection last, when graphics data shares the batch.
void order_server_events(std::vector<ServerEvent>& batch);
// Handles the batch in order; `s.events_done` counts the events handled to their end, so a
// loop that is dropped half-way can keep the rest.
asio::awaitable<base::Result<SessionOutcome>> dispatch_server_events(
    Session& s, std::vector<ServerEvent>& batch);

// One display update: a resize deactivates; anything else is encoded and written.
asio::awaitable<base::Result<SessionOutcome>> dispatch_display_update(Session& s,
                                                                      DisplayUpdate update,
                                                                      base::Bytes& fragment_buffer);
// Re-sends the given desktop areas from the encoder's copy of the desktop (raw surface bits).
asio::awaitable<base::Status> refresh_areas(Session& s,
                                            const std::vector<rdp::core::Rectangle16>& areas);

// Static-channel messages for the channel with this joined id, from the user channel.
asio::awaitable<base::Status> send_svc(Session& s, std::uint16_t channel_id,
                                       const std::vector<rdp::SvcMessage>& msgs);

}  // namespace tessel
