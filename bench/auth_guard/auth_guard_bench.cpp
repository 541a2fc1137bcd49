// on_connect of the connection guard with a full peer table: per-call latency percentiles
// (p50, p99, max in microseconds) are measured inside the benchmark and reported as counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "common/base/log.hpp"
#include "server/src/auth_guard.hpp"

namespace {

using namespace std::chrono_literals;
using quorix::auth_guard::AuthGuard;
using quorix::auth_guard::GuardLimits;
using tessel::IpAddress;
using tessel::PeerAddress;

PeerAddress nth_peer(std::uint32_t i) {
  return {IpAddress::v4(10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                        static_cast<std::uint8_t>(i)),
          static_cast<std::uint16_t>(1024 + i % 60000)};
}

// A sink that takes every audit event and drops it, so the events' fields are built as in
// production but no I/O is measured.
class NullSink final : public base::log::Sink {
 public:
  bool enabled(base::log::Level, std::string_view) const override { return true; }
  void write(const base::log::Event& e) override { benchmark::DoNotOptimize(e.fields.size()); }
};

void report(benchmark::State& state, std::vector<double>& samples_us) {
  if (samples_us.empty()) return;
  std::sort(samples_us.begin(), samples_us.end());
  auto at = [&](double q) {
    return samples_us[std::min(
        samples_us.size() - 1,
        static_cast<std::size_t>(q * static_cast<double>(samples_us.size())))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = samples_us.back();
  // Calls over 50 us: eviction batches (and any preemption by the machine's other work).
  state.counters["over_50us"] = static_cast<double>(
      samples_us.end() - std::upper_bound(samples_us.begin(), samples_us.end(), 50.0));
}

// known_peers peers already in the table; each call is one of them connecting again.
// Argument 0: number of known peers. Argument 1: 1 to audit through an enabled sink.
void BM_OnConnectKnownPeers(benchmark::State& state) {
  const auto known = static_cast<std::uint32_t>(state.range(0));
  NullSink sink;
  base::log::set_sink(state.range(1) ? &sink : nullptr);
  base::ManualClock clock;
  AuthGuard guard(GuardLimits{}, clock);
  for (std::uint32_t i = 0; i < known; ++i) {
    guard.on_connect(nth_peer(i));
    clock.advance(1ms);
  }
  std::vector<double> samples;
  samples.reserve(1 << 20);
  std::uint32_t i = 0;
  for (auto _ : state) {
    const PeerAddress p = nth_peer(i);
    auto t0 = std::chrono::steady_clock::now();
    auto d = guard.on_connect(p);
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(d);
    if (samples.size() < samples.capacity()) {
      samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    clock.advance(1ms);
    if (++i == known) i = 0;
  }
  state.counters["peers"] = static_cast<double>(guard.peer_count());
  report(state, samples);
  base::log::set_sink(nullptr);
}
// 49,999 stays just under the cap (pure lookups); 50,000 reaches it, so the first call evicts a
// tenth and the steady state evicts 5,001 records about every 5,000 calls.
BENCHMARK(BM_OnConnectKnownPeers)
    ->Args({49'999, 0})
    ->Args({49'999, 1})
    ->Args({50'000, 0})
    ->Args({50'000, 1});

// A flood of sources never seen before against a full table: every call creates a record and
// the cap evicts in batches.
void BM_OnConnectFloodAtCap(benchmark::State& state) {
  base::log::set_sink(nullptr);
  base::ManualClock clock;
  AuthGuard guard(GuardLimits{}, clock);
  std::uint32_t next = 0;
  for (; next < quorix::auth_guard::kMaxPeers; ++next) {
    guard.on_connect(nth_peer(next));
    clock.advance(1us);
  }
  std::vector<double> samples;
  samples.reserve(1 << 20);
  for (auto _ : state) {
    const PeerAddress p = nth_peer(next++ & 0xFFFFFF);
    auto t0 = std::chrono::steady_clock::now();
    auto d = guard.on_connect(p);
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(d);
    if (samples.size() < samples.capacity()) {
      samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    clock.advance(1us);
  }
  report(state, samples);
}
BENCHMARK(BM_OnConnectFloodAtCap);

}  // namespace

BENCHMARK_MAIN();
