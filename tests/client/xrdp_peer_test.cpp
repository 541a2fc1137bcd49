// kx-rdp against xrdp (TLS only, no network-level authentication): xrdp asks for a licence,
// the client requests one, and the connection reaches "connected" with xrdp's own log-in
// screen as the desktop; "quit" ends with status 0.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/client/peer_harness.hpp"

namespace kx_rdp_test {
namespace {

using namespace std::chrono_literals;
const std::string kClient = KX_RDP_BINARY;

TEST(XrdpPeer, TlsOnlyConnectionReachesConnected) {
  if (!on_path("xrdp") || !on_path("openssl")) GTEST_SKIP() << "xrdp or openssl is not installed";
  TempDir home;
  const std::string cert = home.path + "/cert.pem", key = home.path + "/key.pem";
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " +
                         cert + " -days 2 -subj /CN=kx-xrdp-test >/dev/null 2>&1")
                            .c_str()),
            0);
  // xrdp's own settings with this test's port, certificate, TLS only and a private log file.
  const int port = free_port();
  std::string ini = read_file("/etc/xrdp/xrdp.ini");
  ASSERT_FALSE(ini.empty()) << "no /etc/xrdp/xrdp.ini";
  ini = std::regex_replace(ini, std::regex("^port=.*$", std::regex::multiline),
                           "port=tcp://127.0.0.1:" + std::to_string(port),
                           std::regex_constants::format_first_only);
  ini = std::regex_replace(ini, std::regex("^certificate=.*$", std::regex::multiline),
                           "certificate=" + cert);
  ini = std::regex_replace(ini, std::regex("^key_file=.*$", std::regex::multiline),
                           "key_file=" + key);
  ini = std::regex_replace(ini, std::regex("^security_layer=.*$", std::regex::multiline),
                           "security_layer=tls");
  ini = std::regex_replace(ini, std::regex("^LogFile=.*$", std::regex::multiline),
                           "LogFile=" + home.path + "/xrdp.log");
  {
    std::ofstream f(home.path + "/xrdp.ini");
    f << ini;
  }
  Process xrdp({"xrdp", "--nodaemon", "--config", home.path + "/xrdp.ini"}, {{"HOME", home.path}},
               home.path + "/xrdp.out");
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = std::system(
             ("bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + "' 2>/dev/null")
                 .c_str()) == 0;
    if (!up) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(up) << "xrdp did not listen: " << read_file(home.path + "/xrdp.out");

  Client c(kClient, {{"HOME", home.path}});
  c.send(connect_line(port, "kxtest", "not-used-by-tls", 1024, 768));
  auto connected = c.wait_event("\"connected\"", 20s);
  ASSERT_TRUE(connected) << (c.seen().empty() ? "" : c.seen().back());
  EXPECT_EQ(*connected, R"({"event":"connected","width":1024,"height":768})");
  c.send(R"({"cmd":"mouse","x":20,"y":20,"buttons":0})");
  c.send(R"({"cmd":"quit"})");
  EXPECT_TRUE(c.wait_event(R"({"event":"disconnected","reason":"quit"})", 10s));
  EXPECT_EQ(c.wait_exit(10s), 0);
}

}  // namespace
}  // namespace kx_rdp_test
