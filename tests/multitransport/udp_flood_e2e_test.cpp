// Floods and peer-holding hosts against the real kx-rdpd (--enable-udp-multitransport, sim
// desktop), from many loopback source addresses (all of 127.0.0.0/8 is loopback here):
// - 4,000 SYN-flagged datagrams a second from 50 addresses (8-byte ones that do not decode and
//   padded SYNs that do) while six initiators each answer their SYN+ACK only 50 ms later: they
//   still complete the handshake and TLS;
// - one host completing handshakes from four addresses and hundreds of ports as fast as it can,
//   acknowledging every peer it holds every 250 ms: a newcomer from another address still gets
//   its SYN+ACK and TLS, and a proven peer that never binds a session's tunnel is gone after
//   10 s however busy it keeps its flow (its repeated SYN is then answered afresh).
// Own HOME and port.
#include <gtest/gtest.h>
#include <poll.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <thread>

// Before the real-peer header, whose X11 headers define Status.
#include "tests/support/udp_initiator.hpp"
// clang-format off
#include "tests/support/rdpd_process.hpp"
// clang-format on

namespace {

namespace pr = kxtest::peer;
using base::Bytes;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using udp = asio::ip::udp;

struct Server {
  pr::TempHome home;
  std::uint16_t port = pr::free_loopback_port();
  std::unique_ptr<pr::Process> process;
  udp::endpoint target() const { return udp::endpoint(asio::ip::make_address("127.0.0.1"), port); }
  bool start() {
    process = pr::start_rdpd(home.path(), port, {"--enable-udp-multitransport"},
                             {{"QUORIX_PLATFORM", "sim"}});
    return pr::wait_listening(home.path(), 20s);
  }
  ~Server() {
    if (process) {
      process->signal(SIGTERM);
      process->wait(5s);
    }
  }
};

udp::socket socket_on(asio::io_context& io, const std::string& ip) {
  udp::socket s(io, udp::endpoint(asio::ip::make_address(ip), 0));
  s.non_blocking(true);
  return s;
}

// Waits until `s` is readable or `limit` passes.
bool readable(udp::socket& s, std::chrono::milliseconds limit) {
  pollfd p{s.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

std::uint32_t get32(base::ByteView d, size_t at) {
  return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) |
         (std::uint32_t{d[at + 2]} << 8) | d[at + 3];
}
// Stops and joins a helper thread however the test leaves its scope.
struct Joined {
  std::atomic<bool>& stop;
  std::thread& thread;
  ~Joined() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

bool is_synack(base::ByteView d) { return d.size() >= 16 && (d[7] & 0x01) && (d[7] & 0x04); }

// One initiator with the tests' own RDPEUDP and TLS client: its SYN, then (after `answer_delay`
// from the SYN+ACK) its answer and TLS. True when TLS came up within `limit`.
bool handshake(asio::io_context& io, const udp::endpoint& target, const std::string& ip,
               std::uint32_t isn, std::chrono::milliseconds answer_delay,
               std::chrono::milliseconds limit) {
  udp::socket s = socket_on(io, ip);
  kx_test::TunnelClient c(std::array<std::uint8_t, 16>{}, 1, isn);
  const auto t0 = Clock::now();
  auto ms = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
  };
  std::optional<Clock::time_point> hold_until;
  std::deque<Bytes> held;
  auto send = [&](std::vector<Bytes> v) {
    for (auto& d : v) held.push_back(std::move(d));
    if (hold_until && Clock::now() < *hold_until) return;
    for (const auto& d : held) {
      asio::error_code ec;
      s.send_to(asio::buffer(d), target, 0, ec);
    }
    held.clear();
  };
  send({c.syn()});
  std::array<std::uint8_t, 2048> buf;
  while (Clock::now() - t0 < limit && !c.tls_up()) {
    if (readable(s, 2ms)) {
      for (;;) {
        udp::endpoint from;
        asio::error_code ec;
        const size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) break;
        const bool first_synack = !c.flow().established();
        auto replies = c.on_datagram(base::ByteView(buf.data(), n), ms());
        if (first_synack && c.flow().established()) hold_until = Clock::now() + answer_delay;
        send(std::move(replies));
      }
    }
    send(c.tick(ms()));
  }
  return c.tls_up();
}

}  // namespace

TEST(UdpFloodE2e, DelayedAnswersCompleteDuringASynFloodFromFiftyAddresses) {
  Server server;
  ASSERT_TRUE(server.start()) << pr::slurp(server.home.path() / "server.out");
  const udp::endpoint target = server.target();

  std::atomic<bool> stop{false};
  std::atomic<long> flooded{0};
  std::thread flood([&] {
    asio::io_context fio;
    std::vector<udp::socket> socks;
    for (int i = 0; i < 50; ++i)
      socks.push_back(socket_on(fio, "127.0.0." + std::to_string(10 + i)));
    kx_test::UdpFlowClient maker(0x7000);
    const Bytes padded = maker.syn(true, 60);
    const Bytes tiny = {0, 0, 0, 0, 0, 64, 0, 0x01};
    // 4,000 a second: datagram n is due n × 250 µs after the start, sent in bursts of 20.
    const auto start = Clock::now();
    long n = 0;
    while (!stop) {
      for (int b = 0; b < 20; ++b, ++n) {
        asio::error_code ec;
        socks[static_cast<size_t>(n) % socks.size()].send_to(asio::buffer(n % 2 ? tiny : padded),
                                                             target, 0, ec);
      }
      flooded = n;
      std::this_thread::sleep_until(start + std::chrono::microseconds(n * 250));
    }
  });
  Joined joined{stop, flood};
  std::this_thread::sleep_for(1s);  // the flood is in full swing

  asio::io_context io;
  int completed = 0;
  const auto t0 = Clock::now();
  const long before = flooded;
  for (int i = 0; i < 6; ++i) {
    completed += handshake(io, target, "127.0.0." + std::to_string(100 + i),
                           0x1000u * static_cast<unsigned>(i + 1), 50ms, 5s);
    std::this_thread::sleep_for(300ms);  // spread over the flood
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const long during = flooded - before;
  stop = true;
  flood.join();
  std::printf(
      "[udp flood] %d of 6 delayed handshakes completed; flood %.0f datagrams/s over %.1f s\n",
      completed, during / secs, secs);
  EXPECT_GE(completed, 5);
  EXPECT_GE(during / secs, 3000.0) << "the flood ran at its rate";
  EXPECT_TRUE(server.process->running()) << pr::slurp(server.home.path() / "server.out");
}

TEST(UdpFloodE2e, AHostHoldingAllThePeersItCanLocksNobodyOutAndUnboundPeersExpire) {
  Server server;
  ASSERT_TRUE(server.start()) << pr::slurp(server.home.path() / "server.out");
  const udp::endpoint target = server.target();

  // The holder: rounds of 320 handshakes (four addresses, 80 fresh ports each), every flow it
  // opened in the last two rounds acknowledged every 250 ms.
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::atomic<long> proven{0};
  std::thread holder([&] {
    asio::io_context hio;
    struct Flow {
      udp::socket sock;
      kx_test::UdpFlowClient flow;
    };
    std::deque<std::vector<Flow>> generations;
    std::array<std::uint8_t, 2048> buf;
    std::uint32_t isn = 0x20000;
    while (!stop) {
      if (generations.size() == 2) generations.pop_front();  // at most 640 sockets open
      std::vector<Flow> g;
      for (int i = 0; i < 320 && !stop; ++i) {
        Flow f{socket_on(hio, "127.0.0." + std::to_string(20 + i % 4)),
               kx_test::UdpFlowClient(isn += 0x100)};
        (void)f.flow.send(Bytes(12, 0x5A), 0);
        const Bytes syn = f.flow.syn(true, 60);
        asio::error_code ec;
        f.sock.send_to(asio::buffer(syn), target, 0, ec);
        if (readable(f.sock, 100ms)) {
          udp::endpoint from;
          const size_t n = f.sock.receive_from(asio::buffer(buf), from, 0, ec);
          if (!ec && is_synack(base::ByteView(buf.data(), n))) {
            for (const auto& d : f.flow.receive(base::ByteView(buf.data(), n), 0))
              f.sock.send_to(asio::buffer(d), target, 0, ec);
            ++proven;
          }
        }
        g.push_back(std::move(f));
      }
      generations.push_back(std::move(g));
      ++rounds;
      for (int k = 0; k < 4 && !stop; ++k) {
        for (auto& gen : generations)
          for (auto& f : gen) {
            asio::error_code ec;
            const Bytes ack = f.flow.keepalive();
            f.sock.send_to(asio::buffer(ack), target, 0, ec);
          }
        std::this_thread::sleep_for(250ms);
      }
    }
  });
  Joined joined{stop, holder};
  for (auto end = Clock::now() + 30s; rounds < 1 && Clock::now() < end;)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(rounds.load(), 1);

  asio::io_context io;
  // The newcomer from another address.
  const bool newcomer = handshake(io, target, "127.0.0.30", 0x30000, 0ms, 8s);
  EXPECT_TRUE(newcomer)
      << "a newcomer gets its SYN+ACK and TLS while one host holds all the peers it can";

  // A proven peer that never binds: it keeps acknowledging, and after 10 s its SYN repeated from
  // the same port is answered with a fresh number, no longer by the state it held.
  udp::socket probe = socket_on(io, "127.0.0.31");
  kx_test::UdpFlowClient pflow(0x31000);
  (void)pflow.send(Bytes(12, 0x5A), 0);
  const Bytes psyn = pflow.syn(true, 60);
  std::array<std::uint8_t, 2048> buf;
  auto synack_number = [&]() -> std::optional<std::uint32_t> {
    for (auto end = Clock::now() + 3s; Clock::now() < end;) {
      asio::error_code ec;
      probe.send_to(asio::buffer(psyn), target, 0, ec);
      for (auto wait_end = Clock::now() + 300ms; Clock::now() < wait_end;) {
        if (!readable(probe, 50ms)) continue;
        udp::endpoint from;
        const size_t n = probe.receive_from(asio::buffer(buf), from, 0, ec);
        if (!ec && is_synack(base::ByteView(buf.data(), n))) {
          const Bytes synack(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
          if (!pflow.established())
            for (const auto& d : pflow.receive(synack, 0))
              probe.send_to(asio::buffer(d), target, 0, ec);
          return get32(synack, 8);
        }
      }
    }
    return std::nullopt;
  };
  const auto first = synack_number();
  ASSERT_TRUE(first) << "the probe's first SYN is answered while the host holds its peers";
  const auto proven_at = Clock::now();

  for (auto next = Clock::now(); Clock::now() < proven_at + 11500ms; next += 250ms) {
    asio::error_code ec;
    probe.send_to(asio::buffer(pflow.keepalive()), target, 0, ec);
    std::this_thread::sleep_until(next + 250ms);
  }
  while (readable(probe, 0ms)) {
    udp::endpoint from;
    asio::error_code ec;
    (void)probe.receive_from(asio::buffer(buf), from, 0, ec);
  }
  const auto again = synack_number();
  stop = true;
  holder.join();
  std::printf("[udp hold] the holder proved %ld handshakes in %d rounds\n", proven.load(),
              rounds.load());
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *first) << "the unbound peer was still held after 11.5 s";
  EXPECT_GE(proven.load(), 500) << "the holder kept completing handshakes";
  EXPECT_TRUE(server.process->running()) << pr::slurp(server.home.path() / "server.out");
}
