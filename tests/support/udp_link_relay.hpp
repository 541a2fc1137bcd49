// Test support: a shaped datagram link on loopback, standing in for a network emulator. A relay
// between a client and a UDP server: every datagram either way is held for a one-way delay and
// lost with a given probability (seeded pseudo-random, so a run can be repeated). The client
// sends to address(); the server sees the relay's second socket as its peer.
#pragma once

#include <poll.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <random>
#include <thread>

#include "common/base/bytes.hpp"

namespace kx_test {

class UdpLinkRelay {
 public:
  using udp = asio::ip::udp;
  using Clock = std::chrono::steady_clock;

  // Datagrams counted per direction.
  struct Counts {
    std::atomic<std::uint64_t> forwarded{0};
    std::atomic<std::uint64_t> dropped{0};
  };

  UdpLinkRelay(udp::endpoint server, int one_way_ms, double loss, std::uint32_t seed = 7)
      : server_(server),
        delay_(one_way_ms),
        loss_(loss),
        seed_(seed),
        client_side_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        server_side_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    client_side_.non_blocking(true);
    server_side_.non_blocking(true);
    th_ = std::thread([this] { run(); });
  }
  ~UdpLinkRelay() {
    stop_ = true;
    th_.join();
  }
  UdpLinkRelay(const UdpLinkRelay&) = delete;
  UdpLinkRelay& operator=(const UdpLinkRelay&) = delete;

  udp::endpoint address() const { return client_side_.local_endpoint(); }
  // The loss probability may change while the link runs (e.g. once a handshake is through).
  void set_loss(double loss) { loss_ = loss; }
  const Counts& to_server() const { return to_server_; }
  const Counts& to_client() const { return to_client_; }

 private:
  struct Pending {
    Clock::time_point at;
    bool to_server;
    base::Bytes d;
  };
  void run() {
    std::deque<Pending> q;
    std::mt19937 rng(seed_);
    std::uniform_real_distribution<double> u(0, 1);
    std::array<std::uint8_t, 2048> buf;
    while (!stop_) {
      pollfd fds[2] = {{client_side_.native_handle(), POLLIN, 0},
                       {server_side_.native_handle(), POLLIN, 0}};
      poll(fds, 2, 1);
      for (int side = 0; side < 2; ++side) {
        auto& s = side == 0 ? client_side_ : server_side_;
        auto& counts = side == 0 ? to_server_ : to_client_;
        for (;;) {
          udp::endpoint from;
          asio::error_code ec;
          size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
          if (ec) break;
          if (side == 0) client_ = from;
          if (u(rng) < loss_.load()) {
            ++counts.dropped;
            continue;
          }
          ++counts.forwarded;
          q.push_back(
              {Clock::now() + delay_, side == 0, base::Bytes(buf.begin(), buf.begin() + n)});
        }
      }
      // One delay for all, so the queue stays in time order.
      auto t = Clock::now();
      while (!q.empty() && q.front().at <= t) {
        asio::error_code ec;
        if (q.front().to_server)
          server_side_.send_to(asio::buffer(q.front().d), server_, 0, ec);
        else if (client_.port() != 0)
          client_side_.send_to(asio::buffer(q.front().d), client_, 0, ec);
        q.pop_front();
      }
    }
  }

  udp::endpoint server_, client_;
  std::chrono::milliseconds delay_;
  std::atomic<double> loss_;
  std::uint32_t seed_;
  asio::io_context io_;
  udp::socket client_side_, server_side_;
  Counts to_server_, to_client_;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

}  // namespace kx_test
