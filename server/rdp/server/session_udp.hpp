// The session's side of the UDP tunnel: dynamic-channel PDUs of migrated channels go to the UDP
// listener task as TunnelOutbound messages named by this session's cookie; PDUs that arrive over
// the tunnel are processed by the DRDYNVC server as if they had come on the static channel, and
// its replies go back over the tunnel.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "common/rdp/core/encodable.hpp"
#include "server/rdp/server/session.hpp"

namespace tessel {

// Ships each message (one encoded DRDYNVC PDU) to the listener. Without a tunnel sender or a
// cookie the messages are dropped with a warning; a closed listener drops them silently.
base::Status route_dvc_over_udp(Session& s, std::vector<rdp::SvcMessage> messages);

// One DRDYNVC PDU that arrived over the tunnel; failures are logged.
void process_tunnel_inbound(Session& s, base::ByteView pdu);

// Where a wave may go over the lossy tunnel: the format number the client confirmed on
// "AUDIO_PLAYBACK_DVC" and the channel id of "AUDIO_PLAYBACK_LOSSY_DVC". None (the wave goes on
// the static sound channel) unless a Soft-Sync moved the lossy channel onto a bound, live tunnel,
// the channel is open, and the confirmed format is the sound the static channel streams in (the
// waves are encoded for that channel's format).
struct LossyAudioTarget {
  std::uint16_t format_no = 0;
  std::uint32_t channel_id = 0;
};
std::optional<LossyAudioTarget> lossy_audio_target(Session& s);

// One wave as a Wave2 PDU on the lossy channel, shipped over the tunnel.
base::Status route_lossy_audio_wave(Session& s, std::uint8_t block, std::uint32_t timestamp_ms,
                                    const LossyAudioTarget& target, base::ByteView wave);

// The session's UDP tunnel is gone (the listener gave it up or declared it dead, or the client's
// flow went away): the bound flag is lowered and every migrated channel comes back to TCP for the
// rest of the connection; graphics lower their over-UDP flag so the pipeline sends a key frame.
void on_udp_tunnel_lost(Session& s, std::string_view why);

}  // namespace tessel
