// The UDP transport as start-up sets it up: bound on the RDP listener's address with the real
// listener loop, its retransmissions counted into the pipeline's shared counter (the one the
// adaptive bitrate reads), and closed at the end of serving. Real sockets on loopback.
#include "server/src/udp_transport.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <thread>

#include "common/runtime/pool.hpp"
#include "tests/support/tls_test_context.hpp"
#include "tests/support/udp_initiator.hpp"

namespace quorix {
namespace {

using base::Bytes;
using Clock = std::chrono::steady_clock;

TlsMaterial test_material() {
  auto der = kx_test::make_test_cert_der();
  TlsMaterial m;
  m.config = security::TlsServerContext::create(std::vector<Bytes>{der.cert}, der.key).value();
  m.cert_der = der.cert;
  m.key_der = der.key;
  return m;
}

// A client that completes the RDPEUDP handshake and opens TLS, then stops acknowledging: the
// server's TLS flight is retransmitted, and every retransmission must reach the shared counter.
// The loop runs on a multi-threaded pool, as in the program (its worker pool).
TEST(UdpTransport, RetransmissionsReachTheAdaptiveBitrateCounter) {
  runtime::WorkerPool pool(runtime::PoolOptions{4, "udp-test", {}});
  Args a;
  a.bind.port = 0;  // any free port on 127.0.0.1
  PipelineCells cells;
  auto started = start_udp_transport(a, test_material(), cells, pool.executor());
  ASSERT_TRUE(started) << started.error().to_string();
  UdpTransport t = std::move(started).value();
  const auto server = t.socket->local_endpoint();

  asio::io_context cio;
  asio::ip::udp::socket cs(cio, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  cs.non_blocking(true);
  kx_test::TunnelClient c(std::array<std::uint8_t, 16>{}, 1);
  const auto t0 = Clock::now();
  auto ms = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
  };
  auto send_all = [&](const std::vector<Bytes>& v) {
    for (const auto& d : v) cs.send_to(asio::buffer(d), server);
  };
  send_all({c.syn()});
  std::array<std::uint8_t, 2048> buf;
  bool silent = false;
  while (ms() < 30000 && cells.shared_udp->load() == 0) {
    asio::ip::udp::endpoint from;
    asio::error_code ec;
    size_t n = cs.receive_from(asio::buffer(buf), from, 0, ec);
    if (!ec) {
      auto answer = c.on_datagram(base::ByteView(buf.data(), n), ms());
      // Everything up to the ClientHello goes out; from the server's first data on, silence.
      if (!silent) send_all(answer);
      if (c.flow().established() && n > 40) silent = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (!silent) send_all(c.tick(ms()));
    }
  }
  EXPECT_TRUE(c.flow().established());
  EXPECT_GT(cells.shared_udp->load(), 0u) << "the listener counts into a counter nobody reads";
  t.close();
  pool.stop();
}

}  // namespace
}  // namespace quorix
