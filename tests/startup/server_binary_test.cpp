// The real kx-rdpd on loopback: it starts on its defaults and logs how to connect; xfreerdp
// authenticates (and a wrong password fails), with accept, auth and disconnect in the audit
// file; the end of standard input, SIGTERM and SIGINT each end it with status 0 after the
// shutdown lines; the stats endpoint answers one JSON line; the idle server stays small.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Words = std::vector<std::string>;

const std::string kProgram = KX_RDPD_PATH;

std::uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool have(const std::string& program) {
  std::string cmd = "command -v " + program + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// kx-rdpd with a pipe on its standard input; output goes to its log file.
class Server {
 public:
  Server(const Words& args, const std::map<std::string, std::string>& env) {
    int in[2];
    EXPECT_EQ(pipe(in), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      close(in[0]);
      close(in[1]);
      int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(kProgram.c_str())};
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(kProgram.c_str(), argv.data());
      _exit(127);
    }
    close(in[0]);
    stdin_ = in[1];
  }
  ~Server() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) close(stdin_);
  }
  pid_t pid() const { return pid_; }
  void close_stdin() {
    close(stdin_);
    stdin_ = -1;
  }
  void write_stdin(const std::string& s) {
    ASSERT_EQ(write(stdin_, s.data(), s.size()), ssize_t(s.size()));
  }
  // The exit status, or -1 (killed by a signal), or nullopt while it runs after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() > end) break;
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::optional<int> status_;
};

class ServerBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kx-startup-bin-XXXXXX";
    home_ = mkdtemp(tmpl);
    port_ = free_port();
  }
  void TearDown() override { fs::remove_all(home_); }
  fs::path log_file() const { return home_ / "Library" / "Logs" / "quorix.log"; }
  fs::path audit_file() const { return home_ / "audit.json"; }
  std::map<std::string, std::string> env() const {
    return {{"HOME", home_.string()}, {"QUORIX_PLATFORM", "sim"}, {"TMPDIR", home_.string()}};
  }
  Words args(Words extra = {}) const {
    Words a = {"--skip-auth",
               "--password",
               "kx-Secret-9271",
               "--username",
               "kxuser",
               "--bind",
               "127.0.0.1:" + std::to_string(port_),
               "--audit-file",
               audit_file().string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // Waits until the log holds `text`.
  bool wait_log(const std::string& text, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (slurp(log_file()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
  fs::path home_;
  std::uint16_t port_ = 0;
};

TEST_F(ServerBinary, StartsOnLoopbackAndSaysHowToConnect) {
  Server s(args({"--exit-on-stdin-close"}), env());
  ASSERT_TRUE(wait_log("quorix listening — connect with: mstsc / xfreerdp at port " +
                       std::to_string(port_) + " as kxuser"))
      << slurp(log_file());
  std::string log = slurp(log_file());
  EXPECT_EQ(log.find("kx-Secret-9271"), std::string::npos) << "the password must not be logged";
  EXPECT_TRUE(fs::exists(home_ / "Library" / "Application Support" / "quorix" / "cert.pem"));
  s.close_stdin();
  EXPECT_EQ(s.wait(10s), 0);
}

TEST_F(ServerBinary, SimDisplaySizeFromItsKnob) {
  auto e = env();
  e["QUORIX_SIM_DISPLAY"] = "1280x800";
  Server s(args({"--exit-on-stdin-close"}), e);
  ASSERT_TRUE(wait_log("quorix listening"));
  EXPECT_NE(
      slurp(log_file()).find("desktop size width=1280 height=800 detected_w=1280 detected_h=800"),
      std::string::npos);
  s.close_stdin();
  EXPECT_EQ(s.wait(10s), 0);
}

TEST_F(ServerBinary, EveryShutdownTriggerExitsZeroAfterTheShutdownLines) {
  struct Case {
    const char* name;
    int signal;  // 0: end of standard input
  };
  for (auto c : {Case{"stdin", 0}, Case{"SIGTERM", SIGTERM}, Case{"SIGINT", SIGINT}}) {
    fs::remove(log_file());
    Server s(args({"--exit-on-stdin-close"}), env());
    ASSERT_TRUE(wait_log("quorix listening")) << c.name;
    s.write_stdin("bytes before the end are ignored\n");
    if (c.signal) {
      kill(s.pid(), c.signal);
    } else {
      s.close_stdin();
    }
    EXPECT_EQ(s.wait(10s), 0) << c.name;
    std::string log = slurp(log_file());
    auto stdin_line = log.find("stdin closed (parent exited)");
    auto shutdown_line = log.find("shutdown signal received — exiting");
    ASSERT_NE(shutdown_line, std::string::npos) << c.name;
    if (c.signal) {
      EXPECT_EQ(stdin_line, std::string::npos) << c.name;
    } else {
      ASSERT_NE(stdin_line, std::string::npos);
      EXPECT_LT(stdin_line, shutdown_line);
    }
  }
}

TEST_F(ServerBinary, WithoutTheOptionStdinCloseChangesNothing) {
  Server s(args(), env());
  ASSERT_TRUE(wait_log("quorix listening"));
  s.close_stdin();
  EXPECT_FALSE(s.wait(500ms).has_value());
  kill(s.pid(), SIGTERM);
  EXPECT_EQ(s.wait(10s), 0);
}

TEST_F(ServerBinary, StatsEndpointAnswersOneJsonLine) {
  auto e = env();
  std::uint16_t stats_port = free_port();
  e["QUORIX_STATS_PORT"] = std::to_string(stats_port);
  Server s(args({"--stats-endpoint", "--enable-aac", "--exit-on-stdin-close"}), e);
  ASSERT_TRUE(wait_log("stats endpoint listening (loopback, read-only)"));
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(stats_port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string line;
  char buf[512];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) line.append(buf, size_t(n));
  close(fd);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  auto j = nlohmann::ordered_json::parse(line);
  Words keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (Words{"connected", "width", "height", "bitrate_bps", "ceiling_bps", "rtt_ms",
                         "queue_delay_ms", "fps", "frames_sent", "adaptive", "aac"}));
  EXPECT_EQ(j["aac"], true);
  EXPECT_EQ(j["connected"], false);
  s.close_stdin();
  EXPECT_EQ(s.wait(10s), 0);
}

TEST_F(ServerBinary, IdleResidentMemoryStaysSmall) {
  Server s(args({"--exit-on-stdin-close"}), env());
  ASSERT_TRUE(wait_log("quorix listening"));
  std::this_thread::sleep_for(300ms);
  std::string status = slurp("/proc/" + std::to_string(s.pid()) + "/status");
  auto at = status.find("VmRSS:");
  ASSERT_NE(at, std::string::npos);
  long kb = std::stol(status.substr(at + 6));
  std::cout << "idle resident memory: " << kb << " kB\n";
  EXPECT_LT(kb, 40 * 1024);
  s.close_stdin();
  EXPECT_EQ(s.wait(10s), 0);
}

TEST_F(ServerBinary, UsageErrorsAndUsbSelfTestExitBeforeLogging) {
  {
    Server s({"--fps", "0"}, env());
    EXPECT_EQ(s.wait(10s), 2);
  }
  {
    Server s({"--usb-spike"}, env());
    EXPECT_EQ(s.wait(10s), 255);
  }
  EXPECT_FALSE(fs::exists(log_file()));
}

TEST_F(ServerBinary, FatalOptionCheckEndsWithStatusOne) {
  Server s(args({"--capture-primary"}), env());
  EXPECT_EQ(s.wait(10s), 1);
}

class RealClient : public ServerBinary {
 protected:
  static void SetUpTestSuite() {
    if (!have("Xvfb") || !have("xfreerdp")) return;
    display_ = ":" + std::to_string(200 + getpid() % 100);
    xvfb_ = fork();
    if (xvfb_ == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execlp("Xvfb", "Xvfb", display_.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
             nullptr);
      _exit(127);
    }
    std::this_thread::sleep_for(700ms);
  }
  static void TearDownTestSuite() {
    if (xvfb_ > 0) {
      kill(xvfb_, SIGTERM);
      waitpid(xvfb_, nullptr, 0);
      xvfb_ = -1;
    }
  }
  void SetUp() override {
    if (xvfb_ <= 0) GTEST_SKIP() << "Xvfb or xfreerdp not installed";
    ServerBinary::SetUp();
  }
  int xfreerdp(const std::string& password) {
    std::string cmd = "DISPLAY=" + display_ +
                      " timeout 30 xfreerdp /log-level:OFF /v:127.0.0.1:" + std::to_string(port_) +
                      " /u:kxuser /p:" + password + " /cert:ignore +auth-only >/dev/null 2>&1";
    int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::vector<nlohmann::json> audit_events() {
    std::vector<nlohmann::json> out;
    std::istringstream in(slurp(audit_file()));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  template <class F>
  bool wait_for(F done) {
    for (int i = 0; i < 400; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
  // The n-th connection's audit events by client port, in order: "accept", "auth <outcome>",
  // "disconnect" (a failed one as "disconnect failure"); other events are left out.
  Words connection_events(size_t n) {
    std::vector<int> ports;
    std::map<int, Words> by_port;
    for (auto& e : audit_events()) {
      int port = e.value("src_port", 0);
      if (!by_port.count(port)) ports.push_back(port);
      std::string ev = e.value("event", "");
      if (ev == "auth") ev += " " + e.value("outcome", "");
      if (ev == "disconnect" && e.value("outcome", "") == "failure") ev += " failure";
      if (ev == "accept" || ev.rfind("auth", 0) == 0 || ev.rfind("disconnect", 0) == 0)
        by_port[port].push_back(ev);
    }
    if (n >= ports.size()) return {""};
    return by_port[ports[n]];
  }
  static inline std::string display_;
  static inline pid_t xvfb_ = -1;
};

TEST_F(RealClient, XfreerdpAuthenticatesAndAWrongPasswordFails) {
  Server s(args({"--exit-on-stdin-close"}), env());
  ASSERT_TRUE(wait_log("quorix listening"));
  EXPECT_EQ(xfreerdp("kx-Secret-9271"), 0);
  ASSERT_TRUE(wait_for([&] { return connection_events(0).back().rfind("disconnect", 0) == 0; }));
  auto first = connection_events(0);
  EXPECT_EQ(first.front(), "accept");
  EXPECT_NE(std::find(first.begin(), first.end(), "auth success"), first.end());
  EXPECT_EQ(first.back().rfind("disconnect", 0), 0u);

  EXPECT_NE(xfreerdp("wrong"), 0);
  ASSERT_TRUE(wait_for([&] { return connection_events(1).size() >= 3; }));
  auto second = connection_events(1);
  EXPECT_EQ(second, (Words{"accept", "auth did_not_complete", "disconnect failure"}));
  EXPECT_EQ(slurp(audit_file()).find("wrong"), std::string::npos);
  s.close_stdin();
  EXPECT_EQ(s.wait(10s), 0);
}

}  // namespace
