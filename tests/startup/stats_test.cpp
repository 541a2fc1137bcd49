// The stats endpoint over loopback TCP: one JSON line with the keys in their order, a line feed
// and end of stream; a client that never reads does not hold the endpoint.
#include "server/src/stats.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

namespace quorix {
namespace {

int connect_to(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string read_all(int fd) {
  std::string out;
  char buf[512];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  close(fd);
  return out;
}

class Endpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    record_ = std::make_shared<LiveStats>();
    std::promise<std::uint16_t> bound;
    auto f = bound.get_future();
    asio::co_spawn(io_, stats::serve(record_, 0, [&](std::uint16_t p) { bound.set_value(p); }),
                   asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    port_ = f.get();
  }
  void TearDown() override {
    io_.stop();
    thread_.join();
  }
  asio::io_context io_;
  std::thread thread_;
  std::shared_ptr<LiveStats> record_;
  std::uint16_t port_ = 0;
};

TEST_F(Endpoint, OneLineWithTheKeysInOrder) {
  record_->aac = true;
  std::string line = read_all(connect_to(port_));
  EXPECT_EQ(line,
            "{\"connected\":false,\"width\":0,\"height\":0,\"bitrate_bps\":0,\"ceiling_bps\":0,"
            "\"rtt_ms\":0,"
            "\"queue_delay_ms\":0,\"fps\":0,\"frames_sent\":0,\"adaptive\":false,\"aac\":true}\n");
  record_->connected = true;
  record_->width = 1920;
  record_->height = 1080;
  record_->frames_sent = 12345678901ull;
  record_->bitrate_bps = 6000000;
  auto j = nlohmann::json::parse(read_all(connect_to(port_)));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(j["connected"], true);
  EXPECT_EQ(j["frames_sent"], 12345678901ull);
  EXPECT_EQ(j["width"], 1920);
  EXPECT_EQ(j.size(), 11u);
}

TEST_F(Endpoint, DataFromClientIsIgnoredAndSilentClientDoesNotBlock) {
  int silent = connect_to(port_);  // never reads; the answer fits the socket buffer anyway
  ASSERT_GE(silent, 0);
  int talker = connect_to(port_);
  ASSERT_GE(talker, 0);
  const char junk[] = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_GT(write(talker, junk, sizeof junk - 1), 0);
  auto t0 = std::chrono::steady_clock::now();
  std::string line = read_all(talker);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(line.back(), '\n');
  close(silent);
}

TEST(Stats, SessionEndedClearsConnected) {
  stats::session_ended();  // nothing published: no effect, no crash
  auto r = std::make_shared<LiveStats>();
  stats::publish(r);
  r->connected = true;
  r->width = 800;
  stats::session_ended();
  EXPECT_FALSE(r->connected.load());
  EXPECT_EQ(r->width.load(), 800u);
  stats::publish(std::make_shared<LiveStats>());  // the first record stays
  EXPECT_EQ(stats::live_stats(), r);
}

TEST(Stats, BindFailureEndsTheTask) {
  asio::io_context io;
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof a;
  getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  bool bound = false;
  asio::co_spawn(io,
                 stats::serve(std::make_shared<LiveStats>(), ntohs(a.sin_port),
                              [&](std::uint16_t) { bound = true; }),
                 asio::detached);
  io.run();  // returns: the task ended
  EXPECT_FALSE(bound);
  close(holder);
}

}  // namespace
}  // namespace quorix
