// The PAM check against real Linux PAM: as root it creates a throw-away user and the "checkpw"
// service (pam_unix), checks right and wrong passwords and expired and locked accounts, and
// removes both again, also when a check fails. Skips when not root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "server/src/credentials.hpp"
#include "server/src/pam_check.hpp"
#include "tests/credentials/log_capture.hpp"

namespace {
namespace fs = std::filesystem;

const fs::path kServiceFile = "/etc/pam.d/checkpw";

int sh(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

bool pam_unix_present() {
  for (const char* dir : {"/lib/x86_64-linux-gnu/security", "/usr/lib/x86_64-linux-gnu/security",
                          "/lib/security", "/usr/lib/security", "/lib64/security"})
    if (fs::exists(fs::path(dir) / "pam_unix.so")) return true;
  return false;
}

// Owns the test user and the service file for the test's lifetime.
class PamFixture {
 public:
  explicit PamFixture(std::string user) : user_(std::move(user)) {
    lock_fd_ = ::open("/run/lock/kx-checkpw-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_EX);
    if (fs::exists(kServiceFile)) {
      std::ifstream in(kServiceFile);
      std::stringstream ss;
      ss << in.rdbuf();
      saved_service_ = ss.str();
    }
    std::ofstream(kServiceFile) << "# written by the kx-rdp PAM test; removed when it ends\n"
                                   "auth     required  pam_unix.so nodelay\n"
                                   "account  required  pam_unix.so\n";
    sh("userdel " + user_);
    created_ = sh("useradd -M -N -s /usr/sbin/nologin " + user_) == 0;
  }
  ~PamFixture() {
    sh("userdel " + user_);
    if (saved_service_)
      std::ofstream(kServiceFile) << *saved_service_;
    else
      fs::remove(kServiceFile);
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  bool created() const { return created_; }
  bool set_password(const std::string& pw) {
    FILE* p = ::popen("chpasswd", "w");
    if (!p) return false;
    std::fprintf(p, "%s:%s\n", user_.c_str(), pw.c_str());
    return ::pclose(p) == 0;
  }
  const std::string& user() const { return user_; }

 private:
  std::string user_;
  std::optional<std::string> saved_service_;
  int lock_fd_ = -1;
  bool created_ = false;
};

TEST(PamCheckpw, RealAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a test user and /etc/pam.d/checkpw";
  if (!fs::exists("/usr/sbin/useradd") || !fs::exists("/usr/sbin/chpasswd"))
    GTEST_SKIP() << "useradd/chpasswd not installed";
  if (!pam_unix_present()) GTEST_SKIP() << "pam_unix.so not installed (libpam-modules)";

  PamFixture fx("kxpam" + std::to_string(::getpid() % 100000));
  ASSERT_TRUE(fx.created()) << "useradd failed";
  const std::string pw = "Right-Horse-42";
  ASSERT_TRUE(fx.set_password(pw));
  const std::string& user = fx.user();

  EXPECT_TRUE(quorix::pam_check_password(user, pw).ok());

  auto wrong = quorix::pam_check_password(user, "wrong-horse");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message().rfind("authentication failed: ", 0), 0u)
      << wrong.error().message();

  auto unknown = quorix::pam_check_password(user + "x", pw);
  EXPECT_FALSE(unknown.ok());

  {
    SCOPED_TRACE("the whole step: normal mode through PAM, nothing secret logged");
    kx_test::CapturingSink sink;
    quorix::CredentialOptions o;
    o.username = user;
    o.password = pw;
    o.bind = "0.0.0.0:3390";
    struct NoRunner final : quorix::platform::CommandRunner {
      base::Result<quorix::platform::CommandOutput> run(
          const std::vector<std::string>&, const quorix::platform::CommandOptions&) override {
        return base::Error("unused");
      }
      base::Result<std::unique_ptr<quorix::platform::Child>> spawn(
          const std::vector<std::string>&) override {
        return base::Error("unused");
      }
    } runner;
    auto ok = quorix::settle_credentials(o, runner);
    ASSERT_TRUE(ok.ok()) << ok.error().to_string();
    EXPECT_TRUE(sink.contains("INFO quorix::credentials PAM auth ok user=" + user));
    o.password = "wrong-horse";
    auto bad = quorix::settle_credentials(o, runner);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "PAM auth failed for " + user);
    for (const auto& line : sink.lines()) {
      EXPECT_EQ(line.find(pw), std::string::npos) << line;
      EXPECT_EQ(line.find("wrong-horse"), std::string::npos) << line;
    }
  }

  // An expired account: the password is right, account management refuses it.
  ASSERT_EQ(sh("chage -E 0 " + user), 0);
  auto expired = quorix::pam_check_password(user, pw);
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().message(), "authentication failed: User account has expired");
  ASSERT_EQ(sh("chage -E -1 " + user), 0);
  EXPECT_TRUE(quorix::pam_check_password(user, pw).ok());

  // A password that must be changed first.
  ASSERT_EQ(sh("chage -d 0 " + user), 0);
  auto must_change = quorix::pam_check_password(user, pw);
  EXPECT_FALSE(must_change.ok());
  ASSERT_TRUE(fx.set_password(pw));

  // A locked account.
  ASSERT_EQ(sh("usermod -L " + user), 0);
  auto locked = quorix::pam_check_password(user, pw);
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error().message().rfind("authentication failed: ", 0), 0u);
}

}  // namespace
