// Worker pool and blocking pool: thread naming and start hooks, coroutines on the pool,
// spawn_blocking resuming on the caller's executor, growth and idle shrinking.
#include "common/runtime/pool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <atomic>
#include <set>

#include "common/runtime/channel.hpp"
#include "common/runtime/engine.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;

std::string thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(WorkerPool, RunsCoroutinesOnNamedThreads) {
  std::atomic<int> started{0};
  WorkerPool pool({.threads = 3, .name = "quorix-worker", .on_thread_start = [&] { ++started; }});
  EXPECT_EQ(pool.size(), 3u);
  auto [tx_b, rx_b] = unbounded_channel<std::string>();
  auto& tx = tx_b;
  auto& rx = rx_b;
  for (int i = 0; i < 6; ++i)
    asio::co_spawn(
        pool.executor(),
        [tx = tx]() mutable -> asio::awaitable<void> {
          tx.send(thread_name());
          co_return;
        },
        asio::detached);
  std::set<std::string> names;
  for (int i = 0; i < 6; ++i) names.insert(rx.blocking_recv().value());
  for (const auto& n : names) EXPECT_EQ(n.rfind("quorix-worker-", 0), 0u) << n;
  pool.join();
  EXPECT_EQ(started.load(), 3);
}

TEST(BlockingPool, SpawnBlockingResumesOnTheEngine) {
  Engine engine;
  BlockingPool blocking(
      {.max_threads = 4, .idle_timeout = 50ms, .name = "quorix-blk", .on_thread_start = {}});
  engine.block_on([&]() -> asio::awaitable<void> {
    std::string where;
    int v = co_await spawn_blocking(blocking, [&] {
      where = thread_name();
      std::this_thread::sleep_for(5ms);
      return 41 + 1;
    });
    EXPECT_EQ(v, 42);
    EXPECT_EQ(where.rfind("quorix-blk-", 0), 0u);
    EXPECT_TRUE(engine.on_engine_thread());
    bool ran = false;
    co_await spawn_blocking(blocking, [&] { ran = true; });
    EXPECT_TRUE(ran);
    auto p = co_await spawn_blocking(blocking, [] { return std::make_unique<int>(7); });
    EXPECT_EQ(*p, 7);
  }());
}

TEST(BlockingPool, GrowsToTheLimitAndShrinksWhenIdle) {
  BlockingPool pool({.max_threads = 3, .idle_timeout = 30ms, .name = "blk", .on_thread_start = {}});
  std::atomic<int> running{0}, peak{0}, done{0};
  for (int i = 0; i < 9; ++i)
    pool.submit([&] {
      int now = ++running;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(10ms);
      --running;
      ++done;
    });
  EXPECT_LE(pool.thread_count(), 3u);
  for (int i = 0; i < 200 && done.load() < 9; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(done.load(), 9);
  EXPECT_EQ(peak.load(), 3);
  for (int i = 0; i < 200 && pool.thread_count() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.thread_count(), 0u);
  // A new job after shrinking starts a thread again.
  std::atomic<bool> ran{false};
  pool.submit([&] { ran = true; });
  for (int i = 0; i < 200 && !ran; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace runtime
