// The transport's no-progress bound with the kernel's own socket buffers (nothing set on either
// end): a peer that reads 20 KB/s while the writer always has more to send is never cut over
// 120 s, and a peer that stops reading is cut one bound after its last byte, with the stall
// named in the error that ends the connection. Both connections run side by side on one engine
// thread, as a session's writes do.
// A standard header first, so Asio sees the library's aligned_alloc the same way in every
// translation unit (its frame allocator otherwise pairs operator new with free).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "server/rdp/acceptor/transport.hpp"

namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A peer that takes `rate` bytes a second off its socket until `stop_after`, then keeps the
// connection open without reading until told to go.
class PacedReader {
 public:
  PacedReader(int fd, size_t rate, Clock::duration stop_after)
      : fd_(fd), thread_([this, rate, stop_after] { run(rate, stop_after); }) {}
  ~PacedReader() {
    quit_ = true;
    thread_.join();
  }
  size_t taken() const { return taken_; }
  // When the reader stopped reading (the clock's epoch until it does).
  Clock::time_point stopped_at() const {
    return Clock::time_point(Clock::duration(stopped_at_.load()));
  }

 private:
  void run(size_t rate, Clock::duration stop_after) {
    constexpr auto kStep = 50ms;
    const size_t per_step = rate * size_t(kStep.count()) / 1000;
    std::vector<char> buf(per_step);
    const auto start = Clock::now();
    auto next = start;
    size_t owed = 0;
    while (!quit_) {
      next += kStep;
      std::this_thread::sleep_until(next);
      if (Clock::now() - start >= stop_after) {
        if (stopped_at_ == 0) stopped_at_ = Clock::now().time_since_epoch().count();
        continue;
      }
      // What the socket did not hold yet is owed to the next steps (a few at most), so the rate
      // holds on average.
      owed += per_step;
      while (owed > 0) {
        ssize_t n = ::recv(fd_, buf.data(), std::min(owed, buf.size()), MSG_DONTWAIT);
        if (n <= 0) break;
        owed -= size_t(n);
        taken_ += size_t(n);
      }
      owed = std::min(owed, per_step * 4);
    }
  }

  int fd_;
  std::atomic<bool> quit_{false};
  std::atomic<size_t> taken_{0};
  std::atomic<Clock::rep> stopped_at_{0};
  std::thread thread_;
};

// One connection: the server end as a Transport that writes whenever it can, the peer end a
// plain descriptor, neither with a buffer size of its own.
struct Connection {
  std::optional<tessel::Transport> t;
  int peer = -1;
  std::optional<base::Status> ended;  // the write that failed, once one did
  Clock::time_point ended_at{};
  size_t written = 0;

  explicit Connection(tcp::acceptor& acceptor) {
    peer = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(acceptor.local_endpoint().port());
    EXPECT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    t.emplace(acceptor.accept());
  }
  ~Connection() {
    t.reset();
    if (peer >= 0) ::close(peer);
  }
  // Writes 64 KB pieces, shielded as the session's writes are, until one fails or `until`.
  asio::awaitable<void> write_until(Clock::time_point until) {
    base::Bytes piece(64 * 1024, 0x5A);
    while (Clock::now() < until) {
      auto st = co_await t->write_all_shielded(piece);
      if (!st) {
        ended_at = Clock::now();
        ended.emplace(std::move(st));
        co_return;
      }
      written += piece.size();
    }
  }
};

TEST(SlowReaderWithKernelBuffers, KeepsASteadyReaderAndCutsOneThatStops) {
  constexpr size_t kRate = 20 * 1024;
  constexpr auto kRun = 120s;
  constexpr auto kStopAfter = 10s;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  Connection steady(acceptor);
  Connection stopping(acceptor);
  // The shipped bound, not a shortened one: the kernel's buffers are what they are.
  ASSERT_EQ(tessel::kWriteStallBound, 30s);

  const auto until = Clock::now() + kRun;
  asio::co_spawn(io, steady.write_until(until), asio::detached);
  asio::co_spawn(io, stopping.write_until(until), asio::detached);
  {
    PacedReader steady_reader(steady.peer, kRate, kRun + 60s);
    PacedReader stopping_reader(stopping.peer, kRate, kStopAfter);
    io.run();
    std::cout << "steady reader took " << steady_reader.taken() << " bytes, the writer handed "
              << steady.written << " to the kernel\n";
    std::cout << "stopping reader took " << stopping_reader.taken() << " bytes\n";

    // The steady reader kept taking bytes and was never cut, though the writer was far ahead.
    EXPECT_FALSE(steady.ended.has_value()) << steady.ended->error().to_string();
    EXPECT_FALSE(steady.t->write_stalled());
    EXPECT_GT(steady_reader.taken(), kRate * 60);

    // The reader that stopped was cut about one bound after it stopped, and the error says why.
    ASSERT_TRUE(stopping.ended.has_value()) << "a reader that stopped was never cut";
    EXPECT_TRUE(stopping.t->write_stalled());
    const std::string why = stopping.ended->error().to_string();
    EXPECT_NE(why.find("no progress for 30000 ms"), std::string::npos) << why;
    auto after = stopping.ended_at - stopping_reader.stopped_at();
    std::cout << "cut " << std::chrono::duration_cast<std::chrono::milliseconds>(after).count()
              << " ms after the reader stopped\n";
    EXPECT_LT(after, tessel::kWriteStallBound + 10s);
    // Not before the bound ran out on the bytes it last took: a receive window can open one
    // last time a few seconds before the stop.
    EXPECT_GT(after, tessel::kWriteStallBound - 10s);
  }
}

}  // namespace
