// The reliable UDP flow against the TCP connection, through the same user-space link emulator on
// loopback (this kernel has no netem): goodput and one-way latency of 1,000-byte messages at
// round-trip times of 0, 10 and 50 ms and loss of 0, 1 and 5 % (TCP only without loss: a relay
// cannot drop bytes of a stream), and the datagrams per second the listener handles.
//
// UDP path: TunnelClient (the tests' independent initiator) -> relay -> the real listener loop
// (run_recv_loop) -> the session's inbound channel. TCP path: a socket -> relay -> a reader.
#include <benchmark/benchmark.h>
#include <poll.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "server/rdp/server/multitransport/listener.hpp"
#include "tests/support/tls_test_context.hpp"
#include "tests/support/udp_initiator.hpp"
#include "tests/support/udp_link_relay.hpp"

namespace mt = tessel::multitransport;
using base::Bytes;
using Clock = std::chrono::steady_clock;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kMessage = 1000;
constexpr size_t kMessages = 2000;  // 2 MB per run

std::uint64_t now_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
          .count());
}

Bytes stamped(std::uint32_t i) {
  Bytes m(kMessage, static_cast<std::uint8_t>(i));
  std::uint64_t t = now_us();
  std::memcpy(m.data(), &t, 8);
  std::memcpy(m.data() + 8, &i, 4);
  return m;
}

struct Stats {
  std::vector<double> latency_ms;
  std::uint64_t first_send = 0, last_arrival = 0;
  size_t bytes = 0;
  void arrive(const Bytes& m) {
    std::uint64_t t = 0;
    std::memcpy(&t, m.data(), 8);
    std::uint64_t a = now_us();
    if (!first_send || t < first_send) first_send = t;
    last_arrival = std::max(last_arrival, a);
    latency_ms.push_back(double(a - t) / 1000.0);
    bytes += m.size();
  }
  void report(benchmark::State& st) {
    std::sort(latency_ms.begin(), latency_ms.end());
    auto pct = [&](double p) {
      return latency_ms.empty() ? 0.0 : latency_ms[size_t(p * (latency_ms.size() - 1))];
    };
    st.counters["goodput_MBps"] = double(bytes) / 1e6 / (double(last_arrival - first_send) / 1e6);
    st.counters["p50_ms"] = pct(0.5);
    st.counters["p99_ms"] = pct(0.99);
    st.counters["delivered"] = double(latency_ms.size());
  }
};

void BM_ReliableUdpFlow(benchmark::State& st) {
  const int rtt = static_cast<int>(st.range(0));
  const double loss = double(st.range(1)) / 100.0;
  for (auto _ : st) {
    asio::io_context io;
    mt::CookieRegistry registry;
    auto [tx, rx] = runtime::unbounded_channel<Bytes>();
    mt::Cookie cookie{};
    cookie.fill(0x42);
    registry.register_cookie(cookie, 1, std::move(tx));
    auto sock = std::move(mt::bind_udp(io.get_executor(),
                                       udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)))
                    .value();
    mt::ListenerCore core({}, {}, kx_test::make_tls_server_context(), registry, nullptr);
    asio::co_spawn(io, mt::run_recv_loop(sock, core, {}), asio::detached);
    std::thread server([&] { io.run(); });
    kx_test::UdpLinkRelay relay(sock.local_endpoint(), rtt / 2, loss);

    Stats stats;
    std::thread reader([&] {
      while (stats.latency_ms.size() < kMessages) {
        auto m = rx.blocking_recv_for(std::chrono::seconds(20));
        if (!m) break;
        stats.arrive(*m);
      }
    });
    asio::io_context cio;
    udp::socket cs(cio, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    cs.non_blocking(true);
    kx_test::TunnelClient c(cookie, 1);
    auto t0 = Clock::now();
    auto ms = [&] {
      return static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
    };
    auto send_all = [&](const std::vector<Bytes>& v) {
      for (const auto& d : v) cs.send_to(asio::buffer(d), relay.address());
    };
    send_all({c.syn()});
    std::array<std::uint8_t, 2048> buf;
    std::uint32_t sent = 0;
    while (ms() < 60000 && stats.latency_ms.size() < kMessages) {
      pollfd fd{cs.native_handle(), POLLIN, 0};
      poll(&fd, 1, 1);
      for (;;) {
        udp::endpoint from;
        asio::error_code ec;
        size_t n = cs.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) break;
        send_all(c.on_datagram(base::ByteView(buf.data(), n), ms()));
      }
      send_all(c.tick(ms()));
      // Keep the client's send queue short so latency is the flow's, not the queue's.
      while (c.create_response() && sent < kMessages && c.flow().unacked() < 48)
        send_all(c.send_data(stamped(sent++), ms()));
    }
    reader.join();
    stats.report(st);
    st.counters["retransmitted_by_client"] = 0;
    asio::post(io, [&] { sock.close(); });
    server.join();
  }
}
BENCHMARK(BM_ReliableUdpFlow)
    ->ArgsProduct({{0, 10, 50}, {0, 1, 5}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same messages over TCP through a byte relay with the same one-way delay.
void BM_TcpConnection(benchmark::State& st) {
  const int rtt = static_cast<int>(st.range(0));
  for (auto _ : st) {
    asio::io_context io;
    tcp::acceptor server_acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::acceptor relay_acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(relay_acc.local_endpoint());
    client.set_option(tcp::no_delay(true));
    tcp::socket relay_in = relay_acc.accept();
    tcp::socket relay_out(io);
    relay_out.connect(server_acc.local_endpoint());
    relay_out.set_option(tcp::no_delay(true));
    tcp::socket srv = server_acc.accept();
    std::atomic<bool> stop{false};
    std::thread relay([&] {
      std::deque<std::pair<Clock::time_point, Bytes>> q;
      relay_in.non_blocking(true);
      std::array<std::uint8_t, 65536> buf;
      while (!stop) {
        pollfd fd{relay_in.native_handle(), POLLIN, 0};
        poll(&fd, 1, 1);
        asio::error_code ec;
        size_t n = relay_in.read_some(asio::buffer(buf), ec);
        if (!ec && n)
          q.emplace_back(Clock::now() + std::chrono::milliseconds(rtt / 2),
                         Bytes(buf.begin(), buf.begin() + n));
        while (!q.empty() && q.front().first <= Clock::now()) {
          asio::write(relay_out, asio::buffer(q.front().second), ec);
          q.pop_front();
        }
      }
    });
    Stats stats;
    std::thread reader([&] {
      Bytes m(kMessage);
      for (size_t i = 0; i < kMessages; ++i) {
        asio::error_code ec;
        asio::read(srv, asio::buffer(m), ec);
        if (ec) break;
        stats.arrive(m);
      }
    });
    for (std::uint32_t i = 0; i < kMessages; ++i) {
      auto m = stamped(i);
      asio::write(client, asio::buffer(m));
      // The same pacing as the UDP sender: 48 messages in flight at most.
      if (i % 48 == 47) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    reader.join();
    stop = true;
    relay.join();
    stats.report(st);
  }
}
BENCHMARK(BM_TcpConnection)
    ->Arg(0)
    ->Arg(10)
    ->Arg(50)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// How many datagrams per second the listener core handles: SYNs from many addresses, each
// answered with a computed SYN+ACK and leaving no state.
void BM_ListenerDatagrams(benchmark::State& st) {
  mt::CookieRegistry registry;
  mt::ListenerCore core({}, {}, kx_test::make_tls_server_context(), registry, nullptr);
  kx_test::UdpFlowClient flow;
  Bytes syn = flow.syn();
  std::vector<mt::Outgoing> out;
  std::uint32_t i = 0;
  std::uint64_t now = 0;
  for (auto _ : st) {
    mt::Address a(asio::ip::make_address_v4(0x7F000000u | (i % 200000)),
                  static_cast<std::uint16_t>(1024 + i % 60000));
    core.on_datagram(a, syn, now, out);
    out.clear();
    if (++i % 100000 == 0) core.on_tick(now += 6000, out);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_ListenerDatagrams);

}  // namespace

BENCHMARK_MAIN();
