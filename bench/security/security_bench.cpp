// Cost of one in-process CredSSP exchange (NTLM, version 6), of sealing session traffic, and of
// MD4/RC4 from OpenSSL's legacy provider against the built-in versions.
#include <benchmark/benchmark.h>

#include "common/security/credssp.hpp"

namespace {

using namespace security;

ntlm::CandidateSource candidates(int n_wrong) {
  return [n_wrong](const ntlm::ClientIdentity&) -> base::Result<std::vector<Secret>> {
    std::vector<Secret> v;
    for (int i = 0; i < n_wrong; ++i) v.emplace_back("not-it");
    v.emplace_back("pw");
    return v;
  };
}

void BM_CredsspExchange(benchmark::State& state) {
  bool spnego = state.range(0) != 0;
  int wrong = static_cast<int>(state.range(1));
  base::Bytes key(270, 0x42);
  for (auto _ : state) {
    credssp::InitiatorConfig ic;
    ic.user = "alice";
    ic.password = Secret("pw");
    ic.server_public_key = key;
    ic.spnego = spnego;
    credssp::AcceptorConfig ac;
    ac.server_public_key = key;
    credssp::Initiator c(std::move(ic));
    credssp::Acceptor a(std::move(ac), candidates(wrong));
    base::Bytes m = *c.start();
    while (true) {
      auto s = a.feed(m);
      if (s.kind != credssp::AcceptorStep::Kind::Reply) break;
      m = c.feed(s.output)->output;
    }
    if (!a.finished()) state.SkipWithError("exchange failed");
  }
}
BENCHMARK(BM_CredsspExchange)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Unit(benchmark::kMicrosecond);

void BM_SessionWrapUnwrap(benchmark::State& state) {
  base::Bytes key(16, 0x55);
  std::uint32_t flags = ntlm::flag::kKeyExchange | ntlm::flag::k128 | ntlm::flag::kExtendedSessionSecurity;
  ntlm::Session client(key, flags, true), server(key, flags, false);
  base::Bytes msg(static_cast<size_t>(state.range(0)), 0xab);
  for (auto _ : state) {
    auto t = client.wrap(msg);
    auto p = server.unwrap(t);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SessionWrapUnwrap)->Arg(64)->Arg(16384);

void BM_Md4(benchmark::State& state) {
  base::Bytes data(64, 7);
  bool builtin = state.range(0) != 0;
  for (auto _ : state) {
    auto d = builtin ? crypto::builtin::md4({data}) : crypto::md4({data});
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_Md4)->Arg(0)->Arg(1);

void BM_Rc4(benchmark::State& state) {
  base::Bytes key(16, 1), data(16384, 2);
  bool builtin = state.range(0) != 0;
  crypto::Rc4 ossl(key);
  crypto::builtin::Rc4 own(key);
  for (auto _ : state) {
    if (builtin) own.apply(data);
    else ossl.apply(data);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16384);
}
BENCHMARK(BM_Rc4)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
