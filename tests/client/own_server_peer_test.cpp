// kx-rdp against our own kx-rdpd (its live session) in token mode on loopback: the connection,
// the eviction of a first client by a second one as the first sees it, a resize over Display
// Control that the server applies, and a wrong token.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/client/peer_harness.hpp"

namespace kx_rdp_test {
namespace {

using namespace std::chrono_literals;
const std::string kClient = KX_RDP_BINARY;
const std::string kServer = KX_RDPD_BINARY;

class OwnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_.path + "/certs");
    token_ = "kx-token-0123456789abcdefghijklmnopqrstuvwxyz";
    {
      std::ofstream f(home_.path + "/certs/velmora-token");
      f << token_;
    }
    chmod((home_.path + "/certs/velmora-token").c_str(), 0600);
    port_ = free_port();
    server_ = std::make_unique<Process>(
        std::vector<std::string>{kServer, "--token-only", "--cert-dir", home_.path + "/certs",
                                 "--username", "kxuser", "--bind",
                                 "127.0.0.1:" + std::to_string(port_), "--audit-file",
                                 home_.path + "/audit.json"},
        std::map<std::string, std::string>{
            {"HOME", home_.path}, {"QUORIX_PLATFORM", "sim"}, {"TMPDIR", home_.path}},
        home_.path + "/server.out");
    const std::string log = home_.path + "/Library/Logs/quorix.log";
    for (int i = 0; i < 400; ++i) {
      if (read_file(log).find("quorix listening") != std::string::npos) return;
      std::this_thread::sleep_for(25ms);
    }
    FAIL() << "kx-rdpd did not start listening";
  }
  std::string line(int width = 800, int height = 600) const {
    return connect_line(port_, "kxuser", token_, width, height);
  }
  std::map<std::string, std::string> env() const { return {{"HOME", home_.path}}; }

  TempDir home_;
  std::string token_;
  int port_ = 0;
  std::unique_ptr<Process> server_;
};

TEST_F(OwnServer, TokenModeConnectsAndQuits) {
  Client c(kClient, env());
  c.send(line(1280, 720));
  auto connected = c.wait_event("\"connected\"", 20s);
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->rfind(R"({"event":"connected","width":)", 0), 0u) << *connected;
  c.send(R"({"cmd":"mouse","x":10,"y":10,"buttons":1})");
  c.send(R"({"cmd":"mouse","x":10,"y":10,"buttons":0})");
  c.send(R"({"cmd":"key","scancode":30,"down":true})");
  c.send(R"({"cmd":"key","scancode":30,"down":false})");
  c.send(R"({"cmd":"quit"})");
  EXPECT_TRUE(c.wait_event(R"({"event":"disconnected","reason":"quit"})", 10s));
  EXPECT_EQ(c.wait_exit(10s), 0);
}

TEST_F(OwnServer, SecondClientEvictsTheFirst) {
  auto first_env = env();
  const std::string first_log = home_.path + "/first.log";
  first_env["KX_RDP_LOG"] = "info";
  first_env["KX_RDP_LOG_FILE"] = first_log;
  Client first(kClient, first_env);
  first.send(line());
  ASSERT_TRUE(first.wait_event("\"connected\"", 20s));
  Client second(kClient, env());
  second.send(line());
  ASSERT_TRUE(second.wait_event("\"connected\"", 20s));
  auto gone = first.wait_event("\"disconnected\"", 15s);
  ASSERT_TRUE(gone) << "the first client was not evicted";
  // The live session tells the evicted client why (Set Error Info 5) and then closes the
  // connection without an ultimatum, so the first client reports the closed connection.
  EXPECT_EQ(*gone, R"({"event":"disconnected","reason":"服务端断开: not enough bytes"})");
  const std::string log = read_file(first_log);
  EXPECT_NE(log.find("server set error info"), std::string::npos) << log;
  EXPECT_NE(log.find("another user connected to the server"), std::string::npos) << log;
  EXPECT_EQ(first.wait_exit(10s), 0);
  second.send(R"({"cmd":"quit"})");
  EXPECT_EQ(second.wait_exit(10s), 0);
}

// The server offers Display Control and applies the layout: its live session resizes the
// desktop, deactivates the client (Deactivate All), the client reports the resize with the
// requested size and connects again at that size, and the new session is served at it.
TEST_F(OwnServer, ResizeGoesOverDisplayControl) {
  Client c(kClient, env());
  c.send(line());
  ASSERT_TRUE(c.wait_event(R"({"event":"connected","width":800,"height":600})", 20s));
  std::this_thread::sleep_for(500ms);  // the dynamic channels open right after activation
  c.send(R"({"cmd":"resize","width":1024,"height":768})");
  auto r = c.wait_event("\"resize\"", 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"({"event":"resize","ok":true,"width":1024,"height":768,"reason":""})");
  auto again = c.wait_event("\"connected\"", 20s);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, R"({"event":"connected","width":1024,"height":768})");
  // The server took the new size from the layout and then from the new connection.
  const std::string log = read_file(home_.path + "/Library/Logs/quorix.log");
  EXPECT_NE(log.find("client_w=1024 client_h=768"), std::string::npos) << log;
  // The reactivated session still takes input and leaves cleanly.
  c.send(R"({"cmd":"key","scancode":30,"down":true})");
  c.send(R"({"cmd":"key","scancode":30,"down":false})");
  c.send(R"({"cmd":"quit"})");
  EXPECT_TRUE(c.wait_event(R"({"event":"disconnected","reason":"quit"})", 10s));
  EXPECT_EQ(c.wait_exit(10s), 0);
}

TEST_F(OwnServer, WrongTokenIsTheAuthenticationError) {
  Client c(kClient, env());
  c.send(connect_line(port_, "kxuser", "not-the-token-not-the-token-not-the-token"));
  auto ev = c.wait_event("\"error\"", 20s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(
      ev->rfind(
          R"({"event":"error","stage":"session","message":"登录或能力协商失败（CredSSP / 账号 / 权限）: )",
          0),
      0u)
      << *ev;
  EXPECT_EQ(c.wait_exit(10s), 1);
}

}  // namespace
}  // namespace kx_rdp_test
