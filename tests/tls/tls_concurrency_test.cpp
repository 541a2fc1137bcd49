// One server context shared by several threads (the RDP listener and the UDP listener share
// it): concurrent handshakes and transfers on it must be race-free. Runs under ThreadSanitizer.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/security/tls.hpp"
#include "tests/support/tls_test_context.hpp"

namespace {


TEST(TlsConcurrency, SharedServerContext) {
  auto server = kx_test::make_tls_server_context();
  security::TlsClientOptions o;
  o.verify = false;
  auto client = security::TlsClientContext::create(o).value();
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        auto c = security::TlsSession::client(client).value();
        auto s = security::TlsSession::server(server).value();
        bool ok = false;
        for (int i = 0; i < 20 && !ok; ++i) {
          auto cd = c.handshake();
          s.put_input(c.take_output());
          auto sd = s.handshake();
          c.put_input(s.take_output());
          if (!cd || !sd) return;
          ok = *cd && *sd;
        }
        if (!ok) return;
        base::Bytes msg(1000, static_cast<std::uint8_t>(t));
        if (!c.write(msg).ok()) return;
        s.put_input(c.take_output());
        std::uint8_t buf[2000];
        size_t got = 0;
        while (size_t n = s.read(std::span<std::uint8_t>(buf + got, sizeof buf - got)).value())
          got += n;
        if (got != msg.size() || buf[0] != t) return;
      }
      done.fetch_add(1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(done.load(), 4);
}

}  // namespace
