// The start-up body with recording fakes: the steps run in their fixed order up to the
// assembly, the fatal checks stop it where they belong, and what reaches the assembly.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/base/env.hpp"
#include "server/src/auth_guard.hpp"
#include "server/src/startup.hpp"

namespace quorix {
namespace {

namespace fs = std::filesystem;

struct Log {
  std::vector<std::string> entries;
};

class FakeRunner final : public platform::CommandRunner {
 public:
  explicit FakeRunner(Log* log) : log_(log) {}
  base::Result<platform::CommandOutput> run(const std::vector<std::string>& argv,
                                            const platform::CommandOptions&) override {
    log_->entries.push_back("run " + argv[0]);
    return base::Error("No such file or directory");
  }
  base::Result<std::unique_ptr<platform::Child>> spawn(
      const std::vector<std::string>& argv) override {
    log_->entries.push_back("spawn " + argv[0]);
    return base::Error("No such file or directory");
  }

 private:
  Log* log_;
};

class RecordingPermissions final : public platform::Permissions {
 public:
  explicit RecordingPermissions(Log* log) : log_(log) {}
  bool screen_capture_granted() override {
    log_->entries.push_back("screen recording");
    return true;
  }
  void request_screen_capture() override {}
  bool accessibility_trusted(bool) override {
    log_->entries.push_back("accessibility");
    return true;
  }

 private:
  Log* log_;
};

class StartupOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    base::env::clear_overlay();
    char tmpl[] = "/tmp/kx-startup-order-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    base::env::clear_overlay();
    fs::remove_all(dir_);
  }
  Args args() {
    Args a;
    a.skip_auth = true;
    a.password = "secret";
    a.username = "kxuser";
    a.cert_dir = dir_;
    return a;
  }
  base::Status start(const Args& a) {
    ServerRuntime rt([] {});
    StartupDeps d;
    d.runner = &runner_;
    d.displays = &displays_;
    d.permissions = &permissions_;
    d.virtual_displays = &vds_;
    d.prompt = [this](std::string_view) -> base::Result<std::string> {
      log_.entries.push_back("prompt");
      return std::string("typed");
    };
    d.check = [this](std::string_view, std::string_view) -> base::Status {
      log_.entries.push_back("pam");
      return {};
    };
    d.supervision = false;
    d.on_step = [this](std::string_view s) { log_.entries.push_back(std::string(s)); };
    d.serve = [this](ServeContext ctx) -> asio::awaitable<base::Status> {
      log_.entries.push_back("build and serve");
      served_user_ = ctx.credentials->username;
      served_size_ = {ctx.geometry.width, ctx.geometry.height};
      guard_plugged_ =
          dynamic_cast<auth_guard::AuthGuard*>(ctx.connection_handler.get()) != nullptr;
      timing_plugged_ =
          dynamic_cast<TimingConnectionHandler*>(ctx.connection_handler.get()) != nullptr;
      has_pipeline_ = ctx.pipeline.has_value();
      co_return base::Status{};
    };
    return run(a, rt, std::move(d));
  }
  fs::path dir_;
  Log log_;
  FakeRunner runner_{&log_};
  RecordingPermissions permissions_{&log_};
  platform::SimDisplays displays_;
  platform::SimVirtualDisplays vds_;
  std::string served_user_;
  std::pair<int, int> served_size_;
  bool guard_plugged_ = false;
  bool timing_plugged_ = false;
  bool has_pipeline_ = false;
};

TEST_F(StartupOrder, StepsRunInTheirOrder) {
  ASSERT_TRUE(start(args()));
  const std::vector<std::string> want = {"logging",
                                         "sweep",
                                         "watchdog",
                                         "stats",
                                         "option_checks",
                                         "headless_warnings",
                                         "guard_slots",
                                         "stdin_watch",
                                         "shutdown_task",
                                         "sleep_prevention",
                                         "spawn caffeinate",
                                         "permissions",
                                         "screen recording",
                                         "accessibility",
                                         "virtual_display",
                                         "credentials",
                                         "session_tracker",
                                         "headless",
                                         "tls",
                                         "display_geometry",
                                         "input_switches",
                                         "helpers",
                                         "pipeline",
                                         "input_handler",
                                         "connection_handler",
                                         "serve",
                                         "build and serve"};
  EXPECT_EQ(log_.entries, want);
  EXPECT_EQ(served_user_, "kxuser");
  EXPECT_EQ(served_size_, (std::pair<int, int>{1920, 1080}));
  EXPECT_TRUE(guard_plugged_);
  EXPECT_FALSE(has_pipeline_);
  EXPECT_TRUE(fs::exists(dir_ / "cert.pem"));
}

TEST_F(StartupOrder, PromptAndPamInNormalMode) {
  Args a = args();
  a.skip_auth = false;
  a.password.reset();
  a.allow_sleep = true;
  a.lock_on_disconnect = true;
  a.enable_h264 = true;
  ASSERT_TRUE(start(a));
  auto at = [&](const std::string& s) {
    return std::find(log_.entries.begin(), log_.entries.end(), s) - log_.entries.begin();
  };
  EXPECT_LT(at("credentials"), at("prompt"));
  EXPECT_LT(at("prompt"), at("pam"));
  EXPECT_LT(at("pam"), at("session_tracker"));
  EXPECT_LT(at("headless_warnings"), at("run /usr/sbin/sysadminctl"));  // the screen-lock probe
  EXPECT_EQ(at("spawn caffeinate"), static_cast<long>(log_.entries.size()));  // --allow-sleep
  EXPECT_TRUE(timing_plugged_);
  EXPECT_TRUE(has_pipeline_);
}

TEST_F(StartupOrder, FatalChecksStopWhereTheyBelong) {
  struct Case {
    std::function<void(Args&)> opts;
    std::string message;
    std::string last_step;
  };
  const std::vector<Case> cases = {
      {[](Args& a) { a.detach_primary = true; },
       "--detach-primary requires --virtual-display (you'd be left with no usable display "
       "otherwise)",
       "option_checks"},
      {[](Args& a) {
         a.virtual_display = true;
         a.width = 1920;
       },
       "--virtual-display requires --height", "virtual_display"},
      {[](Args& a) { a.bind = *parse_socket_address("0.0.0.0:3390"); },
       "--skip-auth refused on non-loopback bind 0.0.0.0:3390 — remove --skip-auth or rebind to "
       "127.0.0.1",
       "credentials"},
      {[](Args& a) { a.cert = "/nonexistent/cert.pem"; },
       "--cert and --key must be supplied together (or neither, for the self-signed default)",
       "tls"},
      {[](Args& a) {
         a.shield_primary = true;
         a.virtual_display = true;
         a.width = 1280;
         a.height = 800;
       },
       "--shield-primary needs the quorixshield helper", "helpers"},
  };
  for (const auto& c : cases) {
    log_.entries.clear();
    Args a = args();
    c.opts(a);
    auto st = start(a);
    ASSERT_FALSE(st) << c.message;
    EXPECT_EQ(st.error().message().rfind(c.message, 0), 0u) << st.error().message();
    std::string last;
    for (auto& e : log_.entries)
      if (e.find(' ') == std::string::npos) last = e;
    EXPECT_EQ(last, c.last_step) << c.message;
  }
}

TEST_F(StartupOrder, VirtualDisplayAndPromotion) {
  Args a = args();
  a.virtual_display = true;
  a.make_primary = true;
  a.width = 1600;
  a.height = 900;
  ASSERT_TRUE(start(a));
  EXPECT_EQ(served_size_, (std::pair<int, int>{1600, 900}));
  // The display was attached while start-up ran and is gone once it returned.
  EXPECT_EQ(vds_.virtual_count(), 0u);
}

TEST_F(StartupOrder, ShareableDisplayFailureIsFatal) {
  displays_.fail_list("capture refused");
  auto st = start(args());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("fetching the shareable content failed"), std::string::npos);
  EXPECT_EQ(log_.entries.back(), "display_geometry");
}

}  // namespace
}  // namespace quorix
