// Log events per second from 8 threads into a rotating "quorix.log" (10 MiB, 5 archives),
// with the p99, p99.9, p99.99 and maximum time of a single logging call measured inside the run
// (the worst case matters: the session engine's thread logs too).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/base/log.hpp"
#include "server/src/logging.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void BM_LogEightThreadsRotatingFile(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  constexpr int kPerThread = 100000;
  // KX_BENCH_LOG_DIR picks the file system (a tmpfs such as /dev/shm takes the disk out).
  const char* base = std::getenv("KX_BENCH_LOG_DIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kx-logbench-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl.data());
  quorix::logging::Options options;
  options.log_dir = dir;
  auto sub = quorix::logging::build(options, quorix::logging::Environment{});
  base::log::set_sink(sub.get());

  std::vector<double> all_latencies;
  for (auto _ : state) {
    std::vector<std::vector<std::uint32_t>> lat(static_cast<std::size_t>(threads));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&, t] {
        auto& mine = lat[static_cast<std::size_t>(t)];
        mine.reserve(kPerThread);
        ++ready;
        while (!go.load(std::memory_order_acquire)) {
        }
        for (int i = 0; i < kPerThread; ++i) {
          auto t0 = Clock::now();
          KX_INFO("quorix::capture", "frame encoded", kv("surface", t), kv("frame", i),
                  kv("bytes", 48213), kv("peer", "127.0.0.1:51234"), kv("encode_ms", 1.75));
          auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
          mine.push_back(static_cast<std::uint32_t>(std::min<long long>(ns, UINT32_MAX)));
        }
      });
    }
    while (ready.load() < threads) {
    }
    auto start = Clock::now();
    go.store(true, std::memory_order_release);
    for (auto& t : ts) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(secs);
    for (auto& v : lat) all_latencies.insert(all_latencies.end(), v.begin(), v.end());
  }
  base::log::set_sink(nullptr);
  std::sort(all_latencies.begin(), all_latencies.end());
  auto pct = [&](double p) {
    return all_latencies.empty()
               ? 0.0
               : all_latencies[static_cast<std::size_t>(p * (all_latencies.size() - 1))];
  };
  state.SetItemsProcessed(state.iterations() * threads * kPerThread);
  state.counters["p50_us"] = pct(0.50) / 1000.0;
  state.counters["p99_us"] = pct(0.99) / 1000.0;
  state.counters["p99_9_us"] = pct(0.999) / 1000.0;
  state.counters["p99_99_us"] = pct(0.9999) / 1000.0;
  state.counters["max_us"] = all_latencies.empty() ? 0.0 : all_latencies.back() / 1000.0;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LogEightThreadsRotatingFile)
    ->Arg(8)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// Formatting alone, for comparison.
void BM_FormatHumanLine(benchmark::State& state) {
  base::log::Field fields[] = {base::log::kv("surface", 1), base::log::kv("frame", 2),
                               base::log::kv("peer", "127.0.0.1:51234"),
                               base::log::kv("encode_ms", 1.75)};
  base::log::Event e{base::log::Level::Info, "quorix::capture", "frame encoded", fields};
  for (auto _ : state)
    benchmark::DoNotOptimize(quorix::logging::format_human(e, 1797861909000042, false));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatHumanLine);

}  // namespace

BENCHMARK_MAIN();
