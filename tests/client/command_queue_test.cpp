// The bounded command queue between the reader thread and the runtime thread.
#include "client/src/command_queue.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

using kx_rdp::CommandQueue;
using kx_rdp::protocol::Command;

Command mouse(std::uint16_t x) { return Command{Command::Mouse{x, 0, 0, 0}}; }

TEST(CommandQueue, FifoAndCloseAfterDrain) {
  auto [tx, rx] = kx_rdp::make_command_queue(4);
  EXPECT_TRUE(tx.send(mouse(1)));
  EXPECT_TRUE(tx.send(mouse(2)));
  tx.close();
  Command c;
  ASSERT_EQ(rx.try_recv(c), CommandQueue::Poll::Item);
  EXPECT_TRUE(c == mouse(1));
  ASSERT_EQ(rx.try_recv(c), CommandQueue::Poll::Item);
  EXPECT_TRUE(c == mouse(2));
  EXPECT_EQ(rx.try_recv(c), CommandQueue::Poll::Closed);
}

TEST(CommandQueue, SenderWaitsWhileFull) {
  auto [tx, rx] = kx_rdp::make_command_queue(2);
  std::atomic<int> sent{0};
  std::thread producer([&, &tx = tx] {
    for (std::uint16_t i = 0; i < 3; ++i) {
      tx.send(mouse(i));
      ++sent;
    }
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (sent.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sent.load(), 2) << "the third send waits for room";
  Command c;
  ASSERT_EQ(rx.try_recv(c), CommandQueue::Poll::Item);
  producer.join();
  EXPECT_EQ(sent.load(), 3);
}

TEST(CommandQueue, DroppedReceiverReleasesABlockedSender) {
  auto [tx, rx] = kx_rdp::make_command_queue(1);
  ASSERT_TRUE(tx.send(mouse(0)));
  std::atomic<bool> result{true};
  std::thread producer([&, &tx = tx] { result = tx.send(mouse(1)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  rx.close();
  producer.join();
  EXPECT_FALSE(result.load());
}

TEST(CommandQueue, AsyncReceiveInOrderAcrossThreads) {
  constexpr int kCount = 3000;
  auto [tx, rx] = kx_rdp::make_command_queue(4);
  asio::io_context io(1);
  std::vector<int> got;
  bool closed = false;
  asio::co_spawn(
      io,
      [&, &rx = rx]() -> asio::awaitable<void> {
        for (;;) {
          auto c = co_await rx.recv();
          if (!c) {
            closed = true;
            co_return;
          }
          got.push_back(std::get<Command::Mouse>(c->v).x);
        }
      },
      asio::detached);
  std::thread producer([&, tx = std::move(tx)]() mutable {
    for (int i = 0; i < kCount; ++i) {
      tx.send(mouse(static_cast<std::uint16_t>(i)));
      if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Leaving the thread drops the sending end, which closes the queue.
  });
  io.run();
  producer.join();
  EXPECT_TRUE(closed);
  ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], i);
}

}  // namespace
