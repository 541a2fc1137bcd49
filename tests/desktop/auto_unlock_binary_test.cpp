// Auto-unlock through the real program: kx-rdpd on the x11 stand-in with --detach-primary and
// --auto-unlock, a real PAM account (a throw-away user and the "checkpw" service, as root), and
// the sim lock model reporting "locked". When xfreerdp connects, the server types the account
// password with XTest into what stands for the lock screen — an xterm running `cat > FILE` on
// the server's display — and presses Return; the test then reports the session unlocked and
// the server logs the success. Skips when not root or a tool is missing.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>

#include "tests/support/real_peer.hpp"

namespace {

namespace pr = kxtest::peer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kServiceFile = "/etc/pam.d/checkpw";

int sh(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A throw-away account and the "checkpw" service for the test's life (shared with the PAM
// tests through the same lock file).
class PamAccount {
 public:
  explicit PamAccount(std::string user) : user_(std::move(user)) {
    lock_fd_ = ::open("/run/lock/kx-checkpw-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_EX);
    if (fs::exists(kServiceFile)) saved_ = pr::slurp(kServiceFile);
    std::ofstream(kServiceFile)
        << "# written by the kx-rdp auto-unlock test; removed when it ends\n"
           "auth     required  pam_unix.so nodelay\n"
           "account  required  pam_unix.so\n";
    sh("userdel " + user_);
    created_ = sh("useradd -M -N -s /usr/sbin/nologin " + user_) == 0;
  }
  ~PamAccount() {
    sh("userdel " + user_);
    if (saved_)
      std::ofstream(kServiceFile) << *saved_;
    else
      fs::remove(kServiceFile);
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  bool set_password(const std::string& pw) {
    FILE* p = ::popen("chpasswd", "w");
    if (!p) return false;
    std::fprintf(p, "%s:%s\n", user_.c_str(), pw.c_str());
    return ::pclose(p) == 0;
  }
  bool created() const { return created_; }
  const std::string& user() const { return user_; }

 private:
  std::string user_;
  std::optional<std::string> saved_;
  int lock_fd_ = -1;
  bool created_ = false;
};

bool pam_unix_present() {
  for (const char* dir : {"/lib/x86_64-linux-gnu/security", "/usr/lib/x86_64-linux-gnu/security",
                          "/lib/security", "/usr/lib/security"})
    if (fs::exists(fs::path(dir) / "pam_unix.so")) return true;
  return false;
}

TEST(AutoUnlockBinary, TypesThePasswordIntoTheLockScreenOnConnect) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a test account and /etc/pam.d/checkpw";
  for (const char* p : {"Xvfb", "xfreerdp", "xterm", "useradd", "chpasswd"})
    if (!pr::have(p)) GTEST_SKIP() << p << " missing";
  if (!pam_unix_present()) GTEST_SKIP() << "pam_unix.so missing";
  PamAccount account("kxunl" + std::to_string(::getpid() % 100000));
  ASSERT_TRUE(account.created());
  const std::string pw = "Lock-Screen-Pass-58";
  ASSERT_TRUE(account.set_password(pw));

  pr::TempHome home;
  pr::Xvfb server_x(1024, 768);
  pr::Xvfb client_x(1024, 768);
  ASSERT_TRUE(server_x.ok() && client_x.ok());
  const auto port = pr::free_loopback_port();
  const fs::path lock_file = home.path() / "lock-state";
  std::ofstream(lock_file) << "locked\n";
  // The lock screen's password field: everything typed on the server's display lands here.
  const fs::path typed = home.path() / "typed.txt";
  pr::Process term({"xterm", "-u8", "-geometry", "170x60+0+0", "-e", "sh", "-c",
                    "cat > '" + typed.string() + "'"},
                   {{"DISPLAY", server_x.display()}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}},
                   home.path() / "xterm.out");
  for (int i = 0; i < 200 && !fs::exists(typed); ++i) std::this_thread::sleep_for(25ms);
  std::this_thread::sleep_for(700ms);
  auto bin = home.path() / "bin";
  fs::create_directories(bin);
  for (const char* tool : {"caffeinate", "afplay", "osascript"}) {
    std::ofstream(bin / tool) << "#!/bin/sh\necho \"$0 $@\" >> \"$HOME/tools.log\"\n";
    fs::permissions(bin / tool, fs::perms::owner_all);
  }
  const auto log = home.path() / "Library" / "Logs" / "quorix.log";
  pr::Process srv({KX_RDPD_PATH, "--username", account.user(), "--password", pw, "--bind",
                   "127.0.0.1:" + std::to_string(port), "--virtual-display", "--width", "800",
                   "--height", "600", "--detach-primary", "--auto-unlock"},
                  {{"HOME", home.path().string()},
                   {"PATH", bin.string() + ":" + std::getenv("PATH")},
                   {"QUORIX_PLATFORM", "x11"},
                   {"DISPLAY", server_x.display()},
                   {"QUORIX_SIM_LOCK_FILE", lock_file.string()},
                   {"QUORIX_BITMAP_CODECS", "none"},
                   {"TMPDIR", home.path().string()}},
                  home.path() / "server.out");
  auto wait_log = [&](const std::string& text, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms))
      if (pr::slurp(log).find(text) != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(wait_log("quorix listening", 20s)) << pr::slurp(home.path() / "server.out");
  pr::Process client(
      {"xfreerdp", "/log-level:WARN", "/v:127.0.0.1:" + std::to_string(port),
       "/u:" + account.user(), "/p:" + pw, "/cert:ignore", "-auto-reconnect", "/size:800x600"},
      {{"DISPLAY", client_x.display()}, {"HOME", home.path().string()}},
      home.path() / "xfreerdp.log");
  // Once the password line arrives, the session counts as unlocked.
  std::string got;
  for (int i = 0; i < 400; ++i) {
    got = pr::slurp(typed);
    if (got.find('\n') != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  std::ofstream(lock_file) << "unlocked\n";
  EXPECT_EQ(got, pw + "\n") << pr::slurp(log);
  EXPECT_TRUE(wait_log("auto-unlock: succeeded", 10s)) << pr::slurp(log);
  const std::string all = pr::slurp(log) + pr::slurp(home.path() / "server.out");
  EXPECT_EQ(all.find(pw), std::string::npos) << "the password reached the log";
  EXPECT_FALSE(fs::exists(home.path() / "tools.log") &&
               pr::slurp(home.path() / "tools.log").find("afplay") != std::string::npos);
  srv.signal(SIGTERM);
  auto status = srv.wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

}  // namespace
