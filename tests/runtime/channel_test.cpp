// Channels: close semantics, try_recv states, drop-on-full, batch receive, waiting from
// coroutines on the engine and from threads, cancellation, and the one-shot channel.
#include "common/runtime/channel.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <atomic>
#include <numeric>
#include <string>
#include <thread>

#include "common/runtime/engine.hpp"
#include "common/runtime/timer.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;

TEST(Channel, ClosesWhenTheLastSenderGoes) {
  auto [tx_b, rx_b] = unbounded_channel<int>();
  auto& tx = tx_b;
  auto& rx = rx_b;
  {
    Sender<int> copy = tx;
    Sender<int> assigned;
    assigned = copy;
    EXPECT_TRUE(copy.send(1));
    EXPECT_TRUE(assigned.send(2));
  }
  int v = 0;
  EXPECT_EQ(rx.try_recv(v), TryRecv::Ok);
  EXPECT_EQ(v, 1);
  EXPECT_FALSE(rx.is_closed());  // `tx` still lives
  Sender<int> moved = std::move(tx);
  EXPECT_TRUE(moved.send(3));
  moved = Sender<int>();  // the last sender goes: closed, but queued values remain
  EXPECT_FALSE(rx.is_closed());
  EXPECT_EQ(rx.try_recv(v), TryRecv::Ok);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(rx.blocking_recv(), std::optional<int>(3));
  EXPECT_EQ(rx.try_recv(v), TryRecv::Closed);
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(rx.blocking_recv(), std::nullopt);
}

TEST(Channel, ReceiverGoneOrClosedRefusesSenders) {
  {
    auto [tx_b, rx_b] = bounded_channel<std::string>(2);
    auto& tx = tx_b;
    auto& rx = rx_b;
    rx = Receiver<std::string>();  // dropping the receiver closes the channel
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.try_send("x"), TrySend::Closed);
    EXPECT_FALSE(tx.send("x"));
    EXPECT_FALSE(tx.blocking_send("x"));
    Engine engine;
    EXPECT_FALSE(engine.block_on(tx.async_send("x")));
  }
  {
    auto [tx_b, rx_b] = unbounded_channel<int>();
    auto& tx = tx_b;
    auto& rx = rx_b;
    EXPECT_TRUE(tx.send(7));
    rx.close();
    EXPECT_FALSE(tx.send(8));
    int v = 0;
    EXPECT_EQ(rx.try_recv(v), TryRecv::Ok);  // queued before the close: still delivered
    EXPECT_EQ(v, 7);
    EXPECT_EQ(rx.try_recv(v), TryRecv::Closed);
  }
}

TEST(Channel, BoundedDropsWhenFull) {
  auto [tx_b, rx_b] = bounded_channel<int>(3);
  auto& tx = tx_b;
  auto& rx = rx_b;
  const TrySend expected[] = {TrySend::Ok, TrySend::Ok, TrySend::Ok, TrySend::Full, TrySend::Full};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(tx.try_send(i), expected[i]) << i;
  EXPECT_EQ(rx.size(), 3u);
  EXPECT_EQ(rx.try_recv(), std::optional<int>(0));
  EXPECT_EQ(tx.try_send(9), TrySend::Ok);
  std::vector<int> got;
  EXPECT_EQ(rx.blocking_recv_many(got, 10), 3u);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 9}));  // the dropped 3 and 4 never arrive

  auto [one_tx, one_rx] = bounded_channel<int>(0);  // a capacity of 0 holds one value
  EXPECT_EQ(one_tx.try_send(1), TrySend::Ok);
  EXPECT_EQ(one_tx.try_send(2), TrySend::Full);
}

TEST(Channel, RecvManyTakesBatchesUpToTheLimit) {
  Engine engine;
  auto [tx_b, rx_b] = unbounded_channel<int>();
  auto& tx = tx_b;
  auto& rx = rx_b;
  for (int i = 0; i < 10; ++i) tx.send(i);
  std::vector<int> batch{-1};
  EXPECT_EQ(engine.block_on(rx.recv_many(batch, 4)), 4u);
  EXPECT_EQ(batch, (std::vector<int>{-1, 0, 1, 2, 3}));  // appended
  batch.clear();
  EXPECT_EQ(engine.block_on(rx.recv_many(batch, 100)), 6u);
  EXPECT_EQ(engine.block_on(rx.recv_many(batch, 0)), 0u);

  // With nothing queued it waits for the first value, then takes what is there.
  std::thread producer([tx = tx]() mutable {
    std::this_thread::sleep_for(10ms);
    tx.send(42);
  });
  batch.clear();
  EXPECT_EQ(engine.block_on(rx.recv_many(batch, 8)), 1u);
  EXPECT_EQ(batch, std::vector<int>{42});
  producer.join();
  tx = Sender<int>();
  EXPECT_EQ(engine.block_on(rx.recv_many(batch, 8)), 0u);  // closed and empty
}

TEST(Channel, EngineReceivesFromManyThreads) {
  Engine engine;
  auto [tx_b, rx_b] = unbounded_channel<std::uint64_t>();
  auto& tx = tx_b;
  auto& rx = rx_b;
  constexpr int kThreads = 4, kPer = 5000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([tx = tx, t]() mutable {
      for (int i = 0; i < kPer; ++i) tx.send(static_cast<std::uint64_t>(t * kPer + i));
    });
  tx = Sender<std::uint64_t>();  // only the producers' copies remain
  std::uint64_t sum = 0, count = 0;
  engine.block_on([&]() -> asio::awaitable<void> {
    while (auto v = co_await rx.recv()) {
      EXPECT_TRUE(engine.on_engine_thread());
      sum += *v;
      ++count;
    }
  }());
  for (auto& p : producers) p.join();
  constexpr std::uint64_t n = kThreads * kPer;
  EXPECT_EQ(count, n);
  EXPECT_EQ(sum, n * (n - 1) / 2);
}

TEST(Channel, AsyncSendWaitsForRoom) {
  Engine engine;
  auto [tx_b, rx_b] = bounded_channel<int>(2);
  auto& tx = tx_b;
  auto& rx = rx_b;
  std::vector<int> received;
  std::thread consumer([&, rx = std::move(rx)]() mutable {
    while (auto v = rx.blocking_recv()) {
      received.push_back(*v);
      if (received.size() % 7 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  engine.block_on([&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(co_await tx.async_send(i));
  }());  // the coroutine's sender goes with it, which closes the channel
  consumer.join();
  std::vector<int> expected(200);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(received, expected);  // backpressure, nothing dropped, order kept
}

TEST(Channel, BlockingSendWaitsAndWakesOnClose) {
  auto [tx_b, rx_b] = bounded_channel<int>(1);
  auto& tx = tx_b;
  auto& rx = rx_b;
  ASSERT_EQ(tx.try_send(1), TrySend::Ok);
  std::atomic<bool> returned{false};
  bool result = true;
  std::thread sender([&, tx = tx]() mutable {
    result = tx.blocking_send(2);
    returned = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load());
  rx = Receiver<int>();
  sender.join();
  EXPECT_FALSE(result);
}

TEST(Channel, CancelledRecvLosesNothing) {
  Engine engine;
  auto [tx_b, rx_b] = unbounded_channel<int>();
  auto& tx = tx_b;
  auto& rx = rx_b;
  auto r = engine.block_on(with_timeout(rx.recv(), 20ms));
  EXPECT_FALSE(r.has_value());  // timed out, the waiting receive was cancelled
  tx.send(5);
  EXPECT_EQ(engine.block_on(rx.recv()), std::optional<int>(5));
  EXPECT_EQ(rx.blocking_recv_for(10ms), std::nullopt);
  tx.send(6);
  EXPECT_EQ(rx.blocking_recv_for(10ms), std::optional<int>(6));
}

TEST(Channel, MoveOnlyValues) {
  auto [tx_b, rx_b] = bounded_channel<std::unique_ptr<int>>(4);
  auto& tx = tx_b;
  auto& rx = rx_b;
  EXPECT_EQ(tx.try_send(std::make_unique<int>(3)), TrySend::Ok);
  auto v = rx.try_recv();
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 3);
}

TEST(Oneshot, DeliversOnceOrReportsTheSenderGone) {
  Engine engine;
  {
    auto [tx_b, rx_b] = oneshot<std::string>();
    auto& tx = tx_b;
    auto& rx = rx_b;
    std::thread t([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(5ms);
      EXPECT_TRUE(tx.send("done"));
      EXPECT_FALSE(tx.send("again"));
    });
    EXPECT_EQ(engine.block_on(rx.recv()), std::optional<std::string>("done"));
    t.join();
  }
  {
    auto [tx_b, rx_b] = oneshot<int>();
    auto& tx = tx_b;
    auto& rx = rx_b;
    std::thread t([tx = std::move(tx)]() mutable { std::this_thread::sleep_for(5ms); });
    EXPECT_EQ(rx.blocking_recv(), std::nullopt);  // dropped without sending
    t.join();
  }
  {
    auto [tx_b, rx_b] = oneshot<int>();
    auto& tx = tx_b;
    auto& rx = rx_b;
    int v = 0;
    EXPECT_EQ(rx.try_recv(v), TryRecv::Empty);
    rx = OneshotReceiver<int>();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
  {
    auto [tx_b, rx_b] = oneshot<int>();
    auto& tx = tx_b;
    auto& rx = rx_b;
    tx.send(4);
    int v = 0;
    EXPECT_EQ(rx.try_recv(v), TryRecv::Ok);
    EXPECT_EQ(v, 4);
    EXPECT_EQ(rx.try_recv(v), TryRecv::Closed);
  }
}

}  // namespace
}  // namespace runtime
