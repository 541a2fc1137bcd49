// TLS costs on the server context: full handshakes per second (ECDSA P-256, TLS 1.2 and 1.3)
// and the throughput of application data through a memory-buffer session, both directions of
// which an RDP connection's graphics and input ride on.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/security/tls.hpp"
#include "tests/support/tls_test_context.hpp"

namespace {

std::shared_ptr<const security::TlsServerContext> server_context() {
  static auto ctx = kx_test::make_tls_server_context();
  return ctx;
}

std::shared_ptr<const security::TlsClientContext> client_context(security::TlsVersion v) {
  security::TlsClientOptions o;
  o.verify = false;
  o.min_version = v;
  o.max_version = v;
  return security::TlsClientContext::create(o).value();
}

bool handshake(security::TlsSession& c, security::TlsSession& s) {
  for (int i = 0; i < 20; ++i) {
    auto cd = c.handshake();
    s.put_input(c.take_output());
    auto sd = s.handshake();
    c.put_input(s.take_output());
    if (!cd || !sd) return false;
    if (*cd && *sd) return true;
  }
  return false;
}

void BM_Handshake(benchmark::State& state) {
  auto v = state.range(0) == 12 ? security::TlsVersion::Tls12 : security::TlsVersion::Tls13;
  auto client = client_context(v);
  auto server = server_context();
  for (auto _ : state) {
    auto c = security::TlsSession::client(client).value();
    auto s = security::TlsSession::server(server).value();
    if (!handshake(c, s)) state.SkipWithError("handshake failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Handshake)->Arg(12)->Arg(13)->Unit(benchmark::kMicrosecond);

// Server writes `range(0)`-byte messages that the client decrypts.
void BM_ServerToClient(benchmark::State& state) {
  auto c = security::TlsSession::client(client_context(security::TlsVersion::Tls13)).value();
  auto s = security::TlsSession::server(server_context()).value();
  if (!handshake(c, s)) {
    state.SkipWithError("handshake failed");
    return;
  }
  base::Bytes msg(static_cast<size_t>(state.range(0)), 0x5a);
  std::vector<std::uint8_t> buf(65536);
  for (auto _ : state) {
    if (!s.write(msg).ok()) state.SkipWithError("write failed");
    c.put_input(s.take_output());
    size_t got = 0;
    while (got < msg.size()) {
      size_t n = c.read(buf).value();
      if (n == 0) break;
      got += n;
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ServerToClient)->Arg(1024)->Arg(16384)->Arg(262144);

}  // namespace

BENCHMARK_MAIN();
