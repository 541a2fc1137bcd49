// Server-event dispatch: what the live session does with each event plugged features, probes
// and the accept loop send it, and where graphics data travels.
// g++ 12 reports a false mismatched new/delete inside the coroutine frames of asio awaitables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <algorithm>

#include "common/base/env.hpp"
#include "common/base/log.hpp"
#include "common/rdp/core/autodetect.hpp"
#include "common/rdp/core/mcs.hpp"
#include "common/rdp/drdynvc/pdu.hpp"
#include "server/rdp/server/channels.hpp"
#include "server/rdp/server/multitransport/cookies.hpp"
#include "server/rdp/server/rdcamera.hpp"
#include "server/rdp/server/session.hpp"
#include "server/rdp/server/session_udp.hpp"

namespace tessel {
namespace {

// Carries out the queued server events of a live session and decides which transport graphics data
// takes. A batch is first reordered, then handled one event at a time: each event is dropped with
// a warning, handled locally, or turned into frames that leave through the session's single
// writer. Errors in optional features are mostly logged and skipped, while a failed graphics,
// device-redirection, echo or round-trip write ends the dispatch with that error. Graphics start
// over TCP, and each successful TCP graphics send tries the Soft-Sync gate, whose flags on the
// server object send later graphics events to the UDP tunnel until the tunnel is reported wedged.
constexpr std::string_view kTarget = "tessel_server::server";
namespace core = rdp::core;
// The offer's requested protocol for the lossy flow (1 is the reliable one).
constexpr std::uint16_t kOfferLossy = 2;

// Both clipboard kinds count as one class, so sorting a batch never swaps a file copy with an
// ordinary clipboard message.
bool is_clipboard(const ServerEvent& e) {
  return std::holds_alternative<event::Clipboard>(e) ||
         std::holds_alternative<event::ClipboardFileCopy>(e);
}

// Static-channel messages on the channel of processor type T; a missing channel id fails.
template <class T>
asio::awaitable<base::Status> send_on(Session& s, const std::vector<rdp::SvcMessage>& msgs) {
  auto id = s.server.static_channels.channel_id_of<T>();
  if (!id) co_return base::Error("SVC channel not found");
  co_return co_await send_svc(s, *id, msgs);
}

// Does the same as send_on for DrdynvcChannel, but its error text names the channel.
asio::awaitable<base::Status> send_drdynvc(Session& s, const std::vector<rdp::SvcMessage>& msgs) {
  auto id = s.server.static_channels.channel_id_of<DrdynvcChannel>();
  if (!id) co_return base::Error("DRDYNVC channel not found");
  co_return co_await send_svc(s, *id, msgs);
}

// A missing drdynvc channel, a missing echo channel or one not yet opened drops the request and
// returns success, so an early probe does not end the session. Encoding and write failures are
// returned, and the dispatch loop passes them on as its own error.
asio::awaitable<base::Status> send_echo(Session& s, const base::Bytes& payload) {
  auto* drdynvc = s.server.static_channels.get<DrdynvcChannel>();
  if (!drdynvc) {
    KX_WARN(kTarget, "No drdynvc channel, dropping ECHO request");
    co_return base::Status{};
  }
  auto echo_id = drdynvc->server().channel_id_of_type<EchoDvcBridge>();
  if (!echo_id) {
    KX_WARN(kTarget, "No ECHO dynamic channel, dropping ECHO request");
    co_return base::Status{};
  }
  // An id alone is not enough: a dynamic channel has one from its creation, but data may follow
  // only once the client has accepted it.
  const auto* entry = drdynvc->server().entry(*echo_id);
  if (!entry || entry->state.kind != dvc::DynamicChannelState::Opened) {
    KX_WARN(kTarget, "ECHO dynamic channel not yet opened, dropping ECHO request");
    co_return base::Status{};
  }
  // Runs before the write, so the handle hears of this payload before any reply to it can arrive.
  s.server.echo_handle().on_request_sent(payload);
  auto msg = build_echo_request(payload);
  if (!msg) co_return std::move(msg).take_error();
  std::vector<std::unique_ptr<rdp::Encodable>> msgs;
  msgs.push_back(std::move(*msg));
  auto svc = s.dvc_encoder.encode(*echo_id, msgs, core::kChannelFlagShowProtocol);
  if (!svc) co_return std::move(svc).take_error();
  auto id = s.server.static_channels.channel_id_of<DrdynvcChannel>();
  if (!id) co_return base::Error("DRDYNVC channel not found");
  // Framed here, so the encoder's PDUs are not needed once the write is awaited.
  auto frames = core::encode_svc_messages(*svc, s.user_channel_id, *id, true);
  if (!frames) co_return std::move(frames).take_error();
  co_return co_await s.writer.write(*frames);
}

// Sends one round-trip probe on the I/O channel rather than on a static or dynamic virtual
// channel. Without auto-detection it does nothing and reports success.
asio::awaitable<base::Status> send_rtt_request(Session& s) {
  if (!s.server.autodetect) co_return base::Status{};
  // Probes older than 30 seconds are expired before the new one is added, so unanswered probes do
  // not pile up while requests keep coming.
  s.server.autodetect->expire_stale_probes(std::chrono::seconds(30));
  auto req = s.server.autodetect->send_rtt_request();
  core::RttMeasureRequest wire{req.sequence_number, req.request_type};
  base::ByteWriter body;
  auto st = wire.encode(body);
  if (!st) co_return st;
  core::SendDataIndication ind;
  ind.initiator = s.user_channel_id;
  ind.channel_id = s.io_channel_id;
  ind.user_data = body.buffer();
  base::ByteWriter frame;
  auto enc = core::encode_mcs_frame(frame, core::McsDomainPdu{ind});
  if (!enc) co_return enc;
  co_return co_await s.writer.write(frame.buffer());
}

// The one-shot trigger that asks the client to move a channel onto the UDP tunnel once the
// tunnel is bound, the client has answered the request with S_OK and graphics data has gone out
// over TCP.
asio::awaitable<base::Status> maybe_soft_sync_on_egfx(Session& s) {
  auto& srv = s.server;
  // A null tunnel_bound pointer counts as a tunnel that is not bound.
  if (!srv.tunnel_bound || !srv.tunnel_bound->load()) co_return base::Status{};
  if (!srv.multitransport.client_ok) co_return base::Status{};
  // Only a client that announced SOFTSYNC_TCP_TO_UDP takes part in Soft-Sync.
  if (!srv.multitransport.client_soft_sync) co_return base::Status{};
  auto* drdynvc = srv.static_channels.get<DrdynvcChannel>();
  // Lossy audio needs the lossy flow: on a reliable tunnel the graphics rule below applies.
  const bool lossy_tunnel = srv.multitransport.protocol == kOfferLossy;
  // Every path in this block returns, so a session with lossy audio never reaches the graphics
  // rule below. If the audio channel is missing or unopened, no request goes out yet, not even an
  // empty one.
  if (srv.udp_audio_formats && lossy_tunnel) {
    if (!drdynvc) co_return base::Status{};
    auto id = drdynvc->server().get_channel_id_by_name("AUDIO_PLAYBACK_LOSSY_DVC");
    if (!id) co_return base::Status{};
    // The client must have opened the channel before it can move.
    const auto* entry = drdynvc->server().entry(*id);
    if (!entry || entry->state.kind != dvc::DynamicChannelState::Opened) co_return base::Status{};
    if (srv.multitransport.protocol == 0 || srv.multitransport.soft_sync_sent)
      co_return base::Status{};
    // Set before the awaited send, so the one-shot holds from the moment the request is decided. A
    // failed send does not clear it, but its error ends the dispatch.
    srv.multitransport.soft_sync_sent = true;
    srv.lossy_audio_migrated = true;
    KX_DEBUG(kTarget,
             "UDP lossy tunnel bound — Soft-Sync migrating AUDIO_PLAYBACK_LOSSY_DVC onto the LOSSY "
             "(UdpFecL) tunnel "
             "(waves only; the format handshake runs on the reliable AUDIO_PLAYBACK_DVC over TCP)",
             kv("audio_channel_id", *id));
    std::vector<std::uint32_t> ids;
    ids.push_back(*id);
    // The offer and the Soft-Sync request number the flows differently: the lossy flow is 2 in the
    // offer (kOfferLossy) and 3 as a tunnel type here.
    co_return co_await send_soft_sync_request(s, std::move(ids), 3);
  }
  if (srv.multitransport.protocol == 0 || srv.multitransport.soft_sync_sent)
    co_return base::Status{};
  srv.multitransport.soft_sync_sent = true;
  // May stay empty: when graphics are not to move, or their channel is not found, the request is
  // still sent with no channels in it.
  std::vector<std::uint32_t> list;
  // Graphics never take the lossy flow: a lost datagram would corrupt the picture until the
  // next key frame. On a lossy tunnel they stay on TCP.
  if (lossy_tunnel && (srv.udp_migrate_egfx || multitransport::migrate_egfx_enabled()))
    KX_WARN(kTarget,
            "the UDP tunnel is lossy; graphics stay on TCP (they never move onto the lossy flow)");
  if (multitransport::migrate_egfx_lossy_enabled())
    KX_WARN(kTarget,
            "QUORIX_UDP_MIGRATE_EGFX_LOSSY ignored: graphics move only onto the reliable tunnel");
  if (!lossy_tunnel && (srv.udp_migrate_egfx || multitransport::migrate_egfx_enabled())) {
    auto id = drdynvc
                  ? drdynvc->server().get_channel_id_by_name("Microsoft::Windows::RDS::Graphics")
                  : std::nullopt;
    if (id) {
      list.push_back(*id);
      // From the next graphics event on, dispatch_server_events routes over UDP instead of TCP.
      // Events are handled one after another, so the request below has been written before that
      // happens; if its write fails, the dispatch ends.
      srv.egfx_migrated = true;
      // Mirrors egfx_migrated in a shared atomic; the two must change together, as they do again
      // when a wedged tunnel moves graphics back to TCP.
      if (srv.egfx_over_udp) srv.egfx_over_udp->store(true);
      KX_DEBUG(kTarget,
               "--udp-migrate-egfx: Soft-Sync will migrate the EGFX DVC onto the UDP tunnel",
               kv("gfx_channel_id", *id));
    } else {
      KX_WARN(kTarget,
              "--udp-migrate-egfx set but EGFX DVC channel not found; sending empty Soft-Sync");
    }
  }
  KX_DEBUG(kTarget, "UDP tunnel bound + EGFX active — Soft-Sync gate open");
  // Worked through: protocol 2 gives tunnel type 3, always with an empty list here; protocol 1
  // gives type 1, with the graphics channel listed if migration is enabled and the channel exists.
  co_return co_await send_soft_sync_request(s, std::move(list), lossy_tunnel ? 3 : 1);
}

}  // namespace

// Leaves arrival order alone unless graphics share the batch with clipboard or device-redirection
// events. The sort is stable, so events of equal rank keep their order: [Rdpdr, Egfx 1, Clipboard,
// Egfx 2] becomes [Clipboard, Egfx 1, Egfx 2, Rdpdr].
void order_server_events(std::vector<ServerEvent>& batch) {
  bool egfx = std::any_of(batch.begin(), batch.end(), [](const ServerEvent& e) {
    return std::holds_alternative<event::Egfx>(e);
  });
  bool other = std::any_of(batch.begin(), batch.end(), [](const ServerEvent& e) {
    return is_clipboard(e) || std::holds_alternative<event::Rdpdr>(e);
  });
  if (!egfx || !other) return;
  auto rank = [](const ServerEvent& e) {
    return is_clipboard(e) ? 0 : std::holds_alternative<event::Rdpdr>(e) ? 2 : 1;
  };
  std::stable_sort(batch.begin(), batch.end(),
                   [&](const ServerEvent& a, const ServerEvent& b) { return rank(a) < rank(b); });
}

asio::awaitable<base::Result<SessionOutcome>> dispatch_server_events(
    Session& s, std::vector<ServerEvent>& batch) {
  // Sorts the caller's own vector, so events_done counts from the front of the reordered batch,
  // not of the order in which the events arrived.
  order_server_events(batch);
  s.events_done = 0;
  for (auto& ev : batch) {
    // Counted at the start of the next turn: the previous event was handled to its end.
    if (&ev != batch.data()) ++s.events_done;
    KX_TRACE(kTarget, "Dispatching", kv("event", server_event_debug(ev)));
    if (auto* q = std::get_if<event::Quit>(&ev)) {
      KX_DEBUG(kTarget, fmt::format("Got quit event: {}", q->reason));
      // Events behind this one stay unhandled, and neither they nor the quit event itself are
      // included in events_done.
      co_return SessionOutcome::disconnect();
    }
    if (std::holds_alternative<event::EvictedByOtherConnection>(ev)) {
      KX_DEBUG(kTarget, "evicting this connection — another client took the session over");
      // Telling the client why it is being dropped is best effort: whether encoding or writing
      // fails or not, the result is a disconnect.
      auto frame =
          encode_share_data_pdu(core::SetErrorInfoPdu{kErrInfoDisconnectedByOtherConnection},
                                s.io_channel_id, s.user_channel_id);
      if (!frame) {
        KX_WARN(kTarget, "could not encode the eviction reason; disconnecting anyway",
                kv("error", frame.error().to_string()));
      } else {
        auto st = co_await s.writer.write(*frame);
        if (!st)
          KX_DEBUG(kTarget, "could not send the eviction reason; disconnecting anyway",
                   kv("error", st.error().to_string()));
      }
      co_return SessionOutcome::disconnect();
    }
    if (auto* c = std::get_if<event::Clipboard>(&ev)) {
      if (!s.server.static_channels.get<CliprdrServer>()) {
        KX_WARN(kTarget, "No clipboard channel, dropping event");
        continue;
      }
      // A clipboard message that cannot be sent is lost on its own; the session goes on.
      auto st = co_await send_on<CliprdrServer>(s, c->messages);
      if (!st)
        KX_ERROR(kTarget, "failed to send clipboard event", kv("error", st.error().to_string()));
      continue;
    }
    if (auto* c = std::get_if<event::ClipboardFileCopy>(&ev)) {
      if (!s.server.static_channels.get<CliprdrServer>()) {
        KX_WARN(kTarget, "No clipboard channel, dropping file-copy event");
        continue;
      }
      KX_DEBUG(kTarget, "ClipboardFileCopy: calling initiate_file_copy",
               kv("file_count", c->messages.size()));
      auto st = co_await send_on<CliprdrServer>(s, c->messages);
      if (!st)
        KX_WARN(kTarget, "initiate_file_copy failed; file paste will fail until the next copy",
                kv("e", st.error().to_string()));
      continue;
    }
    if (auto* r = std::get_if<event::Rdpsnd>(&ev)) {
      if (!s.server.static_channels.get<RdpsndServer>()) {
        KX_WARN(kTarget, "No rdpsnd channel, dropping event");
        continue;
      }
      // No kind sends anything to the client from here; each is only logged and the loop moves on.
      switch (r->kind) {
        case event::Rdpsnd::Kind::Wave:
          KX_WARN(kTarget,
                  "Wave event on unified ServerEvent channel; backend should override "
                  "set_audio_sender");
          break;
        case event::Rdpsnd::Kind::Error:
          KX_ERROR(kTarget, "Handling rdpsnd event", kv("error", r->error));
          break;
        default:
          // Volume and close messages come from the sound channel server, which the sound
          // feature plugs in with its backend.
          KX_DEBUG(kTarget, "rdpsnd event left to the sound backend",
                   kv("event", server_event_debug(ev)));
          break;
      }
      continue;
    }
    if (auto* r = std::get_if<event::Rdpdr>(&ev)) {
      // Checked first because an error from send_on ends the session here, unlike for clipboard
      // events; a client without the channel merely loses the request.
      if (!s.server.static_channels.get<RdpdrServer>()) {
        KX_WARN(kTarget, "No RDPDR channel, dropping device-I/O request");
        continue;
      }
      auto st = co_await send_on<RdpdrServer>(s, r->messages);
      if (!st) co_return std::move(st).take_error();
      continue;
    }
    if (auto* u = std::get_if<event::Urbdrc>(&ev)) {
      // The event has two forms: a request to open a new device channel, or messages for the
      // existing channel named by channel_id. Failing to open is only logged. For messages, an
      // encoding failure drops that transfer, but a failed write ends the dispatch, since the
      // connection itself is then in doubt.
      if (u->open_device) {
        auto* drdynvc = s.server.static_channels.get<DrdynvcChannel>();
        if (!drdynvc) {
          KX_WARN(kTarget, "No DRDYNVC channel, cannot open URBDRC device channel");
          continue;
        }
        // Stays empty when no USB factory is plugged in; the channel is created all the same.
        UsbDeviceCallback callback;
        if (auto f = s.server.usb_factory()) callback = f->build_backend();
        // Adds the processor to the channel server and yields the create request, which still has
        // to be sent to the client.
        auto create = drdynvc->server().add_dynamic_channel(
            std::make_unique<UrbdrcDeviceProcessor>(s.server.event_sender(), std::move(callback)));
        std::vector<rdp::SvcMessage> create_msgs;
        create_msgs.push_back(std::move(create));
        auto st = co_await send_drdynvc(s, create_msgs);
        if (!st)
          KX_WARN(kTarget, "failed to create URBDRC device channel", kv("error", st.error().to_string()));
        continue;
      }
      // The encoder's PDUs are framed below, before the write is awaited.
      auto msgs = s.dvc_encoder.encode(u->channel_id, u->messages, 0);
      if (!msgs) {
        KX_WARN(kTarget,
                "URBDRC: failed to encode a transfer request — dropping it (session kept alive)",
                kv("error", msgs.error().to_string()));
        continue;
      }
      auto id = s.server.static_channels.channel_id_of<DrdynvcChannel>();
      if (!id) {
        KX_WARN(kTarget, "No DRDYNVC channel, dropping URBDRC transfer");
        continue;
      }
      auto frames = core::encode_svc_messages(*msgs, s.user_channel_id, *id, true);
      if (!frames) {
        KX_WARN(
            kTarget,
            "URBDRC: failed to SVC-encode a transfer request — dropping it (session kept alive)",
            kv("error", frames.error().to_string()));
        continue;
      }
      auto st = co_await s.writer.write(*frames);
      if (!st) co_return std::move(st).take_error();
      continue;
    }
    if (auto* c = std::get_if<event::Camera>(&ev)) {
      auto* drdynvc = s.server.static_channels.get<DrdynvcChannel>();
      if (!drdynvc) {
        KX_WARN(kTarget, "No DRDYNVC channel, cannot open MS-RDPECAM device channel");
        continue;
      }
      // A camera that cannot be opened is dropped on its own: the session carries on without it.
      if (!s.server.static_channels.channel_id_of<DrdynvcChannel>()) {
        KX_WARN(kTarget, "No DRDYNVC channel id, dropping MS-RDPECAM device channel");
        continue;
      }
      auto factory = s.server.camera_factory();
      // Without a camera factory the device processor is given a null sink.
      auto sink = factory ? factory->build_backend() : nullptr;
      std::vector<rdp::SvcMessage> create;
      create.push_back(
          drdynvc->server().add_dynamic_channel(std::make_unique<rdcamera::RdCameraDeviceProcessor>(
              c->channel_name, c->version, std::move(sink))));
      auto st = co_await send_on<DrdynvcChannel>(s, create);
      if (!st)
        KX_WARN(kTarget, "failed to create MS-RDPECAM device channel",
                kv("error", st.error().to_string()));
      continue;
    }
    if (auto* e = std::get_if<event::Echo>(&ev)) {
      auto st = co_await send_echo(s, e->payload);
      if (!st) co_return std::move(st).take_error();
      continue;
    }
    if (auto* c = std::get_if<event::SetCredentials>(&ev)) {
      s.server.set_credentials(std::move(c->creds));
      continue;
    }
    if (auto* g = std::get_if<event::GetLocalAddr>(&ev)) {
      (void)g->reply.send(s.server.local_addr());
      continue;
    }
    if (auto* g = std::get_if<event::Egfx>(&ev)) {
      // A migrated session sends over UDP and skips the Soft-Sync gate. When the tunnel is
      // reported wedged, both flags are cleared and control falls through to the TCP send, so the
      // frame in hand is not lost. Graphics do not migrate again through the gate, because
      // soft_sync_sent remains set.
      if (s.server.egfx_migrated) {
        if (s.server.egfx_tunnel_wedged && s.server.egfx_tunnel_wedged->load()) {
          s.server.egfx_migrated = false;
          if (s.server.egfx_over_udp) s.server.egfx_over_udp->store(false);
          KX_WARN(kTarget,
                  "EGFX-over-UDP reliable tunnel wedged — watchdog de-migrating EGFX to TCP "
                  "DRDYNVC for the rest of "
                  "this session");
        } else {
          auto st = route_dvc_over_udp(s, g->messages);
          if (!st) co_return std::move(st).take_error();
          // Buffers go back only after routing succeeded; on an error the event keeps them.
          if (g->recycle) g->recycle->give(std::move(g->messages));
          continue;
        }
      }
      auto st = co_await send_drdynvc(s, g->messages);
      if (!st) co_return std::move(st).take_error();
      // Written: the pipeline may encode a later frame into these buffers.
      if (g->recycle) g->recycle->give(std::move(g->messages));
      // Comes after the TCP write, so at least this graphics data has gone out over TCP before a
      // request can move the channel.
      auto ss = co_await maybe_soft_sync_on_egfx(s);
      if (!ss) co_return std::move(ss).take_error();
      continue;
    }
    if (std::holds_alternative<event::AutoDetectRttRequest>(ev)) {
      auto st = co_await send_rtt_request(s);
      if (!st) co_return std::move(st).take_error();
      continue;
    }
  }
  // The loop counts an event only when the next one starts, so the last is added here: three
  // events leave the loop at 2 and end at 3. An empty batch ends at 0.
  s.events_done = batch.size();
  co_return SessionOutcome::cont();
}

}  // namespace tessel
