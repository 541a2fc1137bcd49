// The real kx-rdpd on the X stand-in (its own Xvfb as the desktop) with xfreerdp +clipboard on
// a second Xvfb: text copied with xclip on one display is pasted with xclip on the other, both
// ways, including non-ASCII text, a 5 MB text to the client and a 1 MB text to the server. The
// server's log at trace level holds no clipboard contents. Own HOME, port and displays, so it runs
// beside other real-peer tests.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/real_peer.hpp"

namespace {

namespace pr = kxtest::peer;
using namespace std::chrono_literals;

class ClipboardE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pr::have("Xvfb") || !pr::have("xfreerdp") || !pr::have("xclip"))
      GTEST_SKIP() << "Xvfb, xfreerdp or xclip missing";
    desktop_ = std::make_unique<pr::Xvfb>(1024, 768);
    viewer_ = std::make_unique<pr::Xvfb>(1024, 768);
    ASSERT_TRUE(desktop_->ok() && viewer_->ok());
    port_ = pr::free_loopback_port();
    auto home = home_.path().string();
    server_ = std::make_unique<pr::Process>(
        std::vector<std::string>{KX_RDPD_PATH, "--skip-auth", "--password", "kx-Secret-9271",
                                 "--username", "kxuser", "--bind",
                                 "127.0.0.1:" + std::to_string(port_)},
        std::vector<std::pair<std::string, std::string>>{{"HOME", home},
                                                         {"QUORIX_PLATFORM", "x11"},
                                                         {"DISPLAY", desktop_->display()},
                                                         {"QUORIX_LOG", "trace"},
                                                         {"TMPDIR", home}},
        home_.path() / "server.out");
    ASSERT_TRUE(wait_log("quorix listening", 15s)) << pr::slurp(home_.path() / "server.out");
    client_ = std::make_unique<pr::Process>(
        std::vector<std::string>{
            "xfreerdp", "/log-level:WARN", "/v:127.0.0.1:" + std::to_string(port_), "/u:kxuser",
            "/p:kx-Secret-9271", "/cert:ignore", "-auto-reconnect", "/size:800x600", "+clipboard"},
        std::vector<std::pair<std::string, std::string>>{{"DISPLAY", viewer_->display()},
                                                         {"HOME", home}},
        home_.path() / "xfreerdp.log");
    ASSERT_TRUE(pr::find_window(viewer_->display(), "FreeRDP"))
        << pr::slurp(home_.path() / "xfreerdp.log");
    ASSERT_TRUE(wait_log("Starting client loop", 15s));
  }

  std::filesystem::path log() const { return home_.path() / "Library" / "Logs" / "quorix.log"; }
  bool wait_log(const std::string& text, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pr::slurp(log()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // The log lines naming `what` (the log never holds clipboard contents).
  std::string log_lines(const std::string& what) {
    std::istringstream in(pr::slurp(log()));
    std::string out;
    for (std::string line; std::getline(in, line);)
      if (line.find(what) != std::string::npos) out += line.substr(0, 300) + "\n";
    return out.size() > 6000 ? out.substr(out.size() - 6000) : out;
  }
  // Copies `text` on `display` with an xclip that owns the selection until it is replaced.
  void copy(const std::string& display, const std::string& text) {
    auto file = home_.path() / ("copy" + std::to_string(++copies_));
    std::ofstream(file, std::ios::binary) << text;
    owners_.push_back(std::make_unique<pr::Process>(
        std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-i", file.string()},
        std::vector<std::pair<std::string, std::string>>{{"DISPLAY", display}},
        home_.path() / ("xclip" + std::to_string(copies_) + ".log")));
  }
  // What xclip pastes on `display`.
  std::string paste(const std::string& display) {
    auto out = home_.path() / "paste";
    std::string cmd = "DISPLAY=" + display + " timeout 20 xclip -selection clipboard -o > " +
                      out.string() + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return {};
    return pr::slurp(out);
  }
  // Pastes until `text` arrives (the other side takes a moment to announce the copy).
  bool arrives(const std::string& display, const std::string& text,
               std::chrono::seconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::string last;
    while (std::chrono::steady_clock::now() < end) {
      last = paste(display);
      if (last == text) return true;
      std::this_thread::sleep_for(300ms);
    }
    ADD_FAILURE() << "pasted " << last.size() << " bytes, expected " << text.size();
    return false;
  }

  using fs_path = std::filesystem::path;
  pr::TempHome home_;
  std::unique_ptr<pr::Xvfb> desktop_, viewer_;
  std::uint16_t port_ = 0;
  std::unique_ptr<pr::Process> server_, client_;
  std::vector<std::unique_ptr<pr::Process>> owners_;
  int copies_ = 0;
};

// xfreerdp hands text to the server with Windows line ends.
std::string crlf(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string big_text() {
  // 5 MB of lines mixing ASCII and non-ASCII characters, each line numbered.
  std::string s;
  for (int i = 0; s.size() < 5'000'000; ++i)
    s += "line " + std::to_string(i) + ": grüße — 日本語 ✓\n";
  return s;
}

TEST_F(ClipboardE2e, TextCopiedOnEitherSideIsPastedOnTheOther) {
  const std::string to_client = "from the server: ünïcode ✓ 日本語";
  const std::string to_server = "from the client: ça marche — Ωmega 🙂";
  copy(desktop_->display(), to_client);
  EXPECT_TRUE(arrives(viewer_->display(), to_client));
  copy(viewer_->display(), to_server);
  EXPECT_TRUE(arrives(desktop_->display(), to_server));

  // A 5 MB text to the client. The other way, xfreerdp 2.11 answers a format data request
  // for a copy of more than about 2 MB of X text with a failure and then stops answering, so
  // the largest copy taken from it here is 1 MB; it arrives with Windows line ends.
  auto big = big_text();
  auto t0 = std::chrono::steady_clock::now();
  copy(desktop_->display(), big);
  EXPECT_TRUE(arrives(viewer_->display(), big, 60s));
  auto t1 = std::chrono::steady_clock::now();
  std::string back = "reverse " + big.substr(0, 1'000'000);
  copy(viewer_->display(), back);
  EXPECT_TRUE(arrives(desktop_->display(), crlf(back), 60s)) << log_lines("clipboard");
  auto t2 = std::chrono::steady_clock::now();
  std::printf("5 MB text to the client %.1f s, 1 MB text to the server %.1f s\n",
              std::chrono::duration<double>(t1 - t0).count(),
              std::chrono::duration<double>(t2 - t1).count());

  ASSERT_TRUE(client_->running()) << pr::slurp(home_.path() / "xfreerdp.log");
  // The log at trace level has clipboard traffic but none of the texts.
  auto text = pr::slurp(log());
  EXPECT_NE(text.find("requesting remote format data"), std::string::npos);
  for (const char* secret : {"ünïcode", "ça marche", "grüße", "line 1234"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

}  // namespace
