// The real kx-rdpd on the sim platform with --virtual-display and each headless mode, against
// xfreerdp: the session engages the mode, its end restores the displays and locks the session
// (the lock command is a recording fake on PATH that the sim lock model reads back), and
// SIGTERM during a second session restores before the exit with status 0. Shield mode talks to
// a fake helper on loopback. Own HOME, port and X display.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/support/real_peer.hpp"

namespace {

namespace pr = kxtest::peer;
using namespace std::chrono_literals;

// Answers SHOW with "covered 1" and LOWER with success; records the commands.
class FakeShieldHelper {
 public:
  FakeShieldHelper() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeShieldHelper() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> commands() {
    std::lock_guard l(mu_);
    return commands_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::uint8_t buf[16];
      ssize_t n = ::recv(c, buf, 1, 0);
      if (n == 1) {
        std::uint8_t reply[3] = {0, 0, 0};
        if (buf[0] == 0x01) {
          ::recv(c, buf + 1, 6, MSG_WAITALL);
          reply[2] = 1;
        }
        {
          std::lock_guard l(mu_);
          commands_.push_back(buf[0] == 0x01 ? "SHOW" : "LOWER");
        }
        ::send(c, reply, 3, MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> commands_;
};

struct Mode {
  const char* option;
  const char* engaged;   // the mechanism's engage line
  const char* restored;  // the guard's restore line
  const char* drop;      // the guard's drop line
};

void PrintTo(const Mode& m, std::ostream* os) { *os << m.option; }

class HeadlessServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pr::have("Xvfb") || !pr::have("xfreerdp")) GTEST_SKIP() << "Xvfb or xfreerdp missing";
    xvfb_ = std::make_unique<pr::Xvfb>(1280, 1024);
    ASSERT_TRUE(xvfb_->ok());
    port_ = pr::free_loopback_port();
    auto bin = home_.path() / "bin";
    std::filesystem::create_directories(bin);
    // The lock command: records its argv and locks the sim session.
    // (`open -g` shows a mounted drive in the file browser: recorded, no lock.)
    write_script(bin / "open",
                 "#!/bin/sh\necho \"$@\" >> \"$HOME/open.log\"\n"
                 "[ \"$1\" = -g ] && exit 0\n"
                 "echo locked > \"$QUORIX_SIM_LOCK_FILE\"\n");
    write_script(bin / "sysadminctl", "#!/bin/sh\necho 'screenLock delay is immediate'\n");
    write_script(bin / "caffeinate", "#!/bin/sh\nexit 0\n");
    // The shield helper program start-up spawns: stays while the server runs.
    write_script(bin / "vuvizoruziro",
                 "#!/bin/sh\nwhile kill -0 \"$QUORIX_SHIELD_PARENT\" 2>/dev/null; do sleep 0.2; "
                 "done\n");
    std::ofstream(lock_file()) << "unlocked\n";
  }
  static void write_script(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p) << text;
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  std::filesystem::path lock_file() const { return home_.path() / "lock-state"; }
  std::filesystem::path log() const { return home_.path() / "Library" / "Logs" / "quorix.log"; }
  std::unique_ptr<pr::Process> server(const Mode& m,
                                      std::vector<std::pair<std::string, std::string>> extra = {},
                                      std::vector<std::string> options = {}) {
    auto home = home_.path().string();
    std::string path = (home_.path() / "bin").string() + ":" + std::getenv("PATH");
    auto env = std::vector<std::pair<std::string, std::string>>{
        {"HOME", home},
        {"PATH", path},
        {"QUORIX_PLATFORM", "sim"},
        {"QUORIX_SIM_FPS", "0"},
        {"QUORIX_BITMAP_CODECS", "none"},
        {"QUORIX_SIM_LOCK_FILE", lock_file().string()},
        {"QUORIX_LOCK_ON_DISCONNECT_DELAY_MS", "0"},
        {"QUORIX_SHIELD_HELPER", (home_.path() / "bin" / "vuvizoruziro").string()},
        {"QUORIX_SHIELD_PORT", std::to_string(helper_.port())},
        {"TMPDIR", home}};
    for (auto& kv : extra) env.push_back(std::move(kv));
    std::vector<std::string> argv{KX_RDPD_PATH,
                                  "--skip-auth",
                                  "--password",
                                  "kx-Secret-9271",
                                  "--username",
                                  "kxuser",
                                  "--bind",
                                  "127.0.0.1:" + std::to_string(port_),
                                  "--virtual-display",
                                  "--width",
                                  "1024",
                                  "--height",
                                  "768",
                                  m.option,
                                  "--lock-on-disconnect"};
    argv.insert(argv.end(), options.begin(), options.end());
    return std::make_unique<pr::Process>(argv, env, home_.path() / "server.out");
  }
  std::unique_ptr<pr::Process> client(const std::string& name, const std::string& size = "1024x768",
                                      std::vector<std::string> options = {}) {
    std::vector<std::string> argv{
        "xfreerdp",        "/log-level:WARN",   "/v:127.0.0.1:" + std::to_string(port_),
        "/u:kxuser",       "/p:kx-Secret-9271", "/cert:ignore",
        "-auto-reconnect", "/size:" + size};
    argv.insert(argv.end(), options.begin(), options.end());
    return std::make_unique<pr::Process>(
        argv,
        std::vector<std::pair<std::string, std::string>>{{"DISPLAY", xvfb_->display()},
                                                         {"HOME", home_.path().string()}},
        home_.path() / name);
  }
  size_t count(const std::string& text) {
    auto s = pr::slurp(log());
    size_t n = 0;
    for (auto p = s.find(text); p != std::string::npos; p = s.find(text, p + 1)) ++n;
    return n;
  }
  bool wait_count(const std::string& text, size_t n, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (count(text) >= n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::string diag() { return pr::slurp(log()) + pr::slurp(home_.path() / "server.out"); }
  static bool has(const std::filesystem::path& p, const std::string& text) {
    return pr::slurp(p).find(text) != std::string::npos;
  }
  static bool wait_file(const std::filesystem::path& p, const std::string& text) {
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end && !has(p, text))
      std::this_thread::sleep_for(50ms);
    return has(p, text);
  }
  // A client drive's mount is recorded; its forced unmount is recorded and held until the test
  // creates "release-umount" in HOME (a minute at most).
  void hold_unmounts() {
    const auto bin = home_.path() / "bin";
    write_script(bin / "mount_nfs", "#!/bin/sh\necho \"$@\" >> \"$HOME/mount_nfs.rec\"\n");
    write_script(bin / "umount",
                 "#!/bin/sh\necho \"start $@\" >> \"$HOME/umount.rec\"\n"
                 "i=0; while [ ! -e \"$HOME/release-umount\" ] && [ $i -lt 600 ]; do sleep 0.1; "
                 "i=$((i+1)); done\n"
                 "echo \"done $@\" >> \"$HOME/umount.rec\"\n");
    std::filesystem::create_directories(home_.path() / "share");
  }
  void release_unmounts() { std::ofstream(home_.path() / "release-umount") << "go"; }

  pr::TempHome home_;
  FakeShieldHelper helper_;
  std::unique_ptr<pr::Xvfb> xvfb_;
  std::uint16_t port_ = 0;
};

class HeadlessBinary : public HeadlessServer, public ::testing::WithParamInterface<Mode> {};

TEST_P(HeadlessBinary, SessionEngagesItsEndRestoresAndLocksSigtermRestoresBeforeExit) {
  const Mode& m = GetParam();
  auto srv = server(m);
  ASSERT_TRUE(wait_count("quorix listening", 1, 20s)) << diag();
  EXPECT_EQ(count("unavailable on this platform"), 0u);

  // First session: the mode engages.
  auto c = client("xfreerdp1.log");
  ASSERT_TRUE(wait_count("Mac is now headless via the virtual display", 1, 30s)) << diag();
  EXPECT_EQ(count(m.engaged), 1u) << diag();
  // Its end restores the displays, then locks; the sim lock model confirms the lock.
  c->signal(SIGINT);
  EXPECT_TRUE(c->wait(15s).has_value());
  ASSERT_TRUE(wait_count("last RDP client disconnected", 1, 20s)) << diag();
  EXPECT_EQ(count(m.restored), 1u) << diag();
  ASSERT_TRUE(wait_count("the lock probe reports the session locked", 1, 20s)) << diag();
  EXPECT_EQ(pr::slurp(home_.path() / "open.log"),
            "/System/Library/CoreServices/ScreenSaverEngine.app\n");
  EXPECT_EQ(pr::slurp(lock_file()), "locked\n");

  // Second session: engaged again; SIGTERM during it restores before the exit with status 0.
  auto c2 = client("xfreerdp2.log");
  ASSERT_TRUE(wait_count(m.engaged, 2, 30s)) << diag();
  srv->signal(SIGTERM);
  // A second signal during the clean-up does not cut the restore short.
  std::this_thread::sleep_for(50ms);
  srv->signal(SIGTERM);
  auto status = srv->wait(20s);
  ASSERT_TRUE(status.has_value()) << "the server did not stop";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(count(m.drop), 2u) << diag();
  EXPECT_EQ(count(m.restored), 2u) << diag();
  // Locking happens only after a disconnect the watcher saw, never at shutdown.
  EXPECT_EQ(count("lock-on-disconnect: locking the local session"), 1u);
  EXPECT_TRUE(c2->wait(15s).has_value());
  if (std::string(m.option) == "--shield-primary") {
    auto cmds = helper_.commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "SHOW"), 2) << cmds.size();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "LOWER"), 2) << cmds.size();
  }
}

const Mode kDetach{"--detach-primary", "physical displays detached detached_count",
                   "re-enabled detached displays and restored layout",
                   "DetachedPrimary::drop running"};

// The built-in panel will not come back: three enable attempts, then the process ends with
// status 69 (standard output is a file, so restart-on-stuck is on by default) without locking.
TEST_F(HeadlessServer, StuckDetachRestoreExits69) {
  auto srv = server(kDetach, {{"QUORIX_SIM_STUCK_DISPLAY", "1"}});
  ASSERT_TRUE(wait_count("quorix listening", 1, 20s)) << diag();
  auto c = client("xfreerdp1.log");
  ASSERT_TRUE(wait_count(kDetach.engaged, 1, 30s)) << diag();
  c->signal(SIGINT);
  EXPECT_TRUE(c->wait(15s).has_value());
  auto status = srv->wait(30s);
  ASSERT_TRUE(status.has_value()) << diag();
  EXPECT_EQ(*status, 69) << diag();
  EXPECT_EQ(count("enable-tx complete failed (CGError 1000)"), 3u) << diag();
  EXPECT_EQ(count("exiting so launchd restarts a fresh process"), 1u) << diag();
  EXPECT_EQ(count("lock-on-disconnect: locking the local session"), 0u);
}

// The same with a client drive mounted: the exit waits for the volume's unmount, which the
// session's end started (the fake umount holds it until the test lets it go).
TEST_F(HeadlessServer, StuckDetachRestoreExits69OnlyAfterTheDrivesAreUnmounted) {
  const auto home = home_.path();
  hold_unmounts();
  auto srv = server(kDetach, {{"QUORIX_SIM_STUCK_DISPLAY", "1"}}, {"--enable-drive-redirection"});
  ASSERT_TRUE(wait_count("quorix listening", 1, 20s)) << diag();
  auto c = client("xfreerdp1.log", "1024x768", {"/drive:share," + (home / "share").string()});
  ASSERT_TRUE(wait_count(kDetach.engaged, 1, 30s)) << diag();
  ASSERT_TRUE(wait_file(home / "mount_nfs.rec", "127.0.0.1:/")) << diag();
  c->signal(SIGINT);
  EXPECT_TRUE(c->wait(15s).has_value());
  ASSERT_TRUE(wait_count("exiting so launchd restarts a fresh process", 1, 30s)) << diag();
  ASSERT_TRUE(wait_file(home / "umount.rec", "start -f")) << diag();
  // Held by the unmount: no exit yet.
  EXPECT_FALSE(srv->wait(2s).has_value()) << "exited before the drive was unmounted";
  release_unmounts();
  auto status = srv->wait(30s);
  ASSERT_TRUE(status.has_value()) << diag();
  EXPECT_EQ(*status, 69) << diag();
  EXPECT_TRUE(has(home / "umount.rec", "done -f")) << pr::slurp(home / "umount.rec");
}

// The same while an eager paste from the client is still in its auto-paste step (osascript may
// wait long for System Events): that paste holds the paste lock, so the clean-up its session's
// end starts waits behind it, and the exit must itself remove the paste folder and clear the
// pasteboard that still offers the pasted file. On the X stand-in the pasteboard is the CLIPBOARD
// of the server's display, read while the held drive unmount keeps the process between that
// clean-up and its end.
TEST_F(HeadlessServer, StuckDetachRestoreExits69RemovingAPasteItsSessionLeftBehind) {
  if (!pr::have("xclip")) GTEST_SKIP() << "xclip missing";
  const auto home = home_.path();
  hold_unmounts();
  write_script(home / "bin" / "osascript",
               "#!/bin/sh\necho start >> \"$HOME/osascript.rec\"\n"
               "i=0; while [ ! -e \"$HOME/release-osascript\" ] && [ $i -lt 900 ]; do sleep 0.1; "
               "i=$((i+1)); done\n");
  struct ReleaseOnExit {
    std::filesystem::path file;
    ~ReleaseOnExit() { std::ofstream(file) << "go"; }
  } release_osascript{home / "release-osascript"};
  pr::Xvfb desk(1024, 768);
  ASSERT_TRUE(desk.ok());
  auto offers = [&] {
    auto out = home / "desk-paste";
    std::string cmd = "DISPLAY=" + desk.display() +
                      " timeout 20 xclip -selection clipboard -t text/uri-list -o > " +
                      out.string() + " 2>/dev/null";
    return std::system(cmd.c_str()) == 0 ? pr::slurp(out) : std::string();
  };
  // The X server lists the virtual display (a monitor of the server's own) before the screen's
  // monitor, so the screen standing for the built-in panel is display 2.
  auto srv = server(kDetach,
                    {{"QUORIX_SIM_STUCK_DISPLAY", "2"},
                     {"QUORIX_PLATFORM", "x11"},
                     {"DISPLAY", desk.display()},
                     {"QUORIX_LOG", "info,quorix::file_promise=debug"}},
                    {"--enable-drive-redirection", "--no-lazy-paste"});
  ASSERT_TRUE(wait_count("quorix listening", 1, 20s)) << diag();
  auto c = client("xfreerdp1.log", "1024x768",
                  {"+clipboard", "/drive:share," + (home / "share").string()});
  ASSERT_TRUE(wait_count(kDetach.engaged, 1, 30s)) << diag();
  ASSERT_TRUE(wait_file(home / "mount_nfs.rec", "127.0.0.1:/")) << diag();

  // A file copied on the client's display is pasted onto the server's.
  const auto src = home / "offered" / "a.bin";
  std::filesystem::create_directories(src.parent_path());
  const std::string bytes(100'000, 'q');
  std::ofstream(src, std::ios::binary) << bytes;
  std::ofstream(home / "uri-list") << "file://" << src.string() << "\r\n";
  pr::Process owner({"xclip", "-quiet", "-selection", "clipboard", "-t", "text/uri-list", "-i",
                     (home / "uri-list").string()},
                    {{"DISPLAY", xvfb_->display()}}, home / "xclip.log");
  ASSERT_TRUE(wait_file(home / "osascript.rec", "start")) << diag();
  // The server takes the selection on a thread of its own, a moment after the paste's write.
  std::string published;
  for (auto end = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < end && published.rfind("file://", 0) != 0;
       std::this_thread::sleep_for(50ms))
    published = offers();
  ASSERT_EQ(published.rfind("file://", 0), 0u) << published;
  const std::filesystem::path pasted(published.substr(7, published.find_first_of("\r\n") - 7));
  const auto dir = pasted.parent_path();
  ASSERT_EQ(dir.filename().string().rfind("quorix-paste-", 0), 0u) << dir;
  ASSERT_EQ(pr::slurp(pasted), bytes);

  c->signal(SIGINT);
  EXPECT_TRUE(c->wait(15s).has_value());
  ASSERT_TRUE(wait_count("exiting so launchd restarts a fresh process", 1, 30s)) << diag();
  EXPECT_TRUE(
      wait_count("lazy paste: pasteboard cleared on disconnect (our URLs were stale)", 1, 20s))
      << diag();
  // Still between the clean-up and the end, with the paste still in its auto-paste step: what
  // was removed, the exit removed.
  ASSERT_TRUE(srv->running()) << diag();
  EXPECT_EQ(count("auto-paste"), 0u) << diag();
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(offers().find(dir.string()), std::string::npos);
  release_unmounts();
  auto status = srv->wait(30s);
  ASSERT_TRUE(status.has_value()) << diag();
  EXPECT_EQ(*status, 69) << diag();
}

// The same with restart-on-stuck off: the watcher carries on and the lock still comes.
TEST_F(HeadlessServer, StuckDetachRestoreWithRestartOffCarriesOn) {
  auto srv = server(
      kDetach, {{"QUORIX_SIM_STUCK_DISPLAY", "1"}, {"QUORIX_DETACH_RESTART_ON_STUCK", " No "}});
  ASSERT_TRUE(wait_count("quorix listening", 1, 20s)) << diag();
  auto c = client("xfreerdp1.log");
  ASSERT_TRUE(wait_count(kDetach.engaged, 1, 30s)) << diag();
  c->signal(SIGINT);
  EXPECT_TRUE(c->wait(15s).has_value());
  ASSERT_TRUE(wait_count("restart-on-stuck is off", 1, 30s)) << diag();
  ASSERT_TRUE(wait_count("the lock probe reports the session locked", 1, 20s)) << diag();
  EXPECT_TRUE(srv->running());
  srv->signal(SIGTERM);
  auto status = srv->wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

// A second client of another size takes over while the mode is engaged: the virtual display is
// re-moded, and the mode reasserts itself (capture re-blanks, shield re-fits its windows).
TEST_F(HeadlessServer, ReModeWhileEngagedReblanksAndRefits) {
  const Mode capture{"--capture-primary", "physical displays captured + gamma-blanked", "", ""};
  const Mode shield{"--shield-primary", "physical displays shielded with black windows", "", ""};
  for (const Mode* m : {&capture, &shield}) {
    SCOPED_TRACE(m->option);
    std::filesystem::remove(log());
    auto srv = server(*m, {{"QUORIX_LOG", "info,quorix::virtual_display::macos=debug"}});
    ASSERT_TRUE(wait_count("quorix listening", 1, 20s)) << diag();
    auto c1 = client("xfreerdp1.log");
    ASSERT_TRUE(wait_count(m->engaged, 1, 30s)) << diag();
    const auto shows = helper_.commands().size();
    auto c2 = client("xfreerdp2.log", "800x600");
    ASSERT_TRUE(wait_count("virtual display re-moded to the client-requested session size", 1, 30s))
        << diag();
    if (m == &capture) {
      EXPECT_TRUE(wait_count("re-asserted capture-primary blanking after re-mode failed=0", 1, 10s))
          << diag();
    } else {
      EXPECT_TRUE(wait_count("re-fitted shield windows after re-mode failed=0", 1, 10s)) << diag();
      for (int i = 0; i < 100 && helper_.commands().size() <= shows; ++i)
        std::this_thread::sleep_for(50ms);
      auto cmds = helper_.commands();
      ASSERT_GT(cmds.size(), shows);
      EXPECT_EQ(cmds[shows], "SHOW");
    }
    EXPECT_EQ(count(m->engaged), 1u) << "the mode stayed engaged";
    srv->signal(SIGTERM);
    auto status = srv->wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, HeadlessBinary,
    ::testing::Values(
        Mode{"--detach-primary", "physical displays detached detached_count",
             "re-enabled detached displays and restored layout", "DetachedPrimary::drop running"},
        Mode{"--capture-primary", "physical displays captured + gamma-blanked",
             "released captured displays and restored layout", "CapturedPrimary::drop running"},
        Mode{"--shield-primary", "physical displays shielded with black windows",
             "lowered shields (no arrangement was moved)", "ShieldedPrimary::drop running"}),
    [](const auto& p) {
      std::string n = p.param.option + 2;
      return n.substr(0, n.find('-'));
    });

}  // namespace
