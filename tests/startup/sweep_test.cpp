// The stale temporary-directory sweep on a real directory: dead owners' directories are
// reaped; live ones, our own, bad names, files, links and (when the test can make one)
// another user's entries are left.
#include "server/src/sweep.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/base/env.hpp"
#include "tests/auth_guard/capture_sink.hpp"

namespace quorix {
namespace {

namespace fs = std::filesystem;

// A process id that is certainly gone: a child that has exited and been reaped.
pid_t dead_pid() {
  pid_t p = fork();
  if (p == 0) _exit(0);
  int st = 0;
  waitpid(p, &st, 0);
  return p;
}

class Sweep : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kx-sweep-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path mk(const std::string& name) {
    fs::create_directories(dir_ / name / "inner");
    std::ofstream(dir_ / name / "inner" / "f") << "x";
    return dir_ / name;
  }
  std::vector<std::string> reaped_by(std::string_view prefix, bool whole, pid_t own,
                                     const ProcessProbe& probe = probe_process) {
    std::vector<std::string> out;
    sweep_stale_temp_dirs(
        dir_, prefix, whole, own, [&](const fs::path& p) { out.push_back(p.filename()); }, probe);
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

TEST_F(Sweep, NamesAndProcessStates) {
  pid_t dead = dead_pid();
  std::string d = std::to_string(dead);
  std::string live = std::to_string(getppid());
  std::string own = std::to_string(getpid());
  for (auto n :
       {"quorix-paste-" + d + "-3", "quorix-paste-" + live + "-1", "quorix-paste-" + own + "-2",
        std::string("quorix-paste-abc"), std::string("quorix-paste-0-1"),
        std::string("quorix-paste--5"), "quorix-paste-+" + d, "quorix-lazy-paste-" + d + "-1",
        "quorix-rdpdr-" + d, "quorix-rdpdr-" + d + "-x", "other-" + d})
    mk(n);
  // A regular file and a link with a qualifying name are not directories of ours.
  std::ofstream(dir_ / ("quorix-paste-" + d + "-9")) << "file";
  fs::create_directory_symlink(dir_ / "quorix-rdpdr-x-target", dir_ / ("quorix-paste-" + d + "-7"));
  fs::create_directories(dir_ / "quorix-rdpdr-x-target");

  EXPECT_EQ(reaped_by("quorix-paste-", false, getpid()),
            (std::vector<std::string>{"quorix-paste-+" + d, "quorix-paste-" + d + "-3"}));
  EXPECT_EQ(reaped_by("quorix-lazy-paste-", false, getpid()),
            (std::vector<std::string>{"quorix-lazy-paste-" + d + "-1"}));
  EXPECT_EQ(reaped_by("quorix-rdpdr-", true, getpid()),
            (std::vector<std::string>{"quorix-rdpdr-" + d}));
  // Process 1 exists (and belongs to another user when we are not root): left alone.
  mk("quorix-paste-1-1");
  EXPECT_TRUE(reaped_by("quorix-paste-", false, getpid(), [](pid_t p) {
                return p == 1 ? probe_process(1) : ProcessState::Alive;
              }).empty());
}

TEST_F(Sweep, StaleNamePids) {
  struct Case {
    const char* name;
    const char* prefix;
    bool whole;
    std::optional<pid_t> pid;
  };
  const std::vector<Case> cases = {
      {"quorix-paste-4711-3", "quorix-paste-", false, 4711},
      {"quorix-paste-4711", "quorix-paste-", false, 4711},
      {"quorix-lazy-paste-4711-1", "quorix-lazy-paste-", false, 4711},
      {"quorix-rdpdr-4711", "quorix-rdpdr-", true, 4711},
      {"quorix-rdpdr-4711-x", "quorix-rdpdr-", true, std::nullopt},
      {"quorix-paste-abc", "quorix-paste-", false, std::nullopt},
      {"quorix-paste-0-1", "quorix-paste-", false, std::nullopt},
      {"quorix-paste--5", "quorix-paste-", false, std::nullopt},
      {"quorix-paste-2147483648-1", "quorix-paste-", false, std::nullopt},
      {"quorix-paste-\xff\xfe-1", "quorix-paste-", false, std::nullopt},
      {"quorix-past-1", "quorix-paste-", false, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stale_entry_pid(c.name, c.prefix, c.whole), c.pid) << c.name;
}

TEST_F(Sweep, ReapActionsRemoveTreesWithoutFollowingLinks) {
  pid_t dead = dead_pid();
  fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "keep";
  fs::path paste = mk("quorix-paste-" + std::to_string(dead) + "-1");
  fs::create_directory_symlink(outside, paste / "link");
  fs::path mount = mk("quorix-rdpdr-" + std::to_string(dead));
  kx_test::CaptureSink sink;
  base::log::set_sink(&sink);
  for (const auto& rule : default_sweep_rules())
    sweep_stale_temp_dirs(dir_, rule.prefix, rule.whole_rest, getpid(), rule.reap);
  base::log::set_sink(nullptr);
  EXPECT_FALSE(fs::exists(paste));
  EXPECT_FALSE(fs::exists(mount));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  std::vector<std::string> msgs;
  for (auto& e : sink.take()) msgs.push_back(e.message);
  EXPECT_NE(std::find(msgs.begin(), msgs.end(),
                      "rdpdr nfs: reaped mount dir from a dead prior quorix process"),
            msgs.end());
  EXPECT_NE(std::find(msgs.begin(), msgs.end(),
                      "eager paste: reaped temp dir from a dead prior quorix process"),
            msgs.end());
}

TEST_F(Sweep, AnotherUsersEntryIsLeft) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make an entry owned by another user";
  pid_t dead = dead_pid();
  fs::path theirs = mk("quorix-paste-" + std::to_string(dead) + "-1");
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  EXPECT_TRUE(reaped_by("quorix-paste-", false, getpid()).empty());
}

TEST_F(Sweep, MissingDirectoryIsQuiet) {
  kx_test::CaptureSink sink;
  base::log::set_sink(&sink);
  sweep_stale_temp_dirs(dir_ / "missing", "quorix-paste-", false, getpid(),
                        [](const fs::path&) { FAIL(); });
  sweep_stale_temp_dirs(dir_, "quorix-paste-", false, getpid(), [](const fs::path&) { FAIL(); });
  base::log::set_sink(nullptr);
  EXPECT_TRUE(sink.take().empty());
}

TEST_F(Sweep, UserTempDir) {
  base::env::clear_overlay();
  base::env::set("TMPDIR", dir_.string());
  EXPECT_EQ(user_temp_dir(), dir_);
  base::env::set("TMPDIR", "");
  fs::path mine = user_temp_dir();
  struct stat st {};
  ASSERT_EQ(lstat(mine.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  if (mine != "/tmp") {
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 077, 0u);
  }
  base::env::clear_overlay();
}

}  // namespace
}  // namespace quorix
