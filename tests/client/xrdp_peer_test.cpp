// kx-rdp against xrdp (TLS only, no network-level authentication): xrdp asks for a licence,
// the client requests one, and the connection reaches "connected" with xrdp's own log-in
// screen as the desktop; "quit" ends with status 0.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/client/frame_compositor.hpp"
#include "tests/client/peer_harness.hpp"
#include "tests/client/x11_picture.hpp"

namespace kx_rdp_test {
namespace {

using namespace std::chrono_literals;
const std::string kClient = KX_RDP_BINARY;

// Starts xrdp with its own settings: this test's port, certificate, TLS only and a private log
// file under `home`. An empty text when it listens, else what went wrong.
std::string start_xrdp(const TempDir& home, int& port, std::unique_ptr<Process>& xrdp) {
  const std::string cert = home.path + "/cert.pem", key = home.path + "/key.pem";
  if (std::system(("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                   " -days 2 -subj /CN=kx-xrdp-test >/dev/null 2>&1")
                      .c_str()) != 0)
    return "openssl could not make a certificate";
  // xrdp's own settings with this test's port, certificate, TLS only and a private log file.
  port = free_port();
  std::string ini = read_file("/etc/xrdp/xrdp.ini");
  if (ini.empty()) return "no /etc/xrdp/xrdp.ini";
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
  xrdp = std::make_unique<Process>(
      std::vector<std::string>{"xrdp", "--nodaemon", "--config", home.path + "/xrdp.ini"},
      std::map<std::string, std::string>{{"HOME", home.path}}, home.path + "/xrdp.out");
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = std::system(
             ("bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + "' 2>/dev/null")
                 .c_str()) == 0;
    if (!up) std::this_thread::sleep_for(25ms);
  }
  if (!up) return "xrdp did not listen: " + read_file(home.path + "/xrdp.out");
  return "";
}

TEST(XrdpPeer, TlsOnlyConnectionReachesConnected) {
  if (!on_path("xrdp") || !on_path("openssl")) GTEST_SKIP() << "xrdp or openssl is not installed";
  TempDir home;
  int port = 0;
  std::unique_ptr<Process> xrdp;
  auto failed = start_xrdp(home, port, xrdp);
  ASSERT_TRUE(failed.empty()) << failed;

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

// xrdp paints the labels of its log-in screen as compressed 32-bit bitmap updates, which are
// RDP 6.0 planar streams; the dialog, the logo and the fields it draws with drawing orders, which
// this client does not decode (the desktop stays black there). Every pixel the planar bitmaps
// painted (every pixel of the composited "frame" events that is not black) equals, exactly,
// what xfreerdp shows for the same server at the same size.
TEST(XrdpPeer, PlanarFramesAreExactlyWhatXfreerdpShows) {
  if (!on_path("xrdp") || !on_path("openssl") || !on_path("xfreerdp") || !on_path("Xvfb"))
    GTEST_SKIP() << "xrdp, openssl, xfreerdp or Xvfb is not installed";
  TempDir home;
  int port = 0;
  std::unique_ptr<Process> xrdp;
  auto failed = start_xrdp(home, port, xrdp);
  ASSERT_TRUE(failed.empty()) << failed;

  // The reference: xfreerdp full screen on a display of the session's size.
  Xvfb xvfb("1024x768x24");
  ASSERT_FALSE(xvfb.name().empty());
  Process viewer({"xfreerdp", "/v:127.0.0.1:" + std::to_string(port), "/cert:ignore", "/f",
                  "/bpp:32", "-gfx", "/sec:tls", "/size:1024x768"},
                 {{"HOME", home.path}, {"DISPLAY", xvfb.name()}}, home.path + "/xfreerdp.out");
  Picture picture(xvfb.name());
  ASSERT_TRUE(picture.ok());

  Client c(kClient, {{"HOME", home.path}});
  c.send(connect_line(port, "kxtest", "not-used-by-tls", 1024, 768));
  ASSERT_TRUE(c.wait_event("\"connected\"", 20s));
  Rgba screen{1024, 768, std::vector<std::uint8_t>(1024 * 768 * 4, 0)};
  int frames = 0;
  std::size_t off = 0, painted = 0;
  // Where the client drew the pointer, from its "pointer" events.
  struct Box {
    int left = 0, top = 0, right = 0, bottom = 0;
  } pointer;
  int pos_x = 0, pos_y = 0, hot_x = 0, hot_y = 0, shape_w = 0, shape_h = 0;
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    auto ev = c.next_event(1500ms);
    if (!ev) {
      if (frames == 0) continue;
      Rgba shown = picture.grab();
      ASSERT_EQ(shown.width, 1024);
      ASSERT_EQ(shown.height, 768);
      off = 0;
      painted = 0;
      for (std::size_t i = 0; i < shown.px.size(); i += 4) {
        const std::uint8_t* p = &screen.px[i];
        if ((p[0] | p[1] | p[2]) == 0) continue;  // not painted by a bitmap
        // The client draws the pointer into its picture; xfreerdp's is an X cursor, which a
        // grab of the screen leaves out.
        const int x = int(i / 4 % 1024), y = int(i / 4 / 1024);
        if (x >= pointer.left && x < pointer.right && y >= pointer.top && y < pointer.bottom)
          continue;
        ++painted;
        off += std::memcmp(&shown.px[i], p, 3) != 0;
      }
      if (off == 0 && painted >= 1000) break;
      continue;
    }
    if (ev->find("\"event\":\"pointer\"") != std::string::npos) {
      auto j = nlohmann::json::parse(*ev);
      if (j["kind"] == "pos") {
        pos_x = j["x"].get<int>();
        pos_y = j["y"].get<int>();
      } else if (j["kind"] == "shape") {
        hot_x = j["hot_x"].get<int>();
        hot_y = j["hot_y"].get<int>();
        auto file = base::base64_decode(j["png"].get<std::string>());
        auto img = file ? decode_image(*file, false) : std::nullopt;
        shape_w = img ? img->width : 0;
        shape_h = img ? img->height : 0;
      }
      pointer = {pos_x - hot_x, pos_y - hot_y, pos_x - hot_x + shape_w, pos_y - hot_y + shape_h};
    }
    if (ev->find("\"event\":\"frame\"") != std::string::npos) {
      ++frames;
      ASSERT_TRUE(apply_frame(*ev, screen)) << ev->substr(0, 200);
      c.send(R"({"cmd":"ack"})");
    }
  }
  EXPECT_GT(frames, 0);
  EXPECT_GE(painted, 1000u) << "the bitmaps painted almost nothing";
  EXPECT_EQ(off, 0u) << "pixels that differ from xfreerdp's window\n"
                     << read_file(home.path + "/xfreerdp.out");
  std::printf("[ xrdp planar ] %d frames, %zu pixels painted, %zu differ\n", frames, painted, off);
  c.send(R"({"cmd":"quit"})");
  EXPECT_EQ(c.wait_exit(10s), 0);
}

}  // namespace
}  // namespace kx_rdp_test
