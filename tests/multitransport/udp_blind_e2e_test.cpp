// Blind senders against the real kx-rdpd (--enable-udp-multitransport, sim desktop): senders
// that never saw the server's SYN+ACK (as one with a forged source address would be) open with
// a SYN and then send a TLS ClientHello or, on a lossy flow, a DTLS ClientHello, guessing the
// server's initial sequence number; over 62 s each gets back no more bytes than it sent. A real
// initiator started during the flood still completes the handshake and TLS. And a SYN flood is
// handled off the main thread, which runs the session engine. Own HOME and port.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/security/tls.hpp"
#include "tests/multitransport/dtls_client.hpp"
#include "tests/support/rdpd_process.hpp"
#include "tests/support/udp_initiator.hpp"

namespace {

namespace pr = kxtest::peer;
using base::Bytes;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using udp = asio::ip::udp;

Bytes blind_data(std::uint32_t ack_guess, std::uint32_t seq, base::ByteView payload) {
  Bytes d = {static_cast<std::uint8_t>(ack_guess >> 24),
             static_cast<std::uint8_t>(ack_guess >> 16),
             static_cast<std::uint8_t>(ack_guess >> 8),
             static_cast<std::uint8_t>(ack_guess),
             0,
             64,
             0,
             0x0C,
             0,
             0,
             0,
             0};
  for (int i = 0; i < 2; ++i)
    for (int sh = 24; sh >= 0; sh -= 8) d.push_back(static_cast<std::uint8_t>(seq >> sh));
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

// CPU time (user + system, clock ticks) of one thread of a process.
long thread_cpu(int pid, const std::string& tid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + tid + "/stat");
  std::string line;
  std::getline(f, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

// The main thread's CPU time and that of all the others.
std::pair<long, long> cpu_split(int pid) {
  long main = 0, others = 0;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    const std::string tid = e.path().filename().string();
    (tid == std::to_string(pid) ? main : others) += thread_cpu(pid, tid);
  }
  return {main, others};
}

struct Blind {
  const char* name;
  bool lossy;
  std::uint16_t syn_len;
  std::unique_ptr<udp::socket> sock;
  Bytes hello;
  size_t in = 0;   // bytes it sent
  size_t out = 0;  // bytes it got back
};

TEST(UdpBlindE2e, BlindSendersGetBackNoMoreThanTheySentAndARealInitiatorStillGetsIn) {
  pr::TempHome home;
  const auto port = pr::free_loopback_port();
  ASSERT_NE(port, 0);
  std::vector<std::string> args{"--enable-udp-multitransport"};
  pr::Env env{{"QUORIX_PLATFORM", "sim"}, {"QUORIX_LOG", "debug"}};
  auto server = pr::start_rdpd(home.path(), port, args, env);
  ASSERT_TRUE(pr::wait_listening(home.path(), 15s)) << pr::slurp(home.path() / "server.out");
  const udp::endpoint target(asio::ip::make_address("127.0.0.1"), port);

  asio::io_context io;
  security::TlsClientOptions o;
  o.verify = false;
  auto tls_ctx = std::move(security::TlsClientContext::create(o)).value();
  auto tls = std::move(security::TlsSession::client(tls_ctx)).value();
  (void)tls.handshake();
  const Bytes tls_hello = tls.take_output();
  kx_test::Client dtls;
  dtls.step();
  const Bytes dtls_hello = dtls.take();
  ASSERT_FALSE(tls_hello.empty());
  ASSERT_FALSE(dtls_hello.empty());

  std::vector<Blind> senders;
  senders.push_back({"TLS, 60-byte SYN", false, 60, nullptr, tls_hello});
  senders.push_back({"TLS, full-size SYN", false, 1232, nullptr, tls_hello});
  senders.push_back({"DTLS, 60-byte SYN", true, 60, nullptr, dtls_hello});
  senders.push_back({"DTLS, full-size SYN", true, 1232, nullptr, dtls_hello});
  for (auto& b : senders) {
    b.sock =
        std::make_unique<udp::socket>(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    b.sock->non_blocking(true);
  }
  auto send = [&](Blind& b, const Bytes& d) {
    b.sock->send_to(asio::buffer(d), target);
    b.in += d.size();
  };
  auto drain = [&](Blind& b) {
    std::array<std::uint8_t, 2048> buf;
    for (;;) {
      udp::endpoint from;
      asio::error_code ec;
      size_t n = b.sock->receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) break;
      b.out += n;
    }
  };
  kx_test::UdpFlowClient syn_maker(0x5000);
  for (auto& b : senders) {
    send(b, syn_maker.syn(true, b.syn_len, b.lossy));
    std::this_thread::sleep_for(20ms);
    // The sender never reads the SYN+ACK: it guesses the server's number (0, -1 and the
    // first few of a counter) and sends its hello.
    for (std::uint32_t guess : {0u, 0xFFFFFFFFu, 1u, 2u, 3u})
      send(b, blind_data(guess, 0x5001, b.hello));
  }

  // A real initiator during the flood: handshake and TLS (its cookie is unknown, so no tunnel).
  kx_test::TunnelClient real(std::array<std::uint8_t, 16>{}, 1);
  udp::socket rs(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  rs.non_blocking(true);
  const auto t0 = Clock::now();
  auto ms = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
  };
  auto real_send = [&](const std::vector<Bytes>& v) {
    for (const auto& d : v) rs.send_to(asio::buffer(d), target);
  };
  real_send({real.syn()});
  auto last_repeat = Clock::now();
  while (Clock::now() - t0 < 62s) {
    for (auto& b : senders) drain(b);
    std::array<std::uint8_t, 2048> buf;
    udp::endpoint from;
    asio::error_code ec;
    size_t n = rs.receive_from(asio::buffer(buf), from, 0, ec);
    if (!ec)
      real_send(real.on_datagram(base::ByteView(buf.data(), n), ms()));
    else
      real_send(real.tick(ms()));
    if (Clock::now() - last_repeat > 2s) {
      // The blind senders keep at it: the hello again, and now and then a fresh SYN.
      last_repeat = Clock::now();
      for (auto& b : senders) {
        if (ms() % 3 == 0) send(b, syn_maker.syn(true, b.syn_len, b.lossy));
        send(b, blind_data(1, 0x5001, b.hello));
      }
    }
    std::this_thread::sleep_for(2ms);
  }
  for (auto& b : senders) drain(b);
  server->signal(SIGTERM);
  server->wait(5s);

  EXPECT_TRUE(real.tls_up()) << "a real initiator completes the handshake and TLS during the flood";
  for (const auto& b : senders) {
    std::printf("[udp blind] %s: sent %zu bytes, got back %zu\n", b.name, b.in, b.out);
    EXPECT_LE(b.out, b.in) << b.name;
  }
}

// The session engine runs on the main thread; the UDP listener's work must not. A bounded
// flood of full-size SYNs from many ports costs the worker threads CPU time, the main thread
// next to none.
TEST(UdpBlindE2e, SynFloodIsHandledOffTheMainThread) {
  pr::TempHome home;
  const auto port = pr::free_loopback_port();
  ASSERT_NE(port, 0);
  std::vector<std::string> args{"--enable-udp-multitransport"};
  pr::Env env{{"QUORIX_PLATFORM", "sim"}};
  auto server = pr::start_rdpd(home.path(), port, args, env);
  ASSERT_TRUE(pr::wait_listening(home.path(), 15s)) << pr::slurp(home.path() / "server.out");
  std::this_thread::sleep_for(500ms);  // start-up's own work is done

  asio::io_context io;
  const udp::endpoint target(asio::ip::make_address("127.0.0.1"), port);
  std::vector<udp::socket> socks;
  for (int i = 0; i < 64; ++i)
    socks.emplace_back(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  kx_test::UdpFlowClient maker;
  const Bytes syn = maker.syn(true, 1232);
  const auto before = cpu_split(server->pid());
  // 200,000 SYNs at most 50,000 a second, and until the listener has spent a second on them.
  long spent = 0;
  const auto start = Clock::now();
  for (int n = 0; n < 200000 && spent < 100; ++n) {
    asio::error_code ec;
    socks[static_cast<size_t>(n) % socks.size()].send_to(asio::buffer(syn), target, 0, ec);
    if (n % 1000 == 999) {
      const auto due = start + std::chrono::milliseconds((n + 1) / 50);
      std::this_thread::sleep_until(due);
      const auto now = cpu_split(server->pid());
      spent = (now.first - before.first) + (now.second - before.second);
    }
  }
  std::this_thread::sleep_for(300ms);
  const auto after = cpu_split(server->pid());
  server->signal(SIGTERM);
  server->wait(5s);
  const long main = after.first - before.first;
  const long others = after.second - before.second;
  std::printf("[udp flood] CPU ticks during the flood: main thread %ld, other threads %ld\n", main,
              others);
  ASSERT_GE(others + main, 20) << "the flood did not reach the listener";
  EXPECT_LE(main * 5, others) << "the main thread (the session engine) did the listener's work";
}

}  // namespace
