// The reliable UDP flow through a shaped link: the real listener loop (run_recv_loop) on
// loopback, the tests' independent initiator (TLS on the reliable flow, tunnel bound by cookie)
// and between them a relay that delays every datagram by a one-way delay and loses a seeded
// pseudo-random share of them, both ways, from the first SYN on. A stream of sequence-numbered
// tunnel messages of varying size goes each way; every byte must arrive, in order, once.
#include <gtest/gtest.h>
#include <poll.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <thread>

#include "server/rdp/server/multitransport/listener.hpp"
#include "tests/support/tls_test_context.hpp"
#include "tests/support/udp_initiator.hpp"
#include "tests/support/udp_link_relay.hpp"

using namespace tessel::multitransport;
using base::Bytes;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMessages = 300;

// Message `i` of stream `stream`: its sequence number first, then bytes that depend on both, so a
// message out of place, repeated or cut shows.
Bytes message(std::uint8_t stream, std::uint32_t i) {
  Bytes m(8 + (i * 379u + stream * 101u) % 2040u);
  for (size_t k = 0; k < m.size(); ++k) m[k] = static_cast<std::uint8_t>(i * 31u + k * 7u + stream);
  for (int s = 0; s < 4; ++s) m[static_cast<size_t>(s)] = static_cast<std::uint8_t>(i >> (8 * s));
  m[4] = stream;
  return m;
}

std::uint32_t seq_of(const Bytes& m) {
  return m.size() < 4 ? 0xFFFFFFFFu
                      : (m[0] | (m[1] << 8) | (m[2] << 16) | (std::uint32_t{m[3]} << 24));
}

// The first place where `got` differs from the expected stream, for the failure message.
std::string first_difference(const std::vector<Bytes>& got, std::uint8_t stream) {
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != message(stream, static_cast<std::uint32_t>(i)))
      return "message " + std::to_string(i) + " has sequence " + std::to_string(seq_of(got[i])) +
             " and " + std::to_string(got[i].size()) + " bytes";
  return "none in the " + std::to_string(got.size()) + " received";
}

struct Row {
  int one_way_ms;
  double loss;
};

}  // namespace

TEST(UdpShapedLink, ReliableFlowDeliversEveryByteInOrderBothWays) {
  const Row rows[] = {{5, 0.01}, {5, 0.05}, {25, 0.01}, {25, 0.05}};
  for (const Row& row : rows) {
    SCOPED_TRACE("one-way " + std::to_string(row.one_way_ms) + " ms, loss " +
                 std::to_string(row.loss));
    asio::io_context io;
    CookieRegistry registry;
    auto [in_tx, inbound] = runtime::unbounded_channel<Bytes>();
    Cookie cookie{};
    cookie.fill(0x5C);
    auto bound = registry.register_cookie(cookie, 17, std::move(in_tx));
    auto [tun_tx, tun_rx] = tunnel_channel();
    auto sock = bind_udp(io.get_executor(), Address(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(sock);
    auto retransmits = std::make_shared<std::atomic<std::uint64_t>>(0);
    ListenerCore core({}, {}, kx_test::make_tls_server_context(), registry, retransmits);
    asio::co_spawn(io, run_recv_loop(*sock, core, std::move(tun_rx)), asio::detached);
    std::thread server([&] { io.run(); });
    kx_test::UdpLinkRelay relay(sock->local_endpoint(), row.one_way_ms, row.loss,
                                static_cast<std::uint32_t>(row.one_way_ms * 1000 + row.loss * 100));

    asio::io_context cio;
    asio::ip::udp::socket cs(cio, Address(asio::ip::make_address("127.0.0.1"), 0));
    cs.non_blocking(true);
    kx_test::TunnelClient c(cookie, 17);
    const auto t0 = Clock::now();
    auto ms = [&] {
      return static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
    };
    auto send_all = [&](const std::vector<Bytes>& v) {
      for (const auto& d : v) {
        asio::error_code ec;
        cs.send_to(asio::buffer(d), relay.address(), 0, ec);
      }
    };
    send_all({c.syn()});
    std::vector<Bytes> at_server;
    std::uint32_t up = 0, down = 0;
    std::optional<std::uint64_t> bound_at;
    std::array<std::uint8_t, 2048> buf;
    // Generous: CI runs this on a loaded machine; a healthy run takes a second or two per row.
    while (ms() < 45000 && (at_server.size() < kMessages || c.received().size() < kMessages)) {
      pollfd fd{cs.native_handle(), POLLIN, 0};
      poll(&fd, 1, 2);
      for (;;) {
        Address from;
        asio::error_code ec;
        size_t n = cs.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) break;
        send_all(c.on_datagram(base::ByteView(buf.data(), n), ms()));
      }
      send_all(c.tick(ms()));
      while (auto m = inbound.try_recv()) at_server.push_back(std::move(*m));
      if (!c.create_response()) continue;
      if (!bound_at) bound_at = ms();
      // Both ways at once, each with a bounded number of messages in flight (the listener's
      // tunnel buffer is bounded too).
      while (up < kMessages && up - at_server.size() < 48)
        send_all(c.send_data(message(1, up++), ms()));
      while (down < kMessages && down - c.received().size() < 48)
        tun_tx.send({cookie, message(2, down++)});
    }
    const auto elapsed = ms();
    asio::post(io, [&] { sock->close(); });
    server.join();

    size_t bytes_up = 0, bytes_down = 0;
    for (std::uint32_t i = 0; i < kMessages; ++i) {
      bytes_up += message(1, i).size();
      bytes_down += message(2, i).size();
    }
    std::printf(
        "[shaped link] one-way %d ms loss %.0f %%: bound after %llu ms; %zu/%d messages (%zu "
        "bytes) up, %zu/%d (%zu "
        "bytes) down in %llu ms; relay dropped %llu of %llu to the server, %llu of %llu to the "
        "client; server "
        "retransmitted %llu\n",
        row.one_way_ms, row.loss * 100, static_cast<unsigned long long>(bound_at.value_or(0)),
        at_server.size(), kMessages, bytes_up, c.received().size(), kMessages, bytes_down,
        static_cast<unsigned long long>(elapsed),
        static_cast<unsigned long long>(relay.to_server().dropped.load()),
        static_cast<unsigned long long>(relay.to_server().dropped + relay.to_server().forwarded),
        static_cast<unsigned long long>(relay.to_client().dropped.load()),
        static_cast<unsigned long long>(relay.to_client().dropped + relay.to_client().forwarded),
        static_cast<unsigned long long>(retransmits->load()));

    ASSERT_TRUE(bound_at) << "TLS and the tunnel binding came up through the shaped link";
    EXPECT_TRUE(bound->load());
    // Every message, in order, each once and whole: the streams compare equal message by message.
    ASSERT_EQ(at_server.size(), size_t{kMessages}) << first_difference(at_server, 1);
    ASSERT_EQ(c.received().size(), size_t{kMessages}) << first_difference(c.received(), 2);
    for (std::uint32_t i = 0; i < kMessages; ++i) {
      ASSERT_EQ(at_server[i], message(1, i)) << first_difference(at_server, 1);
      ASSERT_EQ(c.received()[i], message(2, i)) << first_difference(c.received(), 2);
    }
    // At 5 % the link surely lost datagrams both ways, and the server repaired its side by
    // retransmission (at 1 % a short run may by chance lose none of the server's).
    if (row.loss < 0.05) continue;
    EXPECT_GT(relay.to_server().dropped.load(), 0u);
    EXPECT_GT(relay.to_client().dropped.load(), 0u);
    EXPECT_GT(retransmits->load(), 0u);
  }
}
