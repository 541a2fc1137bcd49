// Session start and the client loop: the activation steps, the capability pass, the five
// branches, the display-update handler and the shared writer.
// g++ 12 reports a false mismatched new/delete inside the coroutine frames of asio awaitables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "server/rdp/server/session.hpp"
#include "server/rdp/server/session_udp.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <cstring>

#include "common/base/log.hpp"
#include "common/rdp/core/fastpath_output.hpp"
#include "common/rdp/core/mcs.hpp"
#include "common/rdp/core/share.hpp"
#include "common/runtime/timer.hpp"
#include "server/rdp/server/channels.hpp"

namespace tessel {
namespace {

constexpr std::string_view kTarget = "tessel_server::server";
namespace core = rdp::core;

// Past this deficit wave_branch stops trying to catch up: with 1000 ms elapsed and 600 ms of sound
// counted, the deficit is 400 and the clock jumps to 1000. A deficit of 250 is left alone, so the
// waves that follow can make it up.
constexpr double kResyncThresholdMs = 300.0;
constexpr double kMaxLagMs = 200.0;
// Times a wave that carries no duration by its size alone: 17640 bytes count as 100 ms.
constexpr double kDefaultBytesPerMs = 176.4;
// Bounds one recv_many call, not the batch: event_branch then drains whatever else is queued with
// try_recv, so a batch can grow past 100.
constexpr size_t kEventBatch = 100;

std::string size_debug(DesktopSize s) {
  return fmt::format("DesktopSize {{ width: {}, height: {} }}", s.width, s.height);
}

std::string error_with_causes(const base::Error& e) { return e.to_string(); }

// Never completes until the loop is dropped.
asio::awaitable<void> stay_pending() {
  for (;;) co_await runtime::sleep_for(std::chrono::hours(24));
}

}  // namespace

std::string session_outcome_debug(const SessionOutcome& o) {
  switch (o.kind) {
    case SessionOutcome::Kind::Continue:
      return "Continue";
    case SessionOutcome::Kind::Disconnect:
      return "Disconnect";
    case SessionOutcome::Kind::DeactivationReactivation:
      return fmt::format("DeactivationReactivation {{ desktop_size: {} }}", size_debug(o.size));
  }
  return "?";
}

// The lock is held for the whole buffer, so buffers from different branches reach the stream one
// after another, never mixed. Nothing is promised across two calls: a sequence that must stay
// together needs its own lock, as write_fragments has. The data is only a view, so the caller's
// buffer must stay alive and unchanged until the write ends.
asio::awaitable<base::Status> SharedWriter::write(base::ByteView data) {
  // Uncontended, the lock is taken without another coroutine frame.
  auto guard = mutex_.try_lock();
  if (!guard) guard.emplace(co_await mutex_.lock());
  // Shielded: a branch that is dropped while its write runs leaves the write to finish instead
  // of leaving half a PDU on the stream (the loop waits for every branch to end). The write
  // still returns when the connection is shut down or stalls for the transport's bound.
  if (t_.is_tls()) co_return co_await t_.write_all_shielded(data);
  // Plain TCP straight to the socket: one coroutine frame per write, recycled by Asio.
  co_return co_await t_.write_socket(data, true);
}

// Encodes all the messages into one buffer and hands it to the writer in one call, so no other
// branch's frame can land between them. An empty list succeeds without touching the stream, and an
// encoding failure returns before anything is written.
asio::awaitable<base::Status> send_svc(Session& s, std::uint16_t channel_id,
                                       const std::vector<rdp::SvcMessage>& msgs) {
  if (msgs.empty()) co_return base::Status{};
  auto frames = core::encode_svc_messages(msgs, s.user_channel_id, channel_id, true);
  if (!frames) co_return std::move(frames).take_error();
  co_return co_await s.writer.write(*frames);
}

std::string platform_text(const std::vector<core::CapabilitySet>& caps) {
  const auto* g =
      core::find_capability<core::GeneralCapability>(std::span<const core::CapabilitySet>(caps));
  if (!g) return "unknown";
  return fmt::format("MajorPlatformType(0x{:02X}-{})/MinorPlatformType(0x{:02X}-{})",
                     g->os_major_type, core::major_platform_name(g->os_major_type),
                     g->os_minor_type, core::minor_platform_name(g->os_minor_type));
}

// Walks the client's sets once, in the client's order, and intersects its codecs with the
// server's. A later set of the same kind overwrites what an earlier one gave. If fast-path output
// is missing it returns at once with the choice only partly filled, so the caller must check
// fastpath_output before it uses any other field.
CapabilityChoice capability_pass(const std::vector<core::CapabilitySet>& caps,
                                 const core::BitmapCodecsCapability& server_codecs) {
  CapabilityChoice c;
  // Codecs are matched by kind, not by id. The ids stored below are the ones the client listed,
  // since the client has to recognise them in the updates it receives.
  auto offered = [&](core::CodecKind k) {
    return std::any_of(server_codecs.codecs.begin(), server_codecs.codecs.end(),
                       [&](const core::BitmapCodec& s) { return s.kind() == k; });
  };
  for (const auto& set : caps) {
    if (const auto* g = std::get_if<core::GeneralCapability>(&set)) {
      if (!(g->extra_flags & core::kExtraFastPathOutputSupported)) {
        c.fastpath_output = false;
        return c;
      }
    } else if (const auto* b = std::get_if<core::BitmapCapability>(&set)) {
      // The two sizes serve different ends: confirmed_size later caps the encoder's desktop, while
      // client_size is only proposed to the display and needs the resize flag. A zero width or
      // height leaves confirmed_size unset, so it cannot shrink the desktop to nothing.
      if (b->desktop_width && b->desktop_height)
        c.confirmed_size = DesktopSize{b->desktop_width, b->desktop_height};
      if (!b->desktop_resize_flag) {
        KX_DEBUG(kTarget, "Desktop resize is not supported by the client");
      } else {
        c.client_size = DesktopSize{b->desktop_width, b->desktop_height};
      }
    } else if (const auto* mf = std::get_if<core::MultifragmentUpdateCapability>(&set)) {
      c.client_max_request_size = mf->max_request_size;
    } else if (const auto* lp = std::get_if<core::LargePointerCapability>(&set)) {
      c.large_pointer_flags = lp->support_flags;
    } else if (const auto* sc = std::get_if<core::SurfaceCommandsCapability>(&set)) {
      c.surface_flags = sc->cmd_flags;
    } else if (const auto* bc = std::get_if<core::BitmapCodecsCapability>(&set)) {
      for (const auto& codec : bc->codecs) {
        auto kind = codec.kind();
        if (kind == core::CodecKind::Ignore || kind == core::CodecKind::Other || !offered(kind))
          continue;
        switch (kind) {
          case core::CodecKind::NsCodec: {
            // The colour loss level used when the client lists NSCodec without readable
            // properties.
            std::uint8_t cll = 3;
            if (const auto* p = std::get_if<core::NsCodecProperties>(&codec.properties))
              cll = p->color_loss_level;
            c.codecs.nscodec = UpdateEncoderCodecs::NsCodec{codec.id, cll};
            break;
          }
          case core::CodecKind::RemoteFx:
          case core::CodecKind::ImageRemoteFx: {
            const auto* p = std::get_if<core::RemoteFxProperties>(&codec.properties);
            // Without at least one client icap there is no entropy mode to choose, so the codec
            // stays off. This break leaves only the switch; the loop goes on with the next codec.
            if (!p || !p->client || p->client->icaps.empty()) break;
            // The last icap listed decides. An entropy_bits value of 0x01 selects RLGR1 and any
            // other value RLGR3. Both RemoteFX kinds fill the same slot, so the later one in the
            // client's list wins.
            auto e = p->client->icaps.back().entropy_bits == 0x01 ? RfxEntropy::Rlgr1
                                                                  : RfxEntropy::Rlgr3;
            c.codecs.remotefx = UpdateEncoderCodecs::RemoteFx{e, codec.id};
            break;
          }
          case core::CodecKind::Qoi:
            c.codecs.qoi = codec.id;
            break;
          case core::CodecKind::Qoiz:
            c.codecs.qoiz = codec.id;
            break;
          default:
            break;
        }
      }
    }
  }
  return c;
}

// The largest rectangle payload both sides accept, with the surface command header taken off the
// client's limit. A client limit of 65536 gives 65514 against the default server maximum of
// 8388608. A missing or zero client limit means the server's own applies.
std::uint32_t rectangle_limit(std::uint32_t server_max, std::optional<std::uint32_t> client_max) {
  constexpr std::uint32_t kSurfaceCommandHeader = 22;
  if (!client_max || *client_max == 0) return server_max;
  // The subtraction is unsigned, so limits of 22 or less are caught first and become 4; otherwise
  // 20 would wrap to a huge value. Limits of 23 to 25 leave 1 to 3 bytes, which the outer max also
  // raises to 4.
  std::uint32_t client_raw =
      *client_max > kSurfaceCommandHeader ? *client_max - kSurfaceCommandHeader : 4;
  return std::min(server_max, std::max<std::uint32_t>(client_raw, 4));
}

// ---- display -----------------------------------------------------------------------------

namespace {

// Writes every fragment of one encoded update; the update lock keeps fragments of two
// fast-path updates from interleaving.
asio::awaitable<base::Status> write_fragments(Session& s, UpdateFragmenter& frag,
                                              base::Bytes& buf) {
  // The update lock is taken before the writer's lock and kept across all the fragments. The
  // writer's lock is released after each one, so frames of other kinds may still go out between
  // two fragments.
  auto update = s.update_lock.try_lock();
  if (!update) update.emplace(co_await s.update_lock.lock());
  // Room for the largest single fragment and its header, not for the whole update. The buffer only
  // grows and belongs to the caller, so a long run of updates soon stops allocating.
  size_t need =
      std::min(frag.size(), core::kFastPathMaxFragmentPayload) + core::kFastPathMaxFragmentHeader;
  if (buf.size() < need) buf.resize(need, 0);
  // Each fragment overwrites the one before it in buf, so the write has to finish before the next
  // one is cut.
  while (auto n = frag.next(buf)) {
    auto st = co_await s.writer.write(base::ByteView(buf.data(), *n));
    if (!st) co_return std::move(st).take_error().context("failed to write display update");
  }
  co_return base::Status{};
}

}  // namespace

// Sends one display update and tells the branch whether to go on. A size change is not drawn: it
// writes a Deactivate All PDU and returns a reactivation outcome, which ends this client loop so
// that the activation steps can run again with the new size.
asio::awaitable<base::Result<SessionOutcome>> dispatch_display_update(
    Session& s, DisplayUpdate update, base::Bytes& fragment_buffer) {
  if (auto* size = std::get_if<DesktopSize>(&update)) {
    KX_DEBUG(kTarget, "Display resize", kv("desktop_size", size_debug(*size)));
    if (s.encoder) s.encoder->set_desktop_size(*size);
    core::ShareControlMessage m{s.io_channel_id, 0, core::DeactivateAllPdu{}};
    auto frame = core::encode_share_control_frame(m, s.user_channel_id, s.io_channel_id, true);
    if (!frame) co_return std::move(frame).take_error();
    auto st = co_await s.writer.write(*frame);
    if (!st) co_return std::move(st).take_error();
    co_return SessionOutcome::reactivate(*size);
  }
  if (!s.encoder) co_return SessionOutcome::cont();
  auto suppressed = s.server.output_suppressed();
  // While the client has suppressed output, bitmaps go to the encoder's absorb and nothing is
  // written for them. Other kinds of update, which are not bitmaps, fall through and are sent as
  // usual.
  if (suppressed && suppressed->load(std::memory_order_relaxed)) {
    if (auto* bm = std::get_if<BitmapUpdate>(&update)) {
      s.encoder->absorb(*bm);
      co_return SessionOutcome::cont();
    }
  }
  auto it = s.encoder->update(std::move(update));
  // One update can produce several fragmenters. An empty item marks the end, and an item holding
  // an error means that encoding failed part way, possibly after earlier pieces were already
  // written.
  for (;;) {
    auto item = co_await it.next();
    if (!item) break;
    if (!*item) co_return std::move(*item).take_error().context("error while encoding");
    auto frag = std::move(**item);
    auto st = co_await write_fragments(s, frag, fragment_buffer);
    if (!st) co_return std::move(st).take_error();
    // Given back only after its last fragment is written, because write_fragments reads from it
    // until then.
    s.encoder->recycle(std::move(frag));
  }
  co_return SessionOutcome::cont();
}

// Sends the given areas again from the encoder's copy of the desktop, as surface bits made by
// NoneHandler whichever codecs were agreed. It succeeds without sending when the client did not
// announce surface bits or there is no encoder or copy to read from.
asio::awaitable<base::Status> refresh_areas(Session& s,
                                            const std::vector<core::Rectangle16>& areas) {
  if (!s.encoder || !(s.surface_flags & kSurfCmdsSetSurfaceBits)) co_return base::Status{};
  const Framebuffer* fb = s.encoder->framebuffer();
  if (!fb) co_return base::Status{};
  base::Bytes buf;
  for (const auto& a : areas) {
    // An area that starts outside the desktop or is inverted is skipped, and one that only reaches
    // past the edge is clipped below. This check also rules out a zero width or height, so the
    // subtractions of 1 that follow cannot wrap.
    if (a.left >= fb->width || a.top >= fb->height || a.right < a.left || a.bottom < a.top)
      continue;
    std::uint16_t right =
        std::min<std::uint16_t>(a.right, static_cast<std::uint16_t>(fb->width - 1));
    std::uint16_t bottom =
        std::min<std::uint16_t>(a.bottom, static_cast<std::uint16_t>(fb->height - 1));
    // The right and bottom edges are inclusive, hence the + 1: left 10 and right 19 make a width
    // of 10.
    std::vector<DiffRect> rects{
        {a.left, a.top, size_t(right - a.left) + 1, size_t(bottom - a.top) + 1}};
    split_to_request_size(rects, s.encoder->max_request_size());
    for (const auto& r : rects) {
      // The copy of the desktop can change while a write is awaited: each piece is cut from it
      // right before it is encoded.
      fb = s.encoder->framebuffer();
      // The desktop may have shrunk or its copy gone during the last write. The remaining pieces
      // were computed for the old size, so the refresh stops without an error instead of reading
      // past the copy.
      if (!fb || r.x + r.width > fb->width || r.y + r.height > fb->height) co_return base::Status{};
      size_t row = r.width * 4;
      base::Bytes px(row * r.height);
      // Copied line by line because source lines are stride bytes apart, while px is packed at
      // exactly four bytes per pixel.
      for (size_t y = 0; y < r.height; ++y)
        std::memcpy(px.data() + y * row, fb->data.data() + (r.y + y) * fb->stride + r.x * 4, row);
      auto bm = BitmapUpdate::from_bytes(
          static_cast<std::uint16_t>(r.x), static_cast<std::uint16_t>(r.y),
          static_cast<std::uint16_t>(r.width), static_cast<std::uint16_t>(r.height), fb->format,
          row, std::move(px));
      auto frag = NoneHandler{}.handle(bm, {});
      if (!frag) co_return std::move(frag).take_error().context("error while encoding");
      auto st = co_await write_fragments(s, *frag, buf);
      if (!st) co_return st;
    }
  }
  co_return base::Status{};
}

// ---- the branches ------------------------------------------------------------------------

namespace {

asio::awaitable<base::Result<SessionOutcome>> input_branch(Session& s) {
  for (;;) {
    auto pdu = co_await s.transport.read_pdu(acceptor::PduHint::AnyRdp);
    if (!pdu) {
      // A client that closes the connection between two PDUs has left; a stream that ends
      // inside a PDU, or fails, is an error.
      if (pdu.error().message() == "connection closed by peer" && !s.transport.has_buffered()) {
        KX_DEBUG(kTarget, "client closed the connection");
        co_return SessionOutcome::disconnect();
      }
      co_return std::move(pdu).take_error();
    }
    // Taken only once a PDU has arrived, so the other branches can use the server while this one
    // waits for the client. It is released at the end of each turn.
    auto cell = co_await s.server_cell.lock();
    auto r = co_await dispatch_pdu(s, *pdu);
    if (!r) co_return std::move(r).take_error();
    if (r->kind != SessionOutcome::Kind::Continue) co_return *r;
  }
}

asio::awaitable<base::Result<SessionOutcome>> display_branch(Session& s,
                                                             RdpServerDisplayUpdates& updates) {
  // Lives as long as the branch, so write_fragments enlarges it when needed and later updates
  // reuse the space.
  base::Bytes fragment_buffer(4096, 0);
  auto backoff = std::chrono::milliseconds(10);
  for (;;) {
    auto u = co_await updates.next_update();
    if (!u) {
      KX_WARN(kTarget, "next_updated failed", kv("error", error_with_causes(u.error())));
      // Retried with a growing pause so a failing source cannot spin the engine thread.
      co_await runtime::sleep_for(backoff);
      // Repeated failures wait 10, 20, 40 and so on up to 640 ms, then 1000 ms each time. The
      // first successful call sets the pause back to 10.
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(10);
    // A successful but empty result means the display source has ended, which ends the session;
    // only errors are retried.
    if (!*u) co_return SessionOutcome::disconnect();
    auto r = co_await dispatch_display_update(s, std::move(**u), fragment_buffer);
    if (!r) co_return std::move(r).take_error();
    if (r->kind != SessionOutcome::Kind::Continue) co_return *r;
  }
}

// Keeps the events of a batch that a dropped loop had not handled yet (a resize ended it), so
// the next loop handles them instead of losing them.
struct CarryOver {
  // The work is done in the destructor, since a branch dropped by client_loop gets no other chance
  // to run code. s.events_done is the index of the first unhandled event: with five events and a
  // count of 2, the last three are moved to carried_events in order.
  Session& s;
  std::vector<ServerEvent>& batch;
  bool active = false;
  ~CarryOver() {
    if (!active) return;
    for (size_t i = s.events_done; i < batch.size(); ++i)
      s.server.carried_events.push_back(std::move(batch[i]));
  }
};

asio::awaitable<base::Result<SessionOutcome>> event_branch(Session& s, ServerEventReceiver& rx) {
  std::vector<ServerEvent> batch;
  batch.reserve(kEventBatch);
  // Declared after batch, so it is destroyed first and its destructor still finds the events.
  CarryOver carry{s, batch};
  for (;;) {
    carry.active = false;
    batch.clear();
    if (!s.server.carried_events.empty()) {
      // Carried events are older than anything in the channel, so they go first and newer ones are
      // appended below. The exchange empties the server's list, so they are not handled twice.
      batch = std::exchange(s.server.carried_events, {});
    } else {
      auto n = co_await rx.recv_many(batch, kEventBatch);
      if (n == 0) {
        KX_DEBUG(kTarget, "No sever events.. stopping");
        co_return SessionOutcome::disconnect();
      }
    }
    while (auto more = rx.try_recv()) batch.push_back(std::move(*more));
    // Reset before the carry-over is armed; a count left from the previous batch would make
    // CarryOver skip events of this one.
    s.events_done = 0;
    // Armed before waiting for the cell, because the branch can be dropped during that wait too
    // and the batch would be lost with it.
    carry.active = true;
    auto cell = co_await s.server_cell.lock();
    auto r = co_await dispatch_server_events(s, batch);
    // Handled, or released by a quit, an eviction or an error: nothing is carried over.
    carry.active = false;
    if (!r) co_return std::move(r).take_error();
    if (r->kind != SessionOutcome::Kind::Continue) co_return *r;
  }
}

// Paces sound with two values in milliseconds: audio_clock, the sound counted as sent, and the
// time elapsed since the first wave. Their difference estimates how much the client still has to
// play. Too much of it drops waves; a clock far behind real time is moved forward.
asio::awaitable<base::Result<SessionOutcome>> wave_branch(Session& s, WaveReceiver& rx) {
  double audio_clock = 0.0;
  std::optional<std::chrono::steady_clock::time_point> audio_start;
  for (;;) {
    auto wave = co_await rx.recv();
    if (!wave) {
      // No sound source plugged (or it went away): the session goes on without sound.
      KX_DEBUG(kTarget, "audio channel closed; stopping audio dispatch");
      co_await stay_pending();
      co_return SessionOutcome::disconnect();
    }
    double wave_ms =
        wave->duration_ms ? *wave->duration_ms : double(wave->data.size()) / kDefaultBytesPerMs;
    auto now = std::chrono::steady_clock::now();
    // Time starts with the first wave, so silence before it does not count as a deficit.
    if (!audio_start) audio_start = now;
    double elapsed = now < *audio_start
                         ? 0.0
                         : std::chrono::duration<double, std::milli>(now - *audio_start).count();
    double deficit = elapsed - audio_clock;
    if (deficit > kResyncThresholdMs) {
      KX_DEBUG("audio_backlog", "writer stalled; resyncing audio clock to live",
               kv("deficit_ms", deficit));
      audio_clock = elapsed;
    }
    // With 290 ms sent, 100 ms elapsed and a 20 ms wave, the projection is 290 + 20 - 100 = 210,
    // over the limit of 200, so the wave is dropped. A dropped wave does not advance the clock, so
    // the projection falls as time passes and sound resumes.
    double projected = audio_clock + wave_ms - elapsed;
    if (projected > kMaxLagMs) {
      KX_DEBUG("audio_backlog", "dropping wave (projected buffer over MAX_LAG_MS)",
               kv("projected_buffer_ms", projected), kv("wave_ms", wave_ms));
      continue;
    }
    // Filled under the server cell but written after the cell is released, so a slow write does
    // not keep the other branches from the server.
    base::Bytes frames;
    {
      auto cell = co_await s.server_cell.lock();
      // Over the lossy tunnel once its channel has moved there; otherwise on the static channel.
      if (auto target = lossy_audio_target(s)) {
        // An eight-bit counter that wraps from 255 to 0. The number is used up and the clock
        // advanced even when routing fails, so a lost wave still takes its time on the lossy path.
        const std::uint8_t block = s.server.lossy_block++;
        auto st = route_lossy_audio_wave(s, block, wave->timestamp_ms, *target, wave->data);
        if (!st)
          KX_WARN(kTarget, "lossy audio wave route over UDP tunnel failed",
                  kv("error", st.error().to_string()));
        audio_clock += wave_ms;
        continue;
      }
      auto* snd = s.server.static_channels.get<RdpsndServer>();
      if (!snd) {
        KX_WARN(kTarget, "No rdpsnd channel, dropping wave");
        continue;
      }
      auto msgs = snd->backend().wave(wave->data, wave->timestamp_ms);
      if (!msgs) {
        KX_WARN(kTarget, "rdpsnd.wave failed", kv("err", msgs.error().to_string()));
        continue;
      }
      auto id = s.server.static_channels.channel_id_of<RdpsndServer>();
      if (!id) {
        KX_WARN(kTarget, "rdpsnd SVC channel id missing");
        continue;
      }
      // An empty list is not an error: nothing is written, but the wave still counts towards the
      // clock.
      if (!msgs->empty()) {
        auto enc = core::encode_svc_messages(*msgs, s.user_channel_id, *id, true);
        if (!enc) co_return std::move(enc).take_error();
        frames = std::move(*enc);
      }
    }
    if (!frames.empty()) {
      auto st = co_await s.writer.write(frames);
      if (!st) co_return std::move(st).take_error();
    }
    audio_clock += wave_ms;
  }
}

asio::awaitable<base::Result<SessionOutcome>> tunnel_branch(
    Session& s, std::optional<runtime::Receiver<base::Bytes>> rx) {
  // Without a tunnel the branch has no work and goes straight to parking.
  if (rx) {
    // Each buffer is one DRDYNVC PDU the UDP listener received on this session's tunnel.
    while (auto buf = co_await rx->recv()) {
      // The server object is borrowed through its cell, as by every other branch.
      auto cell = co_await s.server_cell.lock();
      process_tunnel_inbound(s, *buf);
    }
    rx.reset();
    // The listener let go of this session's tunnel: it gave the tunnel up, declared it dead or
    // dropped its peer.
    auto cell = co_await s.server_cell.lock();
    // The cell is released where this block ends. Held into stay_pending, it would lock the input,
    // event and wave branches out for the rest of the session.
    on_udp_tunnel_lost(s, "the UDP listener closed the session's tunnel");
  }
  // Losing the tunnel does not end the session, which goes on over TCP.
  co_await stay_pending();
  co_return SessionOutcome::disconnect();
}

asio::awaitable<base::Result<SessionOutcome>> client_loop(
    Session& s, RdpServerDisplayUpdates& updates, ServerEventReceiver& events, WaveReceiver& waves,
    std::optional<runtime::Receiver<base::Bytes>> tunnel) {
  using namespace asio::experimental::awaitable_operators;
  // The first branch to return decides the outcome, and the others are cancelled and waited for.
  // Errors travel as values in the result, so a failing branch ends the loop just as a disconnect
  // does.
  auto r = co_await (input_branch(s) || display_branch(s, updates) || event_branch(s, events) ||
                     wave_branch(s, waves) || tunnel_branch(s, std::move(tunnel)));
  co_return std::visit([](auto& v) -> base::Result<SessionOutcome> { return std::move(v); }, r);
}

// Handles the input that arrived while the acceptor was still finishing its sequence, in the order
// it came, before the client loop reads anything new.
asio::awaitable<base::Status> replay_input_backlog(Session& s,
                                                   const std::vector<base::Bytes>& frames) {
  for (const auto& f : frames) {
    if (f.empty()) continue;
    // The low two bits of the first byte tell the framings apart: 0x04 gives 0 and is fast-path
    // input, while a TPKT header starts with 0x03 and goes to handle_x224. The empty check above
    // makes reading f[0] valid.
    if ((f[0] & 0x03) == 0) {
      auto in = core::decode_fastpath_input(f);
      if (!in) co_return std::move(in).take_error();
      co_await handle_fastpath(s, in->events);
    } else {
      auto r = co_await handle_x224(s, f);
      (void)r;  // a disconnect request or a bad frame here is left to the loop to see again
    }
  }
  co_return base::Status{};
}

}  // namespace

// Runs one activation from the acceptor's result to the end of its client loop, both for a new
// connection and after a resize. Steps that belong to the connection as a whole, such as the
// fingerprint and starting the channels, are skipped when result.reactivation is set.
asio::awaitable<base::Result<SessionOutcome>> client_accepted(RdpServer& server, Transport& t,
                                                              acceptor::AcceptorResult result,
                                                              PeerAddress peer) {
  KX_DEBUG(kTarget, "Client accepted");
  Session s(server, t, result.io_channel_id, result.user_channel_id, peer);
  if (server.keyboard_layout) {
    server.keyboard_layout->store(result.client_keyboard_layout, std::memory_order_relaxed);
    KX_DEBUG(kTarget, "client keyboard layout announced",
             kv("klid", result.client_keyboard_layout));
  }
  if (!result.reactivation) {
    ClientFingerprint fp;
    if (!result.client_name.empty()) fp.client_name = result.client_name;
    fp.rdp_version = result.client_rdp_version;
    fp.client_build = result.client_build;
    fp.platform = platform_text(result.capabilities);
    KX_INFO(kTarget, "client fingerprint", kv("client_name", result.client_name),
            kv("rdp_version", fmt::format("{:#x}", result.client_rdp_version)),
            kv("client_build", result.client_build), kv("platform", fp.platform));
    if (auto handler = server.connection_handler()) handler->on_fingerprint(peer, fp);
  }
  if (!result.reactivation) {
    auto& carried = server.carried_events;
    // An eviction carried over from an earlier connection was meant for that client and would
    // close this new one. The other carried events are kept. After a reactivation the client is
    // the same, so nothing is removed.
    carried.erase(
        std::remove_if(carried.begin(), carried.end(),
                       [](const ServerEvent& e) {
                         return std::holds_alternative<event::EvictedByOtherConnection>(e);
                       }),
        carried.end());
  }
  if (!result.input_events.empty()) {
    KX_DEBUG(kTarget, "Handling input event backlog from acceptor sequence");
    auto st = co_await replay_input_backlog(s, result.input_events);
    if (!st) co_return std::move(st).take_error();
  }
  server.static_channels = std::move(result.static_channels);
  if (!result.reactivation) {
    for (auto& e : server.static_channels.entries()) {
      KX_DEBUG(kTarget, "Start", kv("channel", e.processor->channel_name()),
               kv("channel_id",
                  e.channel_id ? fmt::format("Some({})", *e.channel_id) : std::string("None")));
      // A channel without an id has nowhere to send its start messages, so it is not started.
      if (!e.channel_id) continue;
      auto msgs = e.processor->start();
      if (!msgs) co_return std::move(msgs).take_error();
      auto st = co_await send_svc(s, *e.channel_id, *msgs);
      if (!st) co_return std::move(st).take_error();
    }
  }
  if (!result.reactivation && result.multitransport_request) {
    const auto& r = *result.multitransport_request;
    // The whole record is replaced, so progress noted for an earlier request cannot be taken as an
    // answer to this one.
    server.multitransport =
        MultitransportRecord{r.request_id, r.security_cookie, r.requested_protocol, false};
    server.multitransport.client_soft_sync = (result.client_multitransport_flags & 0x200) != 0;
    KX_DEBUG(kTarget, "Server Initiate Multitransport Request was sent by the acceptor",
             kv("request_id", r.request_id),
             kv("protocol", r.requested_protocol == 0x01 ? "UdpFecR" : "UdpFecL"),
             kv("soft_sync", (result.client_multitransport_flags & 0x200) != 0));
  }
  auto choice = capability_pass(result.capabilities, server.options().codecs);
  // Checked first, because capability_pass stops early in this case and leaves the rest of the
  // choice at its defaults.
  if (!choice.fastpath_output) co_return base::Error("Fastpath output not supported!");
  if (choice.client_size) {
    DesktopSize session_size;
    {
      auto d = co_await server.display()->lock();
      // The answer is used only for the warning below. The size the session works with is read
      // from the display again afterwards.
      session_size = co_await (*d)->request_client_size(*choice.client_size);
    }
    if (choice.client_size->width < session_size.width ||
        choice.client_size->height < session_size.height)
      KX_WARN(kTarget, fmt::format("Client size doesn't fit the server size: {} < {}",
                                   size_debug(*choice.client_size), size_debug(session_size)));
  }
  DesktopSize size;
  {
    auto d = co_await server.display()->lock();
    size = co_await (*d)->size();
  }
  // The client draws on the desktop it confirmed; a surface command beyond it makes the client
  // drop the connection, so updates are bounded by both sizes.
  if (choice.confirmed_size &&
      (choice.confirmed_size->width < size.width || choice.confirmed_size->height < size.height)) {
    KX_WARN(
        kTarget,
        "display is larger than the desktop the client confirmed; updates beyond it are dropped",
        kv("display", size_debug(size)), kv("client", size_debug(*choice.confirmed_size)));
    // Each side is bounded separately: a 1920x1080 display and a confirmed 1280x1200 give
    // 1280x1080.
    size = DesktopSize{std::min(size.width, choice.confirmed_size->width),
                       std::min(size.height, choice.confirmed_size->height)};
  }
  auto enc = UpdateEncoder::create(
      size, choice.surface_flags, choice.codecs,
      rectangle_limit(server.options().max_request_size, choice.client_max_request_size),
      server.blocking_pool());
  if (!enc) co_return std::move(enc).take_error().context("failed to initialize update encoder");
  s.encoder.emplace(std::move(*enc));
  s.encoder->set_large_pointer_flags(choice.large_pointer_flags);
  s.surface_flags = choice.surface_flags;

  if (!server.auto_reconnect_cookie_sent && server.auto_reconnect_cookie) {
    core::LogonInfoExtended ext;
    ext.auto_reconnect = core::ServerAutoReconnect{server.auto_reconnect_cookie->logon_id,
                                                   server.auto_reconnect_cookie->random};
    auto frame = encode_share_data_pdu(core::SaveSessionInfoPdu{ext, false}, s.io_channel_id,
                                       s.user_channel_id);
    if (!frame) co_return std::move(frame).take_error();
    auto st = co_await s.writer.write(*frame);
    if (!st) co_return std::move(st).take_error().context("send auto-reconnect cookie");
    // Set only after the write succeeded. The flag lives on the server object, not in this
    // activation's Session, so a reactivation does not send the cookie again.
    server.auto_reconnect_cookie_sent = true;
    KX_DEBUG(kTarget, "Sent Server Auto-Reconnect Cookie (Save Session Info PDU)");
  }

  KX_DEBUG(kTarget, "Starting client loop");
  std::unique_ptr<RdpServerDisplayUpdates> updates;
  {
    auto d = co_await server.display()->lock();
    auto u = co_await (*d)->updates();
    if (!u) co_return std::move(u).take_error().context("client loop failure");
    updates = std::move(*u);
  }
  auto tunnel = std::exchange(server.tunnel_inbound, std::nullopt);
  auto wave_rx = server.wave_receiver();
  auto ev_rx = server.event_receiver();
  // Both receivers stay locked until this function returns, so only one client loop at a time
  // takes waves and events. The next activation can lock them once this one is over.
  auto waves = co_await wave_rx->lock();
  auto events = co_await ev_rx->lock();
  auto r = co_await client_loop(s, *updates, *events, *waves, std::move(tunnel));
  KX_DEBUG(kTarget, fmt::format("End of client loop: {}",
                                r ? fmt::format("Ok({})", session_outcome_debug(*r))
                                  : fmt::format("Err({})", r.error().to_string())));
  s.encoder.reset();
  if (!r) co_return std::move(r).take_error().context("client loop failure");
  co_return *r;
}

}  // namespace tessel
