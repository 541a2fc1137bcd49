// The live-telemetry endpoint of the real kx-rdpd (--stats-endpoint, simulated desktop, H.264)
// while `xfreerdp /gfx:avc420` on an Xvfb of its own shows the session: the endpoint reports the
// session with its picture size, frame rate and bitrate while it runs, and a disconnected
// session after the client left. Own HOME, port and X display.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/support/rdpd_process.hpp"

namespace {

namespace pr = kxtest::peer;
using namespace std::chrono_literals;

// The endpoint's one line, parsed; discarded when nothing (or no JSON) came.
nlohmann::json read_stats(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    char buf[512];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
  }
  ::close(fd);
  return nlohmann::json::parse(out, nullptr, false);
}

TEST(StatsEndpointBinary, ReportsTheLiveH264SessionAndItsEnd) {
  if (!pr::have("Xvfb") || !pr::have("xfreerdp")) GTEST_SKIP() << "Xvfb or xfreerdp missing";
  pr::TempHome home;
  pr::Xvfb x(1280, 1024);
  ASSERT_TRUE(x.ok());
  const std::uint16_t port = pr::free_loopback_port();
  const std::uint16_t stats_port = pr::free_loopback_port();
  const auto log = pr::server_log(home.path());
  auto server = pr::start_rdpd(
      home.path(), port, {"--enable-h264", "--stats-endpoint", "--bitrate", "5"},
      {{"QUORIX_PLATFORM", "sim"}, {"QUORIX_STATS_PORT", std::to_string(stats_port)}});
  auto wait_for = [](const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return cond();
  };
  ASSERT_TRUE(pr::wait_listening(home.path(), 20s)) << pr::slurp(home.path() / "server.out");
  nlohmann::json j;
  ASSERT_TRUE(wait_for(
      [&] {
        j = read_stats(stats_port);
        return !j.is_discarded();
      },
      10s));
  EXPECT_EQ(j.value("connected", true), false) << j.dump();

  auto client = pr::start_xfreerdp(x.display(), home.path(), port,
                                   {"/size:1024x768", "/gfx:avc420"}, home.path() / "xfreerdp.log");
  ASSERT_TRUE(pr::find_window(x.display(), "FreeRDP")) << pr::slurp(home.path() / "xfreerdp.log");
  EXPECT_TRUE(wait_for(
      [&] {
        j = read_stats(stats_port);
        return !j.is_discarded() && j.value("connected", false);
      },
      30s))
      << j.dump() << "\n"
      << pr::slurp(log);
  EXPECT_EQ(j.value("width", 0), 1024) << j.dump();
  EXPECT_EQ(j.value("height", 0), 768) << j.dump();
  EXPECT_EQ(j.value("fps", 0), 60) << j.dump();
  EXPECT_EQ(j.value("bitrate_bps", 0), 5000000) << j.dump();
  EXPECT_EQ(j.value("ceiling_bps", 0), 5000000) << j.dump();
  EXPECT_EQ(j.value("adaptive", true), false) << j.dump();

  client->signal(SIGINT);
  EXPECT_TRUE(client->wait(15s).has_value());
  EXPECT_TRUE(wait_for(
      [&] {
        j = read_stats(stats_port);
        return !j.is_discarded() && !j.value("connected", true);
      },
      20s))
      << j.dump();
  // What the session left stays readable.
  EXPECT_EQ(j.value("width", 0), 1024) << j.dump();
}

}  // namespace
