// The session's side of the UDP tunnel: dynamic-channel PDUs of migrated channels go to the UDP
// listener task as TunnelOutbound messages named by this session's cookie; PDUs that arrive over
// the tunnel are processed by the DRDYNVC server as if they had come on the static channel, and
// its replies go back over the tunnel.
#pragma once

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

}  // namespace tessel
