#include "server/rdp/server/session_udp.hpp"

#include "common/base/log.hpp"
#include "server/rdp/server/channels.hpp"

namespace tessel {

namespace {
constexpr std::string_view kTarget = "tessel_server::server";
using base::log::kv;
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

}  // namespace tessel
