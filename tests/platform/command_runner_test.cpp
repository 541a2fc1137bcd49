// The real command runner against real programs: output capture, input, PATH lookup, exit
// statuses and signals, timeouts, and no zombie children left behind.
#include "server/platform/command_runner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "common/base/env.hpp"

namespace quorix::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

CommandRunner& runner() { return system_command_runner(); }

// No child of this process is left unreaped.
void expect_no_children() {
  int status = 0;
  errno = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kx-cmd-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(CommandRunner, CapturesOutputAndStatus) {
  struct Case {
    std::vector<std::string> argv;
    int exit_code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"echo", "hello", "world"}, 0, "hello world\n", ""},
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, 3, "out\n", "err\n"},
      {{"false"}, 1, "", ""},
      // Arguments reach the program unchanged: no shell expansion of any kind.
      {{"printf", "%s|", "$HOME", "a b", "*", ";ls"}, 0, "$HOME|a b|*|;ls|", ""},
  };
  for (const auto& c : cases) {
    auto r = runner().run(c.argv);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->exit_code, c.exit_code) << c.argv[0];
    EXPECT_EQ(r->signal, 0);
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
    EXPECT_FALSE(r->timed_out);
  }
  expect_no_children();
}

TEST(CommandRunner, FeedsInputAndDefaultsToDevNull) {
  CommandOptions opts;
  opts.input = "line one\nline two\n";
  auto r = runner().run({"cat"}, opts);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "line one\nline two\n");

  // Without input the program reads end of file at once rather than the caller's stdin.
  auto empty = runner().run({"cat"}, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->out, "");

  // Large input and output in both directions at once do not deadlock.
  CommandOptions big;
  big.input = std::string(4 << 20, 'x');
  auto r2 = runner().run({"cat"}, big);
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->out.size(), big.input->size());

  // A program that stops reading early does not kill us with SIGPIPE.
  auto r3 = runner().run({"head", "-c", "3"}, big);
  ASSERT_TRUE(r3.ok());
  EXPECT_EQ(r3->out, "xxx");
  expect_no_children();
}

TEST(CommandRunner, LooksUpPathAndReportsMissingPrograms) {
  TempDir dir;
  fs::path fake = dir.path() / "security";
  {
    std::ofstream f(fake);
    f << "#!/bin/sh\necho \"fake security $*\"\n";
  }
  ::chmod(fake.c_str(), 0755);
  // A file without the execute bit earlier on PATH is skipped.
  TempDir other;
  {
    std::ofstream f(other.path() / "security");
    f << "#!/bin/sh\necho wrong\n";
  }
  base::env::set_overlay(
      {{"PATH", other.path().string() + ":" + dir.path().string() + ":/usr/bin:/bin"}});
  auto r = runner().run({"security", "find-generic-password", "-s", "quorix"});
  base::env::clear_overlay();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->out, "fake security find-generic-password -s quorix\n");

  auto missing = runner().run({"kx-no-such-program-here"});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().to_string().find("kx-no-such-program-here"), std::string::npos);
  auto abs_missing = runner().run({"/nonexistent/prog"});
  EXPECT_FALSE(abs_missing.ok());
  EXPECT_FALSE(runner().run({}).ok());
  EXPECT_FALSE(runner().spawn({"kx-no-such-program-here"}).ok());
  expect_no_children();
}

TEST(CommandRunner, PassesExtraEnvironment) {
  CommandOptions opts;
  opts.env = {{"QUORIX_SHIELD_PARENT", "1234"}, {"HOME", "/nowhere"}};
  auto r = runner().run({"sh", "-c", "echo $QUORIX_SHIELD_PARENT $HOME"}, opts);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "1234 /nowhere\n");

  // Overlay values (from the settings file) are exported to children; explicit ones win.
  base::env::set_overlay({{"QUORIX_HUD_PORT", "40243"}, {"QUORIX_SHIELD_PARENT", "overlay"}});
  auto o = runner().run({"sh", "-c", "echo $QUORIX_HUD_PORT $QUORIX_SHIELD_PARENT"}, opts);
  base::env::clear_overlay();
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->out, "40243 1234\n");
}

TEST(CommandRunner, TimeoutKillsProgramAndItsChildren) {
  CommandOptions opts;
  opts.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto r = runner().run({"sh", "-c", "echo started; sleep 30; echo never"}, opts);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->out, "started\n");
  EXPECT_LT(took, 5s);
  expect_no_children();
}

TEST(CommandRunner, SignalledProgramAndOrphanedPipes) {
  auto r = runner().run({"sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->signal, SIGTERM);
  EXPECT_EQ(r->exit_code, -1);

  // A background grandchild keeps the output pipe open; the runner returns once the program
  // itself has exited instead of waiting for the grandchild.
  auto start = std::chrono::steady_clock::now();
  auto g = runner().run({"sh", "-c", "sleep 3 & echo done"});
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->exit_code, 0);
  EXPECT_EQ(g->out, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(CommandRunner, SpawnedChildIsTerminatedAndReaped) {
  auto c = runner().spawn({"sleep", "30"});
  ASSERT_TRUE(c.ok());
  auto child = std::move(c).value();
  EXPECT_GT(child->pid(), 0);
  EXPECT_TRUE(child->running());
  child->terminate();
  EXPECT_FALSE(child->running());
  child.reset();

  // A child that exits by itself is reaped by running().
  auto quick = runner().spawn({"true"}).value();
  for (int i = 0; i < 400 && quick->running(); ++i) ::usleep(5000);
  EXPECT_FALSE(quick->running());
  quick.reset();

  // A background child gets the extra environment; it writes it where the test can see it.
  TempDir dir;
  std::string out = (dir.path() / "env.txt").string();
  auto envchild = runner()
                      .spawn_with_env({"sh", "-c", "echo $QUORIX_HUD_PARENT > \"$0\"", out},
                                      {{"QUORIX_HUD_PARENT", "4321"}})
                      .value();
  for (int i = 0; i < 400 && envchild->running(); ++i) ::usleep(5000);
  std::ifstream f(out);
  std::string got;
  std::getline(f, got);
  EXPECT_EQ(got, "4321");
  envchild.reset();

  // Destroying a running child ends it.
  auto dropped = runner().spawn({"sleep", "30"}).value();
  dropped.reset();
  expect_no_children();
}

}  // namespace
}  // namespace quorix::platform
