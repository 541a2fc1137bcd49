// Drives the real kx-rdpd program: help output, exit statuses, error reports, the settings
// file and the virtual-display helper's standard-input lifetime.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Words = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

const std::string kProgram = KX_RDPD_PATH;

// A running kx-rdpd with pipes on its three standard streams.
class Child {
 public:
  explicit Child(const Words& args) {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> argv_s{kProgram};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, kProgram.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    close_stdin();
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  void write_stdin(const std::string& data) {
    ASSERT_EQ(::write(in_, data.data(), data.size()), ssize_t(data.size()));
  }
  void close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // Reads stdout until it holds a line feed or the deadline passes.
  std::string read_line(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (out_text_.find('\n') == std::string::npos && Clock::now() < deadline)
      pump(deadline, true);
    return out_text_;
  }

  // Waits for the exit (bounded), collecting both streams; nullopt on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while ((out_ >= 0 || err_ >= 0) && Clock::now() < deadline) pump(deadline, false);
    while (!status_ && Clock::now() < deadline) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      ::usleep(5000);
    }
    return status_;
  }

  bool running() {
    if (status_) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return false;
    }
    return true;
  }

  const std::string& out() const { return out_text_; }
  const std::string& err() const { return err_text_; }

 private:
  void pump(Clock::time_point deadline, bool stdout_only) {
    pollfd fds[2];
    int n = 0;
    if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
    if (err_ >= 0 && !stdout_only) fds[n++] = {err_, POLLIN, 0};
    if (n == 0) return;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::max<long>(left, 0))) <= 0) return;
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[65536];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      bool is_out = fds[i].fd == out_;
      if (got > 0) {
        (is_out ? out_text_ : err_text_).append(buf, static_cast<size_t>(got));
      } else {
        ::close(fds[i].fd);
        (is_out ? out_ : err_) = -1;
      }
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_text_, err_text_;
  std::optional<int> status_;
};

struct Result {
  int status = -1;
  std::string out, err;
};

Result run(const Words& args) {
  Child c(args);
  c.close_stdin();
  auto st = c.wait(std::chrono::seconds(20));
  EXPECT_TRUE(st.has_value()) << "kx-rdpd did not exit";
  return {st.value_or(-1), c.out(), c.err()};
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct HelpEntry {
  const char* display;
  const char* text;
  const char* default_text;
  bool hidden;
};
const HelpEntry kExpectedHelp[] = {
#include "help_expectations.inc"
};

std::string block_of(const HelpEntry& e) {
  std::string b = std::string("      ") + e.display + "\n          " + e.text;
  if (*e.default_text) b += std::string(" [default: ") + e.default_text + "]";
  return b + "\n";
}

TEST(Binary, HelpPrintsEveryOptionAndExitsZero) {
  auto s = run({"-h"});
  auto l = run({"--help"});
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(l.status, 0);
  EXPECT_EQ(s.err, "");
  EXPECT_EQ(l.err, "");
  EXPECT_TRUE(s.out.starts_with("Native RDP server for macOS\n\nUsage: kx-rdpd [OPTIONS]\n"));
  const std::string vd_long =
      read_file(std::filesystem::path(KX_CLI_FIXTURES) / "virtual_display_long_help.txt");
  const auto gap = vd_long.find("\n\n");
  ASSERT_NE(gap, std::string::npos);
  const std::string vd_long_block = "      --virtual-display\n          " + vd_long.substr(0, gap) +
                                    "\n\n          " + vd_long.substr(gap + 2) + "\n";
  size_t listed = 0;
  for (const auto& e : kExpectedHelp) {
    const std::string head = std::string("      ") + e.display + "\n";
    if (e.hidden) {
      EXPECT_EQ(s.out.find(head), std::string::npos) << e.display;
      EXPECT_EQ(l.out.find(head), std::string::npos) << e.display;
      continue;
    }
    ++listed;
    EXPECT_NE(s.out.find(block_of(e)), std::string::npos) << "-h lacks " << e.display;
    if (std::string_view(e.display) == "--virtual-display") {
      EXPECT_EQ(l.out.find(block_of(e)), std::string::npos);
      EXPECT_NE(l.out.find(vd_long_block), std::string::npos);
      EXPECT_EQ(s.out.find(vd_long.substr(gap + 2)), std::string::npos);
    } else {
      EXPECT_NE(l.out.find(block_of(e)), std::string::npos) << "--help lacks " << e.display;
    }
  }
  EXPECT_EQ(listed, 64u);
  // -v is listed with its short form; its text speaks of debug logs and the noisy lines.
  auto v = s.out.find("  -v, --verbose\n          ");
  ASSERT_NE(v, std::string::npos);
  std::string vline = s.out.substr(v, s.out.find('\n', v + 30) - v);
  for (const char* w :
       {"debug", "RDP", "TLS", "SNI", "Encoding bitmap took N ms", "Broken pipe", "certificate"}) {
    EXPECT_NE(vline.find(w), std::string::npos) << w;
  }
}

TEST(Binary, UsageErrorsExitTwoWithTheMessage) {
  struct Case {
    Words args;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{"--version"}, "unexpected argument '--version' found"},
      {{"--verbose", "--verbose"}, "the argument '--verbose' cannot be used multiple times"},
      {{"--bind", "localhost:3390"},
       "invalid value 'localhost:3390' for '--bind <BIND>': invalid socket address syntax"},
      {{"--max-client-size", "2560"},
       "invalid value '2560' for '--max-client-size <WxH>': expected WxH (e.g. 2560x1440), got "
       "'2560'"},
      {{"--fps"}, "a value is required for '--fps <FPS>' but none was supplied"},
      {{"--virtual-display=1"},
       "unexpected value '1' for '--virtual-display' found; no more were expected"},
      {{"Virtual-Display"}, "unexpected argument 'Virtual-Display' found"},
      {{"--config", "/nonexistent/x.env", "--bogus"}, "unexpected argument '--bogus' found"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.reason;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: " + c.reason +
                         "\n\nUsage: kx-rdpd [OPTIONS]\n\nFor more information, try '--help'.\n");
  }
}

// The whole log a server run left in `dir`.
std::string read_log(const std::filesystem::path& dir) {
  std::ifstream in(dir / "quorix.log");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the server until it logs that it listens, then closes its standard input (it was
// started to exit on that) and waits for it to end.
Result run_server(const Words& args, const std::filesystem::path& log_dir) {
  Child c(args);
  for (int i = 0; i < 200 && c.running() && read_log(log_dir).find("listening") == std::string::npos; ++i)
    ::usleep(50 * 1000);
  c.close_stdin();
  auto st = c.wait(std::chrono::seconds(20));
  EXPECT_TRUE(st.has_value()) << "kx-rdpd did not exit";
  return {st.value_or(-1), c.out(), c.err()};
}

TEST(Binary, ServerPathStartsAndEndsWithStandardInput) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("kx-cli-server-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto r = run_server({"--bind", "[::1]:0", "--token-only", "--exit-on-stdin-close", "--log-dir", dir.string(),
                       "--cert-dir", (dir / "certs").string()},
                      dir);
  EXPECT_EQ(r.status, 0) << r.err;
  auto log = read_log(dir);
  EXPECT_NE(log.find("[::1]"), std::string::npos) << log;
  // A password given on the command line is never printed or logged.
  std::filesystem::remove(dir / "quorix.log");
  r = run_server({"--bind", "127.0.0.1:0", "--password", "s3cret-Passw0rd", "--exit-on-stdin-close", "--log-dir",
                  dir.string(), "--cert-dir", (dir / "certs").string(), "-v"},
                 dir);
  EXPECT_EQ(r.out.find("s3cret-Passw0rd"), std::string::npos);
  EXPECT_EQ(r.err.find("s3cret-Passw0rd"), std::string::npos);
  EXPECT_EQ(read_log(dir).find("s3cret-Passw0rd"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(Binary, SettingsFile) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("kx-cli-bin-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto good = dir / "config.env";
  std::ofstream(good) << "BIND=127.0.0.5:0\nTOKEN_ONLY=1\nEXIT_ON_STDIN_CLOSE=1\nSTATS_PORT=0\nLOG_DIR=" << dir.string()
                      << "\nCERT_DIR=" << (dir / "certs").string() << "\nEXTRA_FLAGS=-v\n";
  // The file replaces the command line: its bind wins over --bind.
  auto r = run_server({"--config", good.string(), "--bind", "0.0.0.0:3390"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  auto log = read_log(dir);
  EXPECT_NE(log.find("127.0.0.5"), std::string::npos) << log;
  EXPECT_EQ(log.find("0.0.0.0:3390"), std::string::npos) << log;

  const auto bad = dir / "bad.env";
  std::ofstream(bad) << "EXTRA_FLAGS=--help\n";
  r = run({"--config", bad.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      r.err,
      "Error: config file " + bad.string() +
          " produced invalid settings\n\nCaused by:\n    help requested ('--help' or '-h' is not a "
          "setting)\n");

  const auto missing = dir / "missing.env";
  r = run({"--config", missing.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: reading config file " + missing.string() +
                       "\n\nCaused by:\n    No such file or directory (os error 2)\n");
  std::filesystem::remove_all(dir);
}

TEST(Binary, VirtualDisplayHelperHoldsUntilStdinCloses) {
  Child c({"virtual-display", "--width", "1920", "--height", "1080"});
  std::string line = c.read_line(std::chrono::seconds(10));
  EXPECT_EQ(line, "{\"id\":2,\"x\":1512,\"y\":0,\"width\":1920,\"height\":1080}\n");
  c.write_stdin("ignored data\n");
  ::usleep(100 * 1000);
  EXPECT_TRUE(c.running()) << "the helper ended before its standard input closed";
  c.close_stdin();
  auto st = c.wait(std::chrono::seconds(10));
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0);
  EXPECT_EQ(c.out(), line);
  EXPECT_EQ(c.err(), "");
}

TEST(Binary, VirtualDisplayCornerAndErrors) {
  auto r = run({"virtual-display", "--corner", "--width", "800", "--height", "600", "--name", "x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"id\":2,\"x\":1512,\"y\":982,\"width\":800,\"height\":600}\n");

  const std::string usage =
      "usage: quorix virtual-display --width <px> --height <px> [--name <text>] [--corner]\n\n"
      "  --corner  park it diagonally off the main display's bottom-right corner, so\n"
      "            the pointer and dragged windows practically never cross into it\n\n"
      "Attaches a virtual display, prints {\"id\",\"x\",\"y\",\"width\",\"height\"} as one JSON "
      "line,\n"
      "and keeps it attached until stdin is closed.\n";
  struct Case {
    Words args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"virtual-display", "--width", "1920"},
       "Error: --width and --height are required\n\n" + usage},
      {{"virtual-display"}, "Error: --width and --height are required\n\n" + usage},
      {{"virtual-display", "--help"}, "Error: `--help` needs a value\n\n" + usage},
      {{"virtual-display", "--width", "1920", "--height"},
       "Error: `--height` needs a value\n\n" + usage},
      {{"virtual-display", "--frob", "1"}, "Error: unexpected argument `--frob`\n\n" + usage},
      {{"virtual-display", "--width", "100", "--height", "1080"},
       "Error: 100 is outside 200..=8192\n"},
      {{"virtual-display", "--width", "abc", "--height", "1080"},
       "Error: `abc` is not a pixel count\n\nCaused by:\n    invalid digit found in string\n"},
  };
  for (const auto& c : cases) {
    r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Binary, Autostart) {
  const std::string windows_only =
      "Error: `quorix autostart` is Windows-only; on macOS use the LaunchAgent (see docs/cli.md, "
      "`--config`)\n";
  auto r = run({"autostart", "status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, windows_only);
  r = run({"autostart", "install", "--no-start", "--", "--token-only"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, windows_only);
  r = run({"autostart"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: usage: quorix autostart <install|"));
  r = run({"autostart", "frob"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.err.starts_with("Error: unknown autostart command `frob`\n\nusage: quorix autostart"));
  r = run({"autostart", "stop", "--", "-v"});
  EXPECT_TRUE(r.err.starts_with("Error: `autostart stop` takes no server arguments\n\nusage:"));
  r = run({"autostart", "install", "--now"});
  EXPECT_TRUE(
      r.err.starts_with("Error: unexpected argument `--now` for `autostart install`\n\nusage:"));
  EXPECT_EQ(r.out, "");
}

}  // namespace
