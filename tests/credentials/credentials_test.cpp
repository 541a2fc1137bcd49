// Credentials: account name, password sources, keychain output handling (through a scripted
// runner and through a recording fake `security` on PATH), the loopback rules, the mode rules
// and that no password or token reaches the log.
#include "server/src/credentials.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/src/pam_check.hpp"
#include "tests/credentials/log_capture.hpp"

namespace {
namespace fs = std::filesystem;
using quorix::platform::CommandOutput;

class FakeRunner final : public quorix::platform::CommandRunner {
 public:
  base::Result<CommandOutput> run(const std::vector<std::string>& argv,
                                  const quorix::platform::CommandOptions&) override {
    calls.push_back(argv);
    return next;
  }
  base::Result<std::unique_ptr<quorix::platform::Child>> spawn(
      const std::vector<std::string>&) override {
    return base::Error("spawn is not used here");
  }
  std::vector<std::vector<std::string>> calls;
  base::Result<CommandOutput> next = CommandOutput{0, 0, "kc-pass\n", ""};
};

CommandOutput output(int status, std::string out) {
  return CommandOutput{status, 0, std::move(out), "noise"};
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ResolveUsername, SourcesInOrder) {
  {
    ScopedEnv user("USER", "from-env");
    EXPECT_EQ(*quorix::resolve_username(std::string("alice")), "alice");
    EXPECT_EQ(*quorix::resolve_username(std::string("")), "from-env");
    EXPECT_EQ(*quorix::resolve_username(std::nullopt), "from-env");
  }
  // An empty or non-UTF-8 USER falls through to the password database.
  for (const char* bad : {"", "\xff\xfe"}) {
    ScopedEnv user("USER", bad);
    auto name = quorix::resolve_username(std::nullopt);
    ASSERT_TRUE(name.ok()) << name.error().to_string();
    EXPECT_FALSE(name->empty());
    EXPECT_NE(*name, bad);
  }
}

TEST(Keychain, ArgvAndOutputHandling) {
  struct Case {
    const char* name;
    base::Result<CommandOutput> reply;
    std::optional<std::string> password;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"one line feed trimmed", output(0, "secret\n"), "secret", ""});
  cases.push_back({"only one of two trimmed", output(0, "secret\n\n"), "secret\n", ""});
  cases.push_back({"no line feed", output(0, "secret"), "secret", ""});
  cases.push_back({"spaces kept", output(0, " sp ace \n"), " sp ace ", ""});
  cases.push_back(
      {"lone line feed", output(0, "\n"), std::nullopt, "keychain entry for quorix is empty"});
  cases.push_back({"empty", output(0, ""), std::nullopt, "keychain entry for quorix is empty"});
  cases.push_back(
      {"non-UTF-8", output(0, "ab\xff\n"), std::nullopt, "keychain returned non-UTF8 bytes"});
  cases.push_back({"status 44", output(44, "whatever\n"), std::nullopt,
                   "keychain entry not found (run: security add-generic-password -s quorix -a "
                   "alice -w)"});
  cases.push_back({"not startable", base::Error("security: not found on PATH"), std::nullopt,
                   "invoke security(1): security: not found on PATH"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    runner.next = c.reply;
    auto r = quorix::read_keychain_password(runner, "alice");
    ASSERT_EQ(runner.calls.size(), 1u);
    EXPECT_EQ(runner.calls[0], (std::vector<std::string>{"security", "find-generic-password", "-s",
                                                         "quorix", "-a", "alice", "-w"}));
    if (c.password) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(*r, *c.password);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

// The real command runner against a fake `security` program that records its arguments.
class FakeSecurityOnPath : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kx-fake-security-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ / "security") << "#!/bin/sh\n"
                                        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                                     << (dir_ / "argv").string()
                                     << "'\n"
                                        "cat '"
                                     << (dir_ / "out").string()
                                     << "'\n"
                                        "echo 'security: diagnostic on stderr' >&2\n"
                                        "exit $(cat '"
                                     << (dir_ / "status").string() << "')\n";
    ::chmod((dir_ / "security").c_str(), 0755);
    std::string path =
        dir_.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    path_ = std::make_unique<ScopedEnv>("PATH", path.c_str());
  }
  void TearDown() override {
    path_.reset();
    fs::remove_all(dir_);
  }
  void script(const std::string& out, int status) {
    std::ofstream(dir_ / "out", std::ios::binary) << out;
    std::ofstream(dir_ / "status") << status << "\n";
  }
  std::string recorded_argv() {
    std::ifstream in(dir_ / "argv");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
  std::unique_ptr<ScopedEnv> path_;
};

TEST_F(FakeSecurityOnPath, TrimmingThroughTheRealRunner) {
  auto& runner = quorix::platform::system_command_runner();
  script("pw-one\n", 0);
  auto r = quorix::read_keychain_password(runner, "bob smith");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, "pw-one");
  EXPECT_EQ(recorded_argv(), "find-generic-password\n-s\nquorix\n-a\nbob smith\n-w\n");

  script("pw-two\n\n", 0);
  EXPECT_EQ(*quorix::read_keychain_password(runner, "bob"), "pw-two\n");

  script("\n", 0);
  r = quorix::read_keychain_password(runner, "bob");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "keychain entry for quorix is empty");

  script("", 44);
  r = quorix::read_keychain_password(runner, "bob");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "keychain entry not found (run: security add-generic-password -s quorix -a bob -w)");
}

TEST_F(FakeSecurityOnPath, MissingProgramIsAnInvokeError) {
  ScopedEnv path("PATH", (dir_ / "empty").c_str());
  auto r = quorix::read_keychain_password(quorix::platform::system_command_runner(), "bob");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invoke security(1)");
}

TEST(Placeholder, SixtyFourLowercaseHexAndFreshEachTime) {
  auto a = quorix::random_placeholder_password();
  auto b = quorix::random_placeholder_password();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(Loopback, BindTable) {
  struct Case {
    const char* bind;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:3390", true},
      {"127.5.6.7:3390", true},
      {"127.255.255.255:1", true},
      {"127.0.0.1", true},
      {"[::1]:3390", true},
      {"::1", true},
      {"[::1]", true},
      {"0.0.0.0:3390", false},
      {"128.0.0.1:3390", false},
      {"10.0.0.1:3390", false},
      {"[::ffff:127.0.0.1]:3390", false},
      {"[::]:3390", false},
      {"[::2]:3390", false},
      {"localhost:3390", false},
      {"", false},
      {"[::1:3390", false},
      {"[::1]x3390", false},
      {"126.0.0.1:3390", false},
  };
  for (const auto& c : cases) EXPECT_EQ(quorix::is_loopback_bind(c.bind), c.loopback) << c.bind;
}

TEST(TokenPath, InCertDir) {
  EXPECT_EQ(quorix::token_file_path("/x/y"), fs::path("/x/y/velmora-token"));
}

// settle_credentials with a scripted runner, prompt and password check.
struct Harness {
  FakeRunner runner;
  std::vector<std::string> prompts;
  std::vector<std::pair<std::string, std::string>> checks;
  base::Result<std::string> prompt_reply = std::string("typed-pw");
  base::Status check_reply;

  base::Result<quorix::Credentials> run(const quorix::CredentialOptions& o) {
    return quorix::settle_credentials(
        o, runner,
        [this](std::string_view p) -> base::Result<std::string> {
          prompts.emplace_back(p);
          return prompt_reply;
        },
        [this](std::string_view u, std::string_view p) -> base::Status {
          checks.emplace_back(u, p);
          return check_reply;
        });
  }
};

quorix::CredentialOptions opts(std::string bind = "127.0.0.1:3390") {
  quorix::CredentialOptions o;
  o.username = "alice";
  o.bind = std::move(bind);
  return o;
}

constexpr const char* kPasswordWarning =
    "--password is visible to any local user via `ps` and may be saved in shell history; prefer "
    "--keychain (headless) or the interactive prompt. Kept only for compatibility / scripted "
    "tests.";

TEST(Settle, PasswordSources) {
  kx_test::CapturingSink sink;
  {
    SCOPED_TRACE("keychain wins over --password, without the warning");
    Harness h;
    auto o = opts();
    o.keychain = true;
    o.password = "cli-pw";
    auto c = h.run(o);
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    EXPECT_EQ(c->password->view(), "kc-pass");
    EXPECT_EQ(h.runner.calls.size(), 1u);
    EXPECT_FALSE(sink.contains(kPasswordWarning));
    ASSERT_EQ(h.checks.size(), 1u);
    EXPECT_EQ(h.checks[0], std::make_pair(std::string("alice"), std::string("kc-pass")));
    EXPECT_TRUE(sink.contains("INFO quorix::credentials PAM auth ok user=alice"));
  }
  {
    SCOPED_TRACE("--password with its warning");
    sink.clear();
    Harness h;
    auto o = opts();
    o.password = "";
    auto c = h.run(o);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->password->view(), "");
    EXPECT_TRUE(sink.contains(std::string("WARN quorix::credentials ") + kPasswordWarning));
    EXPECT_TRUE(h.prompts.empty());
  }
  {
    SCOPED_TRACE("the prompt names the account");
    Harness h;
    auto c = h.run(opts());
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(h.prompts, std::vector<std::string>{"Password for alice: "});
    EXPECT_EQ(c->password->view(), "typed-pw");
  }
  {
    SCOPED_TRACE("a failed prompt");
    Harness h;
    h.prompt_reply =
        base::Error("no controlling terminal (open /dev/tty): No such device or address");
    auto c = h.run(opts());
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "read password from terminal");
    EXPECT_TRUE(h.checks.empty());
  }
  {
    SCOPED_TRACE("token-only reads neither keychain nor --password");
    sink.clear();
    Harness h;
    auto o = opts();
    o.token_only = true;
    o.keychain = true;
    o.password = "cli-pw";
    o.auto_unlock = true;
    auto c = h.run(o);
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE(h.runner.calls.empty());
    EXPECT_TRUE(h.checks.empty());
    EXPECT_EQ(c->password->view().size(), 64u);
    EXPECT_FALSE(c->auto_unlock_allowed);
    EXPECT_TRUE(sink.contains(
        "INFO quorix::credentials token-only mode: accepting the Velmora token only user=alice"));
    EXPECT_FALSE(sink.contains("--auto-unlock"));
    EXPECT_FALSE(sink.contains(std::string(c->password->view())));
  }
}

TEST(Settle, ModeRules) {
  struct Case {
    const char* name;
    bool token_only, skip_auth, auto_unlock;
    const char* bind;
    std::string error;  // empty: accepted
    bool pam_called;
    bool auto_unlock_allowed;
  };
  const Case cases[] = {
      {"token-only remote", true, false, false, "0.0.0.0:3390",
       "--token-only refused on non-loopback bind 0.0.0.0:3390 — rebind to 127.0.0.1", false,
       false},
      {"token-only and skip-auth remote", true, true, false, "10.1.2.3:3390",
       "--token-only refused on non-loopback bind 10.1.2.3:3390 — rebind to 127.0.0.1", false,
       false},
      {"token-only loopback", true, true, true, "127.0.0.2:3390", "", false, false},
      {"skip-auth remote", false, true, false, "0.0.0.0:3390",
       "--skip-auth refused on non-loopback bind 0.0.0.0:3390 — remove --skip-auth or rebind to "
       "127.0.0.1",
       false, false},
      {"skip-auth mapped v4", false, true, false, "[::ffff:127.0.0.1]:3390",
       "--skip-auth refused on non-loopback bind [::ffff:127.0.0.1]:3390 — remove --skip-auth or "
       "rebind to 127.0.0.1",
       false, false},
      {"skip-auth v6 loopback", false, true, true, "[::1]:3390", "", false, false},
      {"skip-auth 127/8", false, true, false, "127.5.6.7:3390", "", false, false},
      {"normal remote bind checks PAM", false, false, true, "0.0.0.0:3390", "", true, true},
      {"normal without auto-unlock", false, false, false, "127.0.0.1:3390", "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kx_test::CapturingSink sink;
    Harness h;
    auto o = opts(c.bind);
    o.password = "pw";
    o.token_only = c.token_only;
    o.skip_auth = c.skip_auth;
    o.auto_unlock = c.auto_unlock;
    auto r = h.run(o);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r->auto_unlock_allowed, c.auto_unlock_allowed);
      EXPECT_EQ(r->username, "alice");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.error);
    }
    EXPECT_EQ(!h.checks.empty(), c.pam_called);
    bool skip_warned = sink.contains(
        "WARN quorix::credentials --skip-auth set; using --password verbatim without PAM check "
        "(loopback only)");
    EXPECT_EQ(skip_warned, c.skip_auth && !c.token_only && c.error.empty());
    bool unlock_warned = sink.contains("--auto-unlock has no effect under --skip-auth; ignoring");
    EXPECT_EQ(unlock_warned, c.auto_unlock && c.skip_auth && !c.token_only && c.error.empty());
  }
}

TEST(Settle, PamFailureContext) {
  Harness h;
  h.check_reply = base::Error("authentication failed: Authentication failure");
  auto o = opts();
  o.password = "wrong";
  auto r = h.run(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "PAM auth failed for alice: authentication failed: Authentication failure");
}

// Every source and mode at trace level: neither the password nor the token placeholder may
// appear in any log line.
TEST(Settle, NoSecretInAnyLogLine) {
  kx_test::CapturingSink sink;
  std::vector<std::string> secrets = {"Cli-Secret-8731", "Kc-Secret-5521", "Typed-Secret-9034"};
  {
    Harness h;
    auto o = opts();
    o.password = secrets[0];
    ASSERT_TRUE(h.run(o).ok());
    o.skip_auth = true;
    o.auto_unlock = true;
    ASSERT_TRUE(h.run(o).ok());
    o.bind = "0.0.0.0:1";
    ASSERT_FALSE(h.run(o).ok());
  }
  {
    Harness h;
    h.runner.next = output(0, secrets[1] + "\n");
    auto o = opts();
    o.keychain = true;
    ASSERT_TRUE(h.run(o).ok());
    h.check_reply = base::Error("authentication failed: Authentication failure");
    ASSERT_FALSE(h.run(o).ok());
  }
  {
    Harness h;
    h.prompt_reply = secrets[2];
    ASSERT_TRUE(h.run(opts()).ok());
  }
  {
    Harness h;
    auto o = opts();
    o.token_only = true;
    auto c = h.run(o);
    ASSERT_TRUE(c.ok());
    secrets.emplace_back(c->password->view());
  }
  ASSERT_FALSE(sink.lines().empty());
  for (const auto& line : sink.lines())
    for (const auto& s : secrets) EXPECT_EQ(line.find(s), std::string::npos) << line;
}

TEST(PamCheck, NulBytesRefusedBeforePam) {
  using namespace std::string_literals;
  auto r = quorix::pam_check_password("al\0ice"s, "pw\0"s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "username contains NUL");
  r = quorix::pam_check_password("alice", "p\0w"s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "password contains NUL");
}

}  // namespace
