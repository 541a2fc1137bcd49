// The real kx-rdpd on loopback: it starts on its defaults and logs how to connect; xfreerdp
// authenticates (and a wrong password fails), with accept, auth and disconnect in the audit
// file; the end of standard input, SIGTERM and SIGINT each end it with status 0 after the
// shutdown lines; the stats endpoint answers one JSON line; the idle server stays small.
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
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tests/support/host.hpp"
#include "tests/support/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using kxtest::host::have;
using kxtest::host::slurp;
using namespace std::chrono_literals;
using Words = std::vector<std::string>;

const std::string kProgram = KX_RDPD_PATH;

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
    port_ = kxtest::host::free_loopback_port();
  }
  void TearDown() override {
    // A failed test shows what the server logged.
    if (HasFailure()) {
      std::string log = slurp(log_file());
      if (log.size() > 6000) log = log.substr(log.size() - 6000);
      std::cout << "---- server log (end) ----\n" << log << "----\n";
    }
    fs::remove_all(home_);
  }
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
  std::uint16_t stats_port = kxtest::host::free_loopback_port();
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
  // A platform that refuses the host controller: the self-test ends at once with the code's
  // low byte, and a code whose low byte is 0 still exits as a failure.
  for (auto [code, status] :
       {std::pair{"-1", 255}, std::pair{"-536870174", 226}, std::pair{"256", 1}}) {
    auto e = env();
    e["KX_SIMHCI_REFUSE"] = code;
    Server s({"--usb-spike"}, e);
    EXPECT_EQ(s.wait(10s), status) << code;
  }
  EXPECT_FALSE(fs::exists(log_file()));
}

// A stale drive folder of a dead process with a volume still mounted in it (its forced unmount
// fails): the start-up sweep removes what lies on the folder's own device and leaves the mounted
// volume with its file. Needs root to mount a tmpfs.
TEST_F(ServerBinary, StartUpSweepLeavesAVolumeStillMountedInAStaleDriveFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  const fs::path stale = home_ / ("quorix-rdpdr-" + std::to_string(dead));
  const fs::path volume = stale / "C";
  fs::create_directories(volume);
  fs::create_directories(stale / "D" / "inner");
  std::string mount_cmd =
      "mount -t tmpfs -o size=1m kx-sweep-test " + volume.string() + " 2>/dev/null";
  if (std::system(mount_cmd.c_str()) != 0) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  struct Unmount {
    fs::path at;
    ~Unmount() {
      const std::string a = at.string();
      if (std::system(("umount " + a + " 2>/dev/null || umount -l " + a).c_str()) != 0)
        ADD_FAILURE() << "could not unmount " << a;
    }
  } unmount{volume};
  std::ofstream(volume / "keep") << "kept";
  std::ofstream(stale / "plain") << "x";
  // A umount that refuses, as one does for a busy volume; it records its arguments.
  fs::create_directories(home_ / "bin");
  {
    std::ofstream fake(home_ / "bin" / "umount");
    fake << "#!/bin/sh\necho \"$@\" >> " << (home_ / "umount.rec").string() << "\nexit 1\n";
  }
  fs::permissions(home_ / "bin" / "umount", fs::perms::owner_all);
  auto e = env();
  const char* path = std::getenv("PATH");
  e["PATH"] = (home_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
  Server s(args(), e);
  ASSERT_TRUE(wait_log("quorix listening"));
  ASSERT_TRUE(wait_log("rdpdr nfs: reaped mount dir from a dead prior quorix process", 30s))
      << slurp(log_file());
  EXPECT_EQ(slurp(volume / "keep"), "kept");
  EXPECT_FALSE(fs::exists(stale / "plain"));
  EXPECT_FALSE(fs::exists(stale / "D"));
  auto rec = slurp(home_ / "umount.rec");
  EXPECT_NE(rec.find("-f " + volume.string()), std::string::npos) << rec;
  kill(s.pid(), SIGTERM);
  EXPECT_EQ(s.wait(10s), 0);
}

TEST_F(ServerBinary, FatalOptionCheckEndsWithStatusOne) {
  Server s(args({"--capture-primary"}), env());
  EXPECT_EQ(s.wait(10s), 1);
}

class RealClient : public ServerBinary {
 protected:
  static void SetUpTestSuite() {
    if (!have("Xvfb") || !have("xfreerdp")) return;
    // Xvfb picks a free display number and tells it once it is ready.
    xvfb_ = std::make_unique<test_support::Xvfb>("1024x768x24");
    if (xvfb_->name().empty()) {
      xvfb_.reset();
      return;
    }
    display_ = xvfb_->name();
  }
  static void TearDownTestSuite() { xvfb_.reset(); }
  void SetUp() override {
    if (!xvfb_) GTEST_SKIP() << "Xvfb or xfreerdp not installed";
    ServerBinary::SetUp();
  }
  // xfreerdp's exit status: 0 when it authenticated; any other value (it differs between
  // servers and versions) when it did not.
  int xfreerdp(const std::string& password, int timeout_s = 30) {
    return xfreerdp_line("xfreerdp /v:127.0.0.1:" + std::to_string(port_) +
                             " /u:kxuser /p:" + password + " /cert:ignore",
                         timeout_s);
  }
  int xfreerdp_line(const std::string& line, int timeout_s = 30) {
    // The client keeps its own files (known hosts, certificates) under the test's HOME, so
    // clients of tests that run side by side never share them.
    fs::path client_home = home_ / "client-home";
    fs::create_directories(client_home);
    // The client's errors go to a file; when it fails they are printed, with its status, so a
    // failure that was not meant (a wrong password is meant) can be told from one that was.
    fs::path client_log = home_ / "xfreerdp.log";
    std::string cmd = "HOME=" + client_home.string() + " DISPLAY=" + display_ + " timeout " +
                      std::to_string(timeout_s) + " " + line + " /log-level:ERROR +auth-only >'" +
                      client_log.string() + "' 2>&1";
    int st = std::system(cmd.c_str());
    int status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (status != 0) {
      std::string text = slurp(client_log);
      if (text.size() > 2000) text = text.substr(text.size() - 2000);
      std::cout << "xfreerdp on " << display_ << " ended with status " << status << ":\n" << text;
    }
    return status;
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
  void silent_after_request_ahead_of_a_login(const std::string& after);
  static inline std::string display_;
  static inline std::unique_ptr<test_support::Xvfb> xvfb_;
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

long resident_kb(pid_t pid) {
  std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

int connect_loopback(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST_F(RealClient, ConnectionsResetInTheBacklogDoNotDelayTheNextLogin) {
  Server s(args({"--exit-on-stdin-close"}), env());
  ASSERT_TRUE(wait_log("quorix listening"));
  // The client's own time for a login on this machine, for comparison.
  auto b0 = std::chrono::steady_clock::now();
  EXPECT_EQ(xfreerdp("kx-Secret-9271", 20), 0);
  double baseline = seconds_since(b0);
  // Stopped, the server cannot accept: the connections wait in the backlog and are reset there.
  ASSERT_EQ(kill(s.pid(), SIGSTOP), 0);
  for (int i = 0; i < 60; ++i) {
    int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    linger l{1, 0};  // close with a reset
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
  }
  ASSERT_EQ(kill(s.pid(), SIGCONT), 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(xfreerdp("kx-Secret-9271", 20), 0);
  double took = seconds_since(t0);
  std::cout << "login after 60 reset connections: " << took << " s (" << baseline
            << " s without them)\n";
  // Within 2 s of what the login takes without them (a back-off per reset cost about a minute).
  EXPECT_LT(took, baseline + 2.0);
  s.close_stdin();
  EXPECT_EQ(s.wait(10s), 0);
}

TEST_F(RealClient, SilentConnectionsAheadOfAClientDelayItBoundedly) {
  Server s(args({"--exit-on-stdin-close"}), env());
  ASSERT_TRUE(wait_log("quorix listening"));
  std::vector<int> silent;
  for (int i = 0; i < 20; ++i) {
    int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(xfreerdp("kx-Secret-9271", 60), 0);
  double took = seconds_since(t0);
  std::cout << "login behind 20 silent connections: " << took << " s\n";
  EXPECT_LT(took, 35.0);
  for (int fd : silent) close(fd);
  // Each silent connection was closed by the server and reported as a failed attempt.
  size_t reported = 0;
  for (auto& e : audit_events())
    if (e.value("event", "") == "auth" && e.value("reason", "") == "[X.224] general error")
      ++reported;
  EXPECT_GE(reported, 19u);
  s.close_stdin();
  EXPECT_EQ(s.wait(10s), 0);
}

TEST_F(RealClient, OneByteConnectionsAheadOfAClientDelayItBoundedly) {
  Server s(args({"--exit-on-stdin-close"}), env());
  ASSERT_TRUE(wait_log("quorix listening"));
  // What the login takes on this machine without them, so the bound is on the delay alone.
  auto tb = std::chrono::steady_clock::now();
  ASSERT_EQ(xfreerdp("kx-Secret-9271", 60), 0);
  const double baseline = seconds_since(tb);
  ASSERT_TRUE(wait_for([&] { return connection_events(0).back().rfind("disconnect", 0) == 0; }));
  // Each sends the first byte of a TPKT header and nothing more: a Connection Request that
  // never completes holds its slot only for the first-request bound, not the whole set-up.
  std::vector<int> partial;
  for (int i = 0; i < 6; ++i) {
    int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    char b = 0x03;
    ASSERT_EQ(send(fd, &b, 1, MSG_NOSIGNAL), 1);
    partial.push_back(fd);
  }
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(xfreerdp("kx-Secret-9271", 60), 0);
  double took = seconds_since(t0);
  std::cout << "login behind 6 one-byte connections: " << took << " s (" << baseline
            << " s without them)\n";
  EXPECT_LT(took - baseline, 12.0);
  for (int fd : partial) close(fd);
  // Each was closed by the server and reported as a failed attempt.
  size_t reported = 0;
  for (auto& e : audit_events())
    if (e.value("event", "") == "auth" && e.value("outcome", "") == "did_not_complete" &&
        e.value("reason", "") == "[X.224] general error")
      ++reported;
  EXPECT_GE(reported, 6u);
  // The first held the live slot: its end is audited as a failure too.
  ASSERT_TRUE(wait_for([&] { return connection_events(1).back().rfind("disconnect", 0) == 0; }));
  EXPECT_EQ(connection_events(1), (Words{"accept", "auth did_not_complete", "disconnect failure"}));
  s.close_stdin();
  EXPECT_EQ(s.wait(10s), 0);
}

// Six connections that each send a whole Connection Request, then `after`, then nothing, ahead
// of a login: each holds the live or the candidate slot only until its ClientHello is overdue,
// not for the whole pre-authentication bound, and each is audited as a failed attempt.
void RealClient::silent_after_request_ahead_of_a_login(const std::string& after) {
  Server s(args({"--exit-on-stdin-close"}), env());
  ASSERT_TRUE(wait_log("quorix listening"));
  // What the login takes on this machine without them.
  auto tb = std::chrono::steady_clock::now();
  ASSERT_EQ(xfreerdp("kx-Secret-9271", 60), 0);
  const double baseline = seconds_since(tb);
  const auto cr =
      std::string("\x03\x00\x00\x13\x0e\xe0\x00\x00\x00\x00\x00\x01\x00\x08\x00\x0b\x00\x00\x00",
                  19) +
      after;
  std::vector<int> quiet;
  std::vector<int> ports;
  for (int i = 0; i < 6; ++i) {
    int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, cr.data(), cr.size(), MSG_NOSIGNAL), ssize_t(cr.size()));
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ports.push_back(ntohs(a.sin_port));
    quiet.push_back(fd);
  }
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(xfreerdp("kx-Secret-9271", 60), 0);
  double took = seconds_since(t0);
  std::cout << "login behind 6 connections silent after their request (+" << after.size()
            << " bytes): " << took << " s (" << baseline << " s without them)\n";
  // Two slots, three rounds of the 3 s ClientHello bound, then the login: within 12 s, or, on
  // a machine so loaded that the login alone takes longer than usual, within that plus 10.5 s.
  EXPECT_LT(took, std::max(12.0, baseline + 10.5));
  for (int fd : quiet) close(fd);
  // Each was reported as a failed authentication with the ClientHello's reason, and a live one
  // ended as a failure.
  auto events_of = [&](int port) {
    Words out;
    for (auto& e : audit_events()) {
      if (e.value("src_port", 0) != port) continue;
      std::string ev = e.value("event", "");
      if (ev == "auth") ev += " " + e.value("outcome", "") + " " + e.value("reason", "");
      if (ev == "disconnect") ev += " " + e.value("outcome", "");
      out.push_back(ev);
    }
    return out;
  };
  for (int port : ports) {
    ASSERT_TRUE(wait_for([&] { return events_of(port).size() >= 2; })) << port;
    auto ev = events_of(port);
    EXPECT_EQ(ev.front(), "accept") << port;
    EXPECT_NE(
        std::find(ev.begin(), ev.end(), "auth did_not_complete [TLS ClientHello] general error"),
        ev.end())
        << port;
    for (auto& e : ev) EXPECT_NE(e, "disconnect success") << port;
  }
  s.close_stdin();
  EXPECT_EQ(s.wait(10s), 0);
}

TEST_F(RealClient, ConnectionsSilentAfterAWholeRequestDelayALoginBoundedly) {
  silent_after_request_ahead_of_a_login("");
}

TEST_F(RealClient, ConnectionsSilentAfterARequestAndOneTlsByteDelayALoginBoundedly) {
  silent_after_request_ahead_of_a_login("\x16");
}

TEST_F(RealClient, BytesThatAreNoConnectionRequestAreAFailedAttemptAtOnce) {
  Server s(args({"--exit-on-stdin-close"}), env());
  ASSERT_TRUE(wait_log("quorix listening"));
  // Junk in place of the request is refused at once, counted as a failed attempt and audited
  // so, both in the live slot (idle server) and as a candidate beside a live session.
  auto junk_is_refused = [&](size_t connection) {
    int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const char junk[] = "GET / HTTP/1.1\r\n\r\n";
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(send(fd, junk, sizeof junk - 1, MSG_NOSIGNAL), ssize_t(sizeof junk - 1));
    char b;
    EXPECT_LE(recv(fd, &b, 1, 0), 0) << "the server answered junk";
    EXPECT_LT(seconds_since(t0), 2.5) << "junk was held like a slow request";
    close(fd);
    ASSERT_TRUE(wait_for([&] {
      auto ev = connection_events(connection);
      return std::find(ev.begin(), ev.end(), "auth did_not_complete") != ev.end();
    })) << connection;
  };
  junk_is_refused(0);
  ASSERT_TRUE(wait_for([&] { return connection_events(0).back().rfind("disconnect", 0) == 0; }));
  EXPECT_EQ(connection_events(0), (Words{"accept", "auth did_not_complete", "disconnect failure"}));
  // A live session, then junk as a candidate beside it.
  int live = connect_loopback(port_);
  ASSERT_GE(live, 0);
  auto cr = std::string("\x03\x00\x00\x13\x0e\xe0\x00\x00\x00\x00\x00\x01\x00\x08\x00\x0b\x00\x00\x00", 19);
  ASSERT_EQ(send(live, cr.data(), cr.size(), MSG_NOSIGNAL), ssize_t(cr.size()));
  ASSERT_TRUE(wait_for([&] { return connection_events(1).size() >= 1; }));
  junk_is_refused(2);
  close(live);
  s.close_stdin();
  EXPECT_EQ(s.wait(10s), 0);
}

TEST_F(RealClient, FifoOrDevZeroAsTheTokenFileLeaveTheServerAcceptingAndSmall) {
  fs::path cert_dir = home_ / "Library" / "Application Support" / "quorix";
  fs::create_directories(cert_dir);
  fs::path token = cert_dir / "velmora-token";
  ASSERT_EQ(mkfifo(token.c_str(), 0600), 0);
  Server s(args({"--exit-on-stdin-close"}), env());
  ASSERT_TRUE(wait_log("quorix listening"));
  long before = resident_kb(s.pid());
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      fs::remove(token);
      fs::create_symlink("/dev/zero", token);
    }
    // Every authentication reads the token file; none may block or grow the process.
    for (int i = 0; i < 3; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      EXPECT_NE(xfreerdp("wrong", 20), 0) << round;
      EXPECT_LT(seconds_since(t0), 10.0) << round;
    }
    EXPECT_EQ(xfreerdp("kx-Secret-9271", 20), 0) << round;
  }
  long after = resident_kb(s.pid());
  std::cout << "resident memory: " << before << " kB before, " << after << " kB after\n";
  // The two logins that succeed each build a session (the simulated 1920x1080 desktop's frame
  // buffers and the encoder's, several MB each, measured 15-19 MB in all), so the bound leaves
  // room for those; a token read that follows /dev/zero or waits on the FIFO grows without limit
  // or never returns.
  EXPECT_LT(after - before, 48 * 1024);
  std::string log = slurp(log_file());
  size_t warnings = 0;
  for (size_t at = log.find("is not a regular file"); at != std::string::npos;
       at = log.find("is not a regular file", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1u) << "one warning for the same problem, not one per login";
  s.close_stdin();
  EXPECT_EQ(s.wait(10s), 0);
}

// The README's run command as a new user meets it: no terminal, no credential option, a fresh
// home. The script needs nothing else from the tree when it is given the built server.
TEST_F(RealClient, RunScriptServesTheTokenAndPrintsAWorkingLine) {
  fs::path clone = home_ / "clone";
  fs::create_directories(clone / "scripts");
  fs::copy_file(fs::path(KX_SOURCE_DIR) / "scripts" / "run-server.sh",
                clone / "scripts" / "run-server.sh");
  fs::path home = home_ / "home";
  fs::create_directories(home);
  fs::path out = home_ / "run-server.out";
  pid_t pid = fork();
  if (pid == 0) {
    setsid();  // no controlling terminal
    int in = ::open("/dev/null", O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(o, 1);
    dup2(o, 2);
    std::string bind = "127.0.0.1:" + std::to_string(port_);
    std::string e_home = "HOME=" + home.string(), e_bin = std::string("KX_RDPD=") + kProgram,
                e_path = std::string("PATH=") + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    const char* envp[] = {e_home.c_str(), e_bin.c_str(),         e_path.c_str(),
                          "USER=kxuser",  "QUORIX_PLATFORM=sim", nullptr};
    std::string script = (clone / "scripts" / "run-server.sh").string();
    execle("/bin/bash", "bash", script.c_str(), "--bind", bind.c_str(), nullptr, envp);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  std::string line;
  for (int i = 0; i < 400 && line.empty(); ++i) {
    std::istringstream text(slurp(out));
    for (std::string l; std::getline(text, l);)
      if (auto at = l.find("xfreerdp /v:"); at != std::string::npos) line = l.substr(at);
    if (line.empty()) std::this_thread::sleep_for(25ms);
  }
  ASSERT_FALSE(line.empty()) << slurp(out);
  fs::path log = home / "Library" / "Logs" / "quorix.log";
  bool listening = false;
  for (int i = 0; i < 400 && !listening; ++i) {
    listening = slurp(log).find("quorix listening") != std::string::npos;
    if (!listening) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(listening) << slurp(out) << slurp(log);
  fs::path token_file = home / "Library" / "Application Support" / "quorix" / "velmora-token";
  ASSERT_TRUE(fs::is_regular_file(token_file));
  EXPECT_EQ(fs::status(token_file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::string token = slurp(token_file);
  while (!token.empty() && token.back() == '\n') token.pop_back();
  EXPECT_GE(token.size(), 32u);
  EXPECT_NE(line.find("/p:" + token + " "), std::string::npos) << line;
  EXPECT_NE(line.find("/u:kxuser "), std::string::npos) << line;

  EXPECT_EQ(xfreerdp_line(line), 0) << line;
  std::string wrong = line;
  wrong.replace(wrong.find("/p:") + 3, token.size(), std::string(token.size(), 'x'));
  EXPECT_NE(xfreerdp_line(wrong), 0);
  EXPECT_EQ(slurp(log).find(token), std::string::npos) << "the token must not be logged";

  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

TEST_F(ServerBinary, UdpListenerAnswersOnTheServersPort) {
  Server s(args({"--exit-on-stdin-close", "--enable-udp-multitransport"}), env());
  ASSERT_TRUE(wait_log("quorix listening")) << slurp(log_file());
  std::string log = slurp(log_file());
  EXPECT_NE(log.find(" INFO quorix: UDP multitransport listener bound"), std::string::npos) << log;
  EXPECT_EQ(log.find("could not bind UDP"), std::string::npos);
  EXPECT_EQ(log.find("could not build DTLS"), std::string::npos) << log;

  // An RDPEUDP SYN padded to 1232 bytes gets a SYN+ACK of the same size from the same port; a
  // bare 16-byte SYN gets nothing (no amplification).
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port_);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto send_syn = [&](size_t len) {
    std::vector<unsigned char> syn(len, 0);
    const unsigned char head[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x40, 0x00, 0x01,
                                  0x00, 0x00, 0x10, 0x00, 0x04, 0xD0, 0x04, 0xD0};
    std::copy(std::begin(head), std::end(head), syn.begin());
    sendto(fd, syn.data(), syn.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  auto answer = [&](int ms) -> long {
    fd_set r;
    FD_ZERO(&r);
    FD_SET(fd, &r);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    if (select(fd + 1, &r, nullptr, nullptr, &tv) <= 0) return -1;
    unsigned char buf[2048];
    long n = recv(fd, buf, sizeof buf, 0);
    if (n >= 8) {
      EXPECT_EQ(buf[7] & 0x05, 0x05) << "SYN and ACK";
    }
    return n;
  };
  send_syn(16);
  EXPECT_EQ(answer(500), -1);
  send_syn(1232);
  EXPECT_EQ(answer(5000), 1232);
  close(fd);
  s.close_stdin();
  EXPECT_EQ(s.wait(10s), 0);
}

}  // namespace
