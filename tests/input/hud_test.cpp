// The overlay link: frame bytes, the port rule, the bounded queue, and delivery to a helper on
// loopback that starts late (messages before it are dropped without delay or log).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "server/src/input/switcher_hud.hpp"
#include "tests/input/support.hpp"
#include "tests/support/host.hpp"

namespace quorix::switcher_hud {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(HudFrames, Bytes) {
  HudShow show{{{501, "Finder"}, {777, "Safari"}}, 1, 1};
  Bytes want = {0x01, 0,   0,   0,   1, 0, 1,    0,    2, 0, 0,   0x01, 0xF5, 0,   6,   'F', 'i',
                'n',  'd', 'e', 'r', 0, 0, 0x03, 0x09, 0, 6, 'S', 'a',  'f',  'a', 'r', 'i'};
  EXPECT_EQ(encode_frame(show), want);
  EXPECT_EQ(want.size(), 33u);
  EXPECT_EQ(encode_frame(HudSelect{3}), (Bytes{0x02, 0x00, 0x03}));
  EXPECT_EQ(encode_frame(HudHide{}), (Bytes{0x03}));
  // Negative pids in two's complement, UTF-8 names by bytes, long names cut.
  HudShow odd{{{-2, "Zoë"}, {7, std::string(70000, 'x')}}, 0xA1B2C3D4, 0xFFFF};
  Bytes f = encode_frame(odd);
  ASSERT_EQ(f.size(), 9u + 4 + 2 + 4 + 4 + 2 + 65535);
  EXPECT_EQ(Bytes(f.begin() + 1, f.begin() + 9), (Bytes{0xA1, 0xB2, 0xC3, 0xD4, 0xFF, 0xFF, 0, 2}));
  EXPECT_EQ(Bytes(f.begin() + 9, f.begin() + 19),
            (Bytes{0xFF, 0xFF, 0xFF, 0xFE, 0, 4, 'Z', 'o', 0xC3, 0xAB}));
  EXPECT_EQ(Bytes(f.begin() + 23, f.begin() + 25), (Bytes{0xFF, 0xFF}));
}

TEST(HudFrames, AtMost65535Entries) {
  HudShow big;
  big.entries.resize(70000, HudEntry{1, ""});
  Bytes f = encode_frame(big);
  EXPECT_EQ(f[7], 0xFF);
  EXPECT_EQ(f[8], 0xFF);
  EXPECT_EQ(f.size(), 9u + 65535u * 6);
}

TEST(HudPort, FromEnvironmentText) {
  EXPECT_EQ(port_from(std::nullopt), 40243);
  EXPECT_EQ(port_from("70000"), 40243);
  EXPECT_EQ(port_from("abc"), 40243);
  EXPECT_EQ(port_from(""), 40243);
  EXPECT_EQ(port_from("+"), 40243);
  EXPECT_EQ(port_from("+4100"), 4100);
  EXPECT_EQ(port_from("65535"), 65535);
  EXPECT_EQ(port_from(" 4100"), 40243);
}

TEST(HudLinkQueue, SixtyFifthMessageIsDropped) {
  HudLink link(1, false);  // nothing consumes the queue
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(link.send(HudSelect{std::uint16_t(i)})) << i;
  EXPECT_FALSE(link.send(HudHide{}));
}

TEST(HudLinkDelivery, LateHelperGetsTheNextMessage) {
  kx_test::ScopedSink log;
  std::uint16_t port = kxtest::host::free_loopback_port();
  HudLink link(port);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) link.send(HudSelect{9});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all ten tried and dropped

  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  link.send(HudShow{{{501, "Finder"}}, 2, 0});
  link.send(HudHide{});
  pollfd p{lfd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 3000), 1);
  int c = ::accept(lfd, nullptr, nullptr);
  Bytes got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (got.size() < 22 && std::chrono::steady_clock::now() < deadline) {
    pollfd q{c, POLLIN, 0};
    if (::poll(&q, 1, 100) != 1) continue;
    std::uint8_t buf[256];
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  Bytes want = {0x01, 0,    0, 0, 2,   0,   0,   0,   1,   0,   0,
                0x01, 0xF5, 0, 6, 'F', 'i', 'n', 'd', 'e', 'r', 0x03};
  EXPECT_EQ(got, want);  // nothing of the ten dropped messages
  ::close(c);
  ::close(lfd);
  EXPECT_TRUE(log.sink.take().empty());
}

}  // namespace
}  // namespace quorix::switcher_hud
