// GCC 12 reports a false mismatched new/delete inside the coroutine frames of asio awaitables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "server/src/udp_transport.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/strand.hpp>
#include <chrono>

#include "common/base/log.hpp"

namespace quorix {
namespace {

constexpr std::string_view kTarget = "quorix";
namespace mt = tessel::multitransport;
using base::log::kv;

}  // namespace

void UdpTransport::close() {
  if (!socket) return;
  asio::dispatch(socket->get_executor(), [s = socket] {
    asio::error_code ec;
    s->close(ec);
  });
}

base::Result<UdpTransport> start_udp_transport(const Args& a, const TlsMaterial& tls,
                                               const PipelineCells& cells,
                                               asio::any_io_executor ex) {
  mt::ListenerConfig cfg;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  cfg.server_isn_seed =
      since_epoch.count() < 0
          ? 0
          : static_cast<std::uint32_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() %
                1000000000);
  UdpTransport t;
  t.registry = std::make_shared<mt::CookieRegistry>();
  auto [tunnel_tx, tunnel_rx] = mt::tunnel_channel();
  std::shared_ptr<const mt::DtlsServerContext> dtls;
  if (auto d = mt::DtlsServerContext::from_der(tls.cert_der, tls.key_der)) {
    dtls = std::move(d).value();
  } else {
    KX_WARN(kTarget,
            "could not build DTLS server context for the lossy UDP flow; lossy stays observe-only",
            kv("error", d.error().to_string()));
  }
  const mt::Address udp_addr(asio::ip::make_address(a.bind.ip_string()), a.bind.port);
  // The socket lives on a strand of `ex` (a multi-threaded pool in the program): the loop and
  // close() never touch it from two threads at once.
  auto sock = mt::bind_udp(asio::make_strand(ex), udp_addr);
  if (!sock) return std::move(sock).take_error();
  t.socket = std::make_shared<asio::ip::udp::socket>(std::move(sock).value());
  // The shared counter, so the adaptive bitrate sees the tunnel's retransmissions.
  t.core = std::make_shared<mt::ListenerCore>(cfg, mt::ListenerKnobs::from_env(), tls.config,
                                              *t.registry, cells.shared_udp, dtls);
  asio::co_spawn(
      t.socket->get_executor(),
      [](std::shared_ptr<asio::ip::udp::socket> s, std::shared_ptr<mt::ListenerCore> core,
         runtime::Receiver<mt::TunnelOutbound> rx) -> asio::awaitable<void> {
        co_await mt::run_recv_loop(*s, *core, std::move(rx));
      }(t.socket, t.core, std::move(tunnel_rx)),
      asio::detached);
  t.tunnel_tx = std::move(tunnel_tx);
  return t;
}

}  // namespace quorix
