// The transport's writes over real loopback sockets: a peer that stops reading ends a write
// after the no-progress bound, a slow reader is never cut however long the write takes, a read
// that waits when the writes stall ends naming the stall, a shut-down ends a blocked shielded
// write at once, and every connection carries keepalive and a user timeout.
// A standard header first, so Asio sees the library's aligned_alloc the same way in every
// translation unit (its frame allocator otherwise pairs operator new with free).
#include "server/rdp/acceptor/transport.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A connected pair: the server end as a Transport, the peer end as a plain descriptor, both
// with small buffers so a write backs up after a few tens of kilobytes (or with the kernel's
// own buffers).
struct Pair {
  asio::io_context io;
  std::optional<tessel::Transport> t;
  int peer = -1;

  explicit Pair(bool kernel_buffers = false) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    peer = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 16 * 1024;
    if (!kernel_buffers) ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(acceptor.local_endpoint().port());
    EXPECT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    tcp::socket s = acceptor.accept();
    if (!kernel_buffers) s.set_option(asio::socket_base::send_buffer_size(16 * 1024));
    t.emplace(std::move(s));
  }
  ~Pair() {
    t.reset();
    if (peer >= 0) ::close(peer);
  }
  // Runs one write of `size` bytes to its end; the status and how long it took.
  std::pair<base::Status, Clock::duration> write(size_t size, bool shielded = true) {
    base::Bytes data(size, 0x42);
    std::optional<base::Status> st;
    auto t0 = Clock::now();
    Clock::time_point t1{};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // Two statements: g++ 12 miscompiles co_await inside a conditional expression.
          if (shielded) {
            auto r = co_await t->write_all_shielded(data);
            st.emplace(std::move(r));
          } else {
            auto r = co_await t->write_all(data);
            st.emplace(std::move(r));
          }
          t1 = Clock::now();
        },
        asio::detached);
    io.run();
    io.restart();
    return {st.value_or(base::Error("write never finished")), t1 - t0};
  }
};

TEST(TransportWrites, APeerThatStopsReadingEndsTheWriteAfterTheBound) {
  for (bool shielded : {true, false}) {
    Pair p;
    p.t->set_write_stall_bound(300ms);
    auto [st, took] = p.write(64 * 1024 * 1024, shielded);
    ASSERT_FALSE(st.ok()) << "shielded=" << shielded;
    EXPECT_NE(st.error().to_string().find("no progress for 300 ms"), std::string::npos)
        << st.error().to_string();
    EXPECT_TRUE(p.t->write_stalled());
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 10s);
  }
}

TEST(TransportWrites, ASlowReaderIsNeverCut) {
  Pair p;
  p.t->set_write_stall_bound(500ms);
  std::atomic<bool> stop{false};
  std::atomic<size_t> got{0};
  std::thread reader([&] {
    std::vector<char> buf(8 * 1024);
    while (!stop) {
      ssize_t n = ::recv(p.peer, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) got += size_t(n);
      std::this_thread::sleep_for(40ms);  // about 200 KB/s: far slower than the writer
    }
  });
  constexpr size_t kSize = 768 * 1024;
  auto [st, took] = p.write(kSize);
  stop = true;
  reader.join();
  EXPECT_TRUE(st.ok()) << st.error().to_string();
  EXPECT_FALSE(p.t->write_stalled());
  // The write took several times the bound: only its progress is bounded, not its length.
  EXPECT_GT(took, 1500ms);
}

// The session waits on a read while its writes stall: whichever sees the shut-down first, the
// error that ends the session names the stall, not the cancelled read.
TEST(TransportWrites, AStallEndsAPendingReadWithTheStallNamed) {
  Pair p(/*kernel_buffers=*/true);
  p.t->set_write_stall_bound(300ms);
  std::optional<base::Status> read;
  asio::co_spawn(
      p.io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await p.t->read_pdu(tessel::acceptor::PduHint::AnyRdp);
        read.emplace(r ? base::Status{} : base::Status(std::move(r).take_error()));
      },
      asio::detached);
  auto [st, took] = p.write(64 * 1024 * 1024);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().to_string().find("no progress for 300 ms"), std::string::npos)
      << st.error().to_string();
  ASSERT_TRUE(read.has_value()) << "the read did not end with the connection";
  ASSERT_FALSE(read->ok());
  EXPECT_NE(read->error().to_string().find("no progress for 300 ms"), std::string::npos)
      << read->error().to_string();
  EXPECT_LT(took, 10s);
}

TEST(TransportWrites, ShutDownEndsABlockedShieldedWriteAtOnce) {
  Pair p;  // the default bound of 30 s
  asio::steady_timer later(p.io, 400ms);
  Clock::time_point shut_at{};
  later.async_wait([&](const asio::error_code&) {
    shut_at = Clock::now();
    p.t->shut_down();
  });
  auto [st, took] = p.write(64 * 1024 * 1024);
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(p.t->write_stalled());
  ASSERT_NE(shut_at, Clock::time_point{});
  EXPECT_LT(took, 5s) << "the shielded write ignored the shut-down";
}

TEST(TransportWrites, ConnectionsCarryKeepaliveAndAUserTimeout) {
  Pair p;
  int fd = p.t->socket().native_handle();
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
  EXPECT_EQ(on, 1);
  int idle = 0;
  len = sizeof idle;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len), 0);
  EXPECT_EQ(idle, 15);
  unsigned timeout = 0;
  len = sizeof timeout;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, &len), 0);
  EXPECT_EQ(timeout, 30'000u);
  int nodelay = 0;
  len = sizeof nodelay;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_EQ(nodelay, 1);
}

}  // namespace
