// Channel throughput with one producer thread and one consumer: per-message blocking receive,
// batch receive, a coroutine on the engine as the consumer, and the bounded try_send path.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <thread>
#include <vector>

#include "common/runtime/channel.hpp"
#include "common/runtime/engine.hpp"

namespace {

constexpr std::int64_t kMessages = 1 << 20;

void producer(runtime::Sender<std::uint64_t> tx, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) tx.send(static_cast<std::uint64_t>(i));
}

void BM_UnboundedRecv(benchmark::State& state) {
  for (auto _ : state) {
    auto [tx_b, rx_b] = runtime::unbounded_channel<std::uint64_t>();
    auto& tx = tx_b;
    auto& rx = rx_b;
    std::thread p(producer, std::move(tx), kMessages);
    std::uint64_t sum = 0;
    while (auto v = rx.blocking_recv()) sum += *v;
    p.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_UnboundedRecv)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnboundedRecvMany(benchmark::State& state) {
  for (auto _ : state) {
    auto [tx_b, rx_b] = runtime::unbounded_channel<std::uint64_t>();
    auto& tx = tx_b;
    auto& rx = rx_b;
    std::thread p(producer, std::move(tx), kMessages);
    std::uint64_t sum = 0;
    std::vector<std::uint64_t> batch;
    batch.reserve(256);
    while (rx.blocking_recv_many(batch, 256) > 0) {
      for (auto v : batch) sum += v;
      batch.clear();
    }
    p.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_UnboundedRecvMany)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EngineRecvMany(benchmark::State& state) {
  for (auto _ : state) {
    runtime::Engine engine;
    auto [tx_b, rx_b] = runtime::unbounded_channel<std::uint64_t>();
    auto& tx = tx_b;
    auto& rx = rx_b;
    std::thread p(producer, std::move(tx), kMessages);
    std::uint64_t sum = engine.block_on([&]() -> asio::awaitable<std::uint64_t> {
      std::uint64_t s = 0;
      std::vector<std::uint64_t> batch;
      batch.reserve(256);
      while (co_await rx.recv_many(batch, 256) > 0) {
        for (auto v : batch) s += v;
        batch.clear();
      }
      co_return s;
    }());
    p.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_EngineRecvMany)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BoundedBlockingSend(benchmark::State& state) {
  for (auto _ : state) {
    auto [tx_b, rx_b] = runtime::bounded_channel<std::uint64_t>(1024);
    auto& tx = tx_b;
    auto& rx = rx_b;
    std::thread p([tx = std::move(tx)]() mutable {
      for (std::int64_t i = 0; i < kMessages; ++i) tx.blocking_send(static_cast<std::uint64_t>(i));
    });
    std::uint64_t sum = 0;
    std::vector<std::uint64_t> batch;
    while (rx.blocking_recv_many(batch, 256) > 0) {
      for (auto v : batch) sum += v;
      batch.clear();
    }
    p.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_BoundedBlockingSend)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
