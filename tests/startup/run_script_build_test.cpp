// The README's run command as a new user meets it on a fresh copy of the tree: no build folder,
// no terminal, standard input at its end. scripts/run-server.sh configures the tree, builds the
// server and nothing else (no test, no benchmark, not the client), prints the xfreerdp line and
// starts the server, and xfreerdp under Xvfb signs in with exactly that line.
//
// The copy is compiled without optimisation or debug info (the script's KX_CMAKE_ARGS): the test
// is about what the script builds and runs, and that keeps the from-scratch build short.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/host.hpp"
#include "tests/support/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using kxtest::host::have;
using kxtest::host::slurp;
using namespace std::chrono_literals;

class RunScriptBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("Xvfb") || !have("xfreerdp")) GTEST_SKIP() << "Xvfb or xfreerdp not installed";
    char tmpl[] = "/tmp/kx-run-script-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }
  fs::path dir_;
  pid_t pid_ = -1;
};

TEST_F(RunScriptBuild, FreshTreeBuildsOnlyTheServerAndServesThePrintedLine) {
  // The tree as a clone has it: sources only, no build folders, no repository metadata.
  fs::path clone = dir_ / "clone";
  fs::create_directories(clone);
  std::string copy = "tar -C '" + std::string(KX_SOURCE_DIR) +
                     "' --exclude=./.git --exclude='./build*' --exclude=./Testing -cf - . | tar -C '" +
                     clone.string() + "' -xf -";
  ASSERT_EQ(std::system(copy.c_str()), 0) << copy;
  ASSERT_TRUE(fs::exists(clone / "scripts" / "run-server.sh"));
  ASSERT_FALSE(fs::exists(clone / "build"));

  fs::path home = dir_ / "home";
  fs::create_directories(home);
  fs::path out = dir_ / "run-server.out", err = dir_ / "run-server.err";
  const std::uint16_t port = kxtest::host::free_loopback_port();
  std::string cmake_args = "-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-O0 -DCMAKE_CXX_FLAGS_DEBUG=-O0";
  if (have("ld.mold")) cmake_args += " -DKX_LINKER=mold";
  pid_ = fork();
  if (pid_ == 0) {
    setsid();  // no controlling terminal; its own process group, stopped as one
    int in = ::open("/dev/null", O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    std::string bind = "127.0.0.1:" + std::to_string(port);
    std::string e_home = "HOME=" + home.string(),
                e_path = std::string("PATH=") + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
                e_args = "KX_CMAKE_ARGS=" + cmake_args;
    std::vector<std::string> env{e_home, e_path, e_args, "USER=kxuser", "QUORIX_PLATFORM=sim"};
    // A developer's compiler cache, when one is set up, is used as by any build of theirs.
    for (const char* name : {"CMAKE_C_COMPILER_LAUNCHER", "CMAKE_CXX_COMPILER_LAUNCHER", "CCACHE_DIR",
                             "CCACHE_BASEDIR", "CCACHE_NOHASHDIR", "CCACHE_SLOPPINESS", "CCACHE_MAXSIZE"})
      if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
    std::vector<const char*> envp;
    for (auto& v : env) envp.push_back(v.c_str());
    envp.push_back(nullptr);
    std::string script = (clone / "scripts" / "run-server.sh").string();
    const char* argv[] = {"bash", script.c_str(), "--bind", bind.c_str(), nullptr};
    execve("/bin/bash", const_cast<char* const*>(argv), const_cast<char* const*>(envp.data()));
    _exit(127);
  }
  ASSERT_GT(pid_, 0);

  // The line appears once the build is done; the bound is the test's time limit, not a target.
  std::string line;
  int status = 0;
  bool exited = false;
  const auto deadline = std::chrono::steady_clock::now() + 14min;
  while (line.empty() && !exited && std::chrono::steady_clock::now() < deadline) {
    std::istringstream text(slurp(out));
    for (std::string l; std::getline(text, l);)
      if (auto at = l.find("xfreerdp /v:"); at != std::string::npos) line = l.substr(at);
    if (line.empty()) {
      exited = waitpid(pid_, &status, WNOHANG) == pid_;
      std::this_thread::sleep_for(200ms);
    }
  }
  if (exited) pid_ = -1;
  const std::string log = slurp(err);
  ASSERT_FALSE(line.empty()) << "status " << status << "\n" << slurp(out) << log;

  // One progress line per stage, then the build of the server alone.
  for (const char* stage : {"setup: packages", "setup: configuring build", "setup: building kx-rdpd (about",
                            "setup: built kx-rdpd", "setup: starting kx-rdpd"})
    EXPECT_NE(log.find(stage), std::string::npos) << stage << "\n" << log;
  EXPECT_NE(log.find("Linking CXX executable kx-rdpd"), std::string::npos) << log;
  std::regex linked("Linking CXX executable (\\S+)");
  std::vector<std::string> programs;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), linked); it != std::sregex_iterator(); ++it)
    programs.push_back((*it)[1].str());
  EXPECT_EQ(programs, std::vector<std::string>{"kx-rdpd"}) << log;
  EXPECT_EQ(log.find("_test"), std::string::npos) << "a test target was built:\n" << log;
  EXPECT_EQ(log.find("gtest"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(clone / "build" / "kx-rdp"));
  std::size_t executables = 0;
  ASSERT_TRUE(fs::is_directory(clone / "build" / "tests")) << "the tests are configured, not built";
  for (auto& e : fs::recursive_directory_iterator(clone / "build" / "tests"))
    if (e.is_regular_file() && (e.status().permissions() & fs::perms::owner_exec) != fs::perms::none)
      ++executables;
  EXPECT_EQ(executables, 0u);

  // The server the script started listens, and the printed line signs in.
  fs::path server_log = home / "Library" / "Logs" / "quorix.log";
  bool listening = false;
  for (int i = 0; i < 600 && !listening; ++i) {
    listening = slurp(server_log).find("quorix listening") != std::string::npos;
    if (!listening) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(listening) << slurp(out) << slurp(server_log);
  EXPECT_NE(line.find("/v:127.0.0.1:" + std::to_string(port) + " "), std::string::npos) << line;
  EXPECT_NE(line.find("/u:kxuser "), std::string::npos) << line;
  test_support::Xvfb x("1024x768x24");
  ASSERT_FALSE(x.name().empty()) << "Xvfb did not start";
  fs::path client_home = dir_ / "client-home";
  fs::create_directories(client_home);
  std::string cmd = "HOME=" + client_home.string() + " DISPLAY=" + x.name() + " timeout 60 " + line +
                    " /log-level:OFF +auth-only >/dev/null 2>&1";
  int st = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << line;

  kill(-pid_, SIGTERM);
  waitpid(pid_, &status, 0);
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
