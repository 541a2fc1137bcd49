#include "server/rdp/server/session_udp.hpp"

#include "common/base/log.hpp"
#include "common/rdp/drdynvc/pdu.hpp"
#include "common/rdp/rdpsnd/rdpsnd.hpp"
#include "server/rdp/server/channels.hpp"
#include "server/rdp/server/multitransport/audio_dvc.hpp"
#include "server/rdp/server/rdpsnd_server.hpp"

namespace tessel {

namespace {
constexpr std::string_view kTarget = "tessel_server::server";
using base::log::kv;
// The data carried by one DRDYNVC PDU of a lossy wave: with its DRDYNVC and tunnel headers it
// stays within the plaintext one DTLS record of the lossy flow carries (1,000 bytes).
constexpr size_t kLossyDvcPiece = 960;
}  // namespace

base::Status route_dvc_over_udp(Session& s, std::vector<rdp::SvcMessage> messages) {
  const auto& sender = s.server.tunnel_sender();
  if (!sender) {
    KX_WARN(kTarget, "migrated channel data but no tunnel sender; dropping");
    return base::ok_status();
  }
  if (s.server.multitransport.protocol == 0) {
    KX_WARN(kTarget, "migrated channel data but no migration cookie; dropping");
    return base::ok_status();
  }
  size_t count = 0;
  for (auto& m : messages) {
    TunnelOutbound out;
    out.cookie = s.server.multitransport.cookie;
    out.pdu = std::move(m.data);
    // A listener that has gone drops the bytes: the session goes on.
    runtime::Sender<TunnelOutbound> tx = *sender;
    (void)tx.send(std::move(out));
    ++count;
  }
  KX_TRACE(kTarget, "routed DVC PDUs over the UDP tunnel", kv("pdus", count));
  return base::ok_status();
}

void process_tunnel_inbound(Session& s, base::ByteView pdu) {
  auto* drdynvc = s.server.static_channels.get<DrdynvcChannel>();
  if (!drdynvc) {
    KX_WARN(kTarget, "inbound tunnel data but no DRDYNVC channel; dropping");
    return;
  }
  auto replies = drdynvc->process(pdu);
  if (!replies) {
    KX_WARN(kTarget, "failed to process inbound tunnel DRDYNVC PDU", kv("error", replies.error().to_string()));
    return;
  }
  if (replies->empty()) return;
  // Replies to tunnel traffic go back over the tunnel, never over TCP.
  auto st = route_dvc_over_udp(s, std::move(replies).value());
  if (!st) KX_WARN(kTarget, "failed to ship tunnel reply PDUs", kv("error", st.error().to_string()));
}

std::optional<LossyAudioTarget> lossy_audio_target(Session& s) {
  auto& srv = s.server;
  if (!srv.udp_audio_formats || !srv.lossy_audio_migrated || srv.udp_tunnel_lost)
    return std::nullopt;
  const auto cell = srv.udp_audio_format();
  const std::uint32_t format =
      cell ? cell->load(std::memory_order_relaxed) : multitransport::kNoAudioFormat;
  if (format > 0xFFFF) return std::nullopt;
  if (!srv.tunnel_sender() || srv.multitransport.protocol == 0) return std::nullopt;
  if (!srv.tunnel_bound || !srv.tunnel_bound->load(std::memory_order_relaxed)) return std::nullopt;
  auto* drdynvc = srv.static_channels.get<DrdynvcChannel>();
  if (!drdynvc) return std::nullopt;
  auto& dvcs = drdynvc->server();
  auto lossy = dvcs.get_channel_id_by_name("AUDIO_PLAYBACK_LOSSY_DVC");
  auto reliable = dvcs.get_channel_id_by_name("AUDIO_PLAYBACK_DVC");
  if (!lossy || !reliable) return std::nullopt;
  const auto* entry = dvcs.entry(*lossy);
  if (!entry || entry->state.kind != dvc::DynamicChannelState::Opened) return std::nullopt;
  // The waves are encoded for the static sound channel's format: the lossy channel may carry them
  // only when the client chose the same sound there.
  auto* snd = srv.static_channels.get<RdpsndServer>();
  auto streaming = snd ? snd->backend().wave_format() : std::nullopt;
  auto* negotiated = dynamic_cast<multitransport::AudioLossyDvc*>(dvcs.processor(*reliable));
  auto chosen = negotiated ? negotiated->chosen_format() : std::nullopt;
  if (!streaming || !chosen || !rdpsnd::same_sound_format(*chosen, *streaming)) {
    if (!srv.lossy_format_mismatch_logged) {
      srv.lossy_format_mismatch_logged = true;
      KX_WARN(kTarget,
              "lossy audio channel's format differs from the static sound channel's; waves stay on "
              "the static "
              "channel",
              kv("format_no", format), kv("static_streaming", streaming.has_value()));
    }
    return std::nullopt;
  }
  return LossyAudioTarget{static_cast<std::uint16_t>(format), *lossy};
}

base::Status route_lossy_audio_wave(Session& s, std::uint8_t block, std::uint32_t timestamp_ms,
                                    const LossyAudioTarget& target, base::ByteView wave) {
  auto& srv = s.server;
  if (!srv.lossy_streaming_announced) {
    srv.lossy_streaming_announced = true;
    KX_WARN(kTarget,
            "P2.4b 2b-iv-B: streaming Wave2 audio over the LOSSY UDP/DTLS tunnel "
            "(AUDIO_PLAYBACK_LOSSY_DVC) — static "
            "rdpsnd now silent",
            kv("format_no", target.format_no), kv("lossy_channel_id", target.channel_id));
  }
  rdp::rdpsnd::Wave2Pdu pdu{0, target.format_no, block, timestamp_ms,
                            base::Bytes(wave.begin(), wave.end())};
  auto bytes = rdp::rdpsnd::encode_wave2(pdu);
  if (!bytes) return base::Error("encode lossy audio DVC wave: " + bytes.error().to_string());
  // Pieces small enough that each tunnel PDU travels in one datagram of the lossy flow: a lost
  // datagram then costs its wave, never the framing of the PDUs after it.
  std::vector<rdp::SvcMessage> svc;
  auto st = rdp::drdynvc::encode_dvc_bytes_cut(target.channel_id, *bytes, 0, kLossyDvcPiece, svc);
  if (!st) return base::Error("encode lossy audio DVC wave: " + st.error().to_string());
  return route_dvc_over_udp(s, std::move(svc));
}

void on_udp_tunnel_lost(Session& s, std::string_view why) {
  auto& srv = s.server;
  if (srv.udp_tunnel_lost) return;
  srv.udp_tunnel_lost = true;
  if (srv.tunnel_bound) srv.tunnel_bound->store(false, std::memory_order_relaxed);
  const bool graphics = srv.egfx_migrated;
  const bool audio = srv.lossy_audio_migrated;
  srv.egfx_migrated = false;
  srv.lossy_audio_migrated = false;
  // The graphics pipeline sees the flag fall, forgets the frames the tunnel swallowed and sends
  // a key frame over TCP.
  if (srv.egfx_over_udp) srv.egfx_over_udp->store(false);
  if (srv.egfx_over_lossy) srv.egfx_over_lossy->store(false);
  KX_WARN(kTarget, "UDP tunnel lost — its channels are back on TCP for the rest of this session",
          kv("reason", std::string(why)), kv("graphics", graphics), kv("lossy_audio", audio));
}

}  // namespace tessel
