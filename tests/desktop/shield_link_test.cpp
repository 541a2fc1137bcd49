// The shield-helper link against fake helpers on loopback: request bytes, replies, a failure
// status, a helper that never answers, no helper at all, and the port knob.
#include "server/src/virtual_display/shield_link.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

namespace vdm = quorix::virtual_display;

// Accepts one connection, reads `want` bytes, then sends `reply` (or nothing, holding the
// connection open for `hold`).
struct OneShotHelper {
  int fd = -1;
  std::uint16_t port = 0;
  std::vector<std::uint8_t> got;
  std::thread t;
  OneShotHelper(std::size_t want, std::vector<std::uint8_t> reply,
                std::chrono::milliseconds hold = std::chrono::milliseconds(0)) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    t = std::thread([this, want, reply, hold] {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      got.resize(want);
      ::recv(c, got.data(), want, MSG_WAITALL);
      if (!reply.empty()) ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      std::this_thread::sleep_for(hold);
      ::close(c);
    });
    ::setenv("QUORIX_SHIELD_PORT", std::to_string(port).c_str(), 1);
  }
  ~OneShotHelper() {
    t.join();
    ::close(fd);
    ::unsetenv("QUORIX_SHIELD_PORT");
  }
};

TEST(ShieldLink, ShowBytesAndCount) {
  EXPECT_EQ(vdm::shield_show_request(5),
            (std::vector<std::uint8_t>{0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05}));
  EXPECT_EQ(vdm::shield_lower_request(), (std::vector<std::uint8_t>{0x03}));
  OneShotHelper h(7, {0x00, 0x00, 0x02});
  auto r = vdm::shield_helper_request(vdm::shield_show_request(5));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, 2);
  h.t.join();
  h.t = std::thread([] {});
  EXPECT_EQ(h.got, vdm::shield_show_request(5));
}

TEST(ShieldLink, FailureStatus) {
  OneShotHelper h(1, {0x01, 0x00, 0x00});
  auto r = vdm::shield_helper_request(vdm::shield_lower_request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "vuvizoruziro reported failure status 1");
}

TEST(ShieldLink, HelperThatNeverAnswersTimesOutAfterOneSecond) {
  OneShotHelper h(1, {}, std::chrono::milliseconds(1500));
  auto start = std::chrono::steady_clock::now();
  auto r = vdm::shield_helper_request(vdm::shield_lower_request());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string().rfind("no reply from the quorixshield helper — it may be wedged, "
                                        "or another process may hold its port",
                                        0),
            0u)
      << r.error().to_string();
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(1400));
}

TEST(ShieldLink, NoHelperThreeAttemptsAboutAHundredMsApart) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const auto port = ntohs(a.sin_port);
  ::close(s);
  ::setenv("QUORIX_SHIELD_PORT", std::to_string(port).c_str(), 1);
  auto start = std::chrono::steady_clock::now();
  auto r = vdm::shield_helper_request(vdm::shield_show_request(2));
  auto took = std::chrono::steady_clock::now() - start;
  ::unsetenv("QUORIX_SHIELD_PORT");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "could not reach the quorixshield helper on 127.0.0.1:" + std::to_string(port) +
                " after 3 attempts: Connection refused");
  EXPECT_GE(took, std::chrono::milliseconds(190));
}

TEST(ShieldLink, PortKnob) {
  const std::pair<std::optional<std::string>, std::uint16_t> cases[] = {
      {std::nullopt, 40244}, {"+40250", 40250}, {"40250", 40250}, {"word", 40244}, {"", 40244},
      {"-1", 40244},         {"65536", 40244},  {"65535", 65535}, {"0", 0}};
  for (const auto& [v, want] : cases)
    EXPECT_EQ(vdm::shield_port_from(v), want) << v.value_or("<unset>");
}

}  // namespace
