// The UDP multitransport set-up of start-up: the listener bound on the RDP listener's address
// and port, with DTLS for the lossy flow from the server's certificate and key, its cookie
// registry and tunnel channel, and its receive loop spawned on the given executor.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <memory>

#include "common/base/result.hpp"
#include "common/runtime/channel.hpp"
#include "server/rdp/server/multitransport/listener.hpp"
#include "server/src/args.hpp"
#include "server/src/display_pipeline.hpp"
#include "server/src/tls_material.hpp"

namespace quorix {

struct UdpTransport {
  std::shared_ptr<asio::ip::udp::socket> socket;
  std::shared_ptr<tessel::multitransport::ListenerCore> core;
  std::shared_ptr<tessel::multitransport::CookieRegistry> registry;
  runtime::Sender<tessel::multitransport::TunnelOutbound> tunnel_tx;
  // Closes the socket on the loop's own executor (at once when called there); the loop then ends.
  void close();
};

// Binds the listener and spawns its loop on `ex`. Its retransmissions count into
// `cells.shared_udp`, the counter the adaptive bitrate reads. Fails only when the bind does.
base::Result<UdpTransport> start_udp_transport(const Args& a, const TlsMaterial& tls,
                                               const PipelineCells& cells,
                                               asio::any_io_executor ex);

}  // namespace quorix
