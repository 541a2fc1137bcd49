// The hybrid mutex from the engine and from pool threads at once, hand-off order and
// cancellation; the notify permit; timers.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <atomic>
#include <thread>

#include "common/runtime/engine.hpp"
#include "common/runtime/mutex.hpp"
#include "common/runtime/notify.hpp"
#include "common/runtime/pool.hpp"
#include "common/runtime/timer.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;

TEST(Mutex, EngineCoroutinesAndPoolThreadsExcludeEachOther) {
  Engine engine;
  WorkerPool pool({.threads = 4, .name = "test-pool", .on_thread_start = {}});
  Mutex m;
  std::uint64_t counter = 0;  // plain: only the mutex protects it
  constexpr int kPer = 2000;
  std::atomic<int> threads_done{0};
  for (int t = 0; t < 4; ++t)
    pool.post([&] {
      for (int i = 0; i < kPer; ++i) {
        auto g = m.lock_blocking();
        ++counter;
      }
      ++threads_done;
    });
  int coroutines_done = 0;
  for (int c = 0; c < 4; ++c)
    asio::co_spawn(
        engine.executor(),
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kPer; ++i) {
            auto g = co_await m.lock();
            EXPECT_TRUE(engine.on_engine_thread());
            std::uint64_t before = counter;
            if (i % 100 == 0) co_await sleep_for(0ms);  // hold it across a suspension
            counter = before + 1;
          }
          ++coroutines_done;
        },
        asio::detached);
  engine.run();
  pool.join();
  EXPECT_EQ(coroutines_done, 4);
  EXPECT_EQ(threads_done.load(), 4);
  EXPECT_EQ(counter, 8u * kPer);
  EXPECT_FALSE(m.is_locked());
}

TEST(Mutex, HandsOffInArrivalOrder) {
  Engine engine;
  Mutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(m.try_lock());
  std::vector<int> order;
  for (int i = 0; i < 5; ++i)
    asio::co_spawn(
        engine.executor(),
        [&, i]() -> asio::awaitable<void> {
          auto g = co_await m.lock();
          order.push_back(i);
        },
        asio::detached);
  engine.context().poll();  // all five are parked now
  EXPECT_TRUE(order.empty());
  held->unlock();
  engine.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(m.is_locked());
}

TEST(Mutex, CancelledWaiterDoesNotTakeTheLock) {
  Engine engine;
  Mutex m;
  auto held = m.lock_blocking();
  auto got = engine.block_on(with_timeout(m.lock(), 20ms));
  EXPECT_FALSE(got.has_value());
  held.unlock();
  EXPECT_FALSE(m.is_locked());  // not handed to the cancelled waiter
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST(Mutex, GuardedValue) {
  Engine engine;
  Guarded<std::vector<int>> g;
  g.lock_blocking()->push_back(1);
  engine.block_on([&]() -> asio::awaitable<void> {
    auto a = co_await g.lock();
    a->push_back(2);
  }());
  EXPECT_EQ(*g.lock_blocking(), (std::vector<int>{1, 2}));
}

TEST(Notify, StoresOnePermit) {
  Engine engine;
  Notify n;
  n.notify_one();
  n.notify_one();  // still one permit
  EXPECT_TRUE(engine.block_on(with_timeout(n.notified(), 1s)));
  EXPECT_FALSE(engine.block_on(with_timeout(n.notified(), 10ms)));
  EXPECT_FALSE(n.wait_blocking_for(5ms));

  n.notify_waiters();  // nobody waits: no permit stored
  EXPECT_FALSE(n.wait_blocking_for(5ms));

  std::thread t([&] { n.wait_blocking(); });
  std::this_thread::sleep_for(10ms);
  n.notify_one();
  t.join();
  EXPECT_FALSE(n.wait_blocking_for(1ms));  // the permit went to the waiter
}

TEST(Notify, WakesEveryCurrentWaiter) {
  Notify n;
  std::atomic<int> woken{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i)
    ts.emplace_back([&] {
      n.wait_blocking();
      ++woken;
    });
  while (true) {
    std::this_thread::sleep_for(5ms);
    n.notify_waiters();
    if (woken.load() == 3) break;
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(woken.load(), 3);
}

TEST(Timer, IntervalSkipsMissedTicks) {
  Engine engine;
  engine.block_on([&]() -> asio::awaitable<void> {
    Interval iv(10ms);
    auto t0 = co_await iv.tick();  // at once
    auto t1 = co_await iv.tick();
    EXPECT_EQ(t1 - t0, 10ms);
    std::this_thread::sleep_for(45ms);  // fall behind by several periods
    auto t2 = co_await iv.tick();
    auto t3 = co_await iv.tick();
    EXPECT_EQ(t3 - t2, 10ms);
    EXPECT_GE(t2 - t1, 30ms);  // missed ticks were skipped, not replayed
    auto start = SteadyClock::now();
    co_await sleep_for(5ms);
    EXPECT_GE(SteadyClock::now() - start, 5ms);
  }());
}

}  // namespace
}  // namespace runtime
