// The real kx-rdpd (simulated platform, desktop changing, raw surface bits) with xfreerdp behind
// a proxy that takes the server's bytes at 20 KB/s, every socket with the kernel's own buffers:
// the server's writes back up far beyond what the client takes, yet the session is not cut while
// the proxy keeps reading; once the proxy stops reading (the connection stays open) the server
// ends the session one no-progress bound later, and the log line that ends it names the stall.
// Own HOME, ports and X display, so it runs beside other real-peer tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <thread>

#include "tests/support/audit_file.hpp"
#include "tests/support/rdpd_process.hpp"

namespace {

namespace pr = kxtest::peer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sends all of `data` on a non-blocking descriptor, waiting for room in steps so that `quit`
// is seen; false when the descriptor failed or quit was raised.
bool send_all(int fd, const char* data, size_t size, const std::atomic<bool>& quit) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= size_t(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (quit) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
  return true;
}

// A TCP proxy on loopback for one client: what the client sends goes to the server at once;
// what the server sends is taken off the server's socket at `rate` bytes a second and passed
// on, until stop_reading() (the proxy then reads nothing more but keeps both connections open).
class PacedProxy {
 public:
  PacedProxy(std::uint16_t server_port, size_t rate) : server_port_(server_port), rate_(rate) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 4) != 0)
      return;
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~PacedProxy() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
    if (up_.joinable()) up_.join();
    for (int fd : {listener_, client_, server_})
      if (fd >= 0) ::close(fd);
  }
  std::uint16_t port() const { return port_; }
  size_t forwarded() const { return forwarded_; }
  void stop_reading() { stopped_ = true; }
  bool server_closed() const { return server_closed_; }

 private:
  void run() {
    pollfd p{listener_, POLLIN, 0};
    while (!quit_ && ::poll(&p, 1, 100) <= 0) {
    }
    if (quit_) return;
    client_ = ::accept(listener_, nullptr, nullptr);
    server_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server_port_);
    if (client_ < 0 || ::connect(server_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    up_ = std::thread([this] { client_to_server(); });
    server_to_client();
  }
  void client_to_server() {
    std::vector<char> buf(64 * 1024);
    pollfd p{client_, POLLIN, 0};
    while (!quit_) {
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(client_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n == 0) {
        ::shutdown(server_, SHUT_WR);
        return;
      }
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return;
      }
      if (!send_all(server_, buf.data(), size_t(n), quit_)) return;
    }
  }
  void server_to_client() {
    constexpr auto kStep = 50ms;
    const size_t per_step = rate_ * size_t(kStep.count()) / 1000;
    std::vector<char> buf(per_step);
    auto next = Clock::now();
    size_t owed = 0;
    while (!quit_) {
      next += kStep;
      std::this_thread::sleep_until(next);
      if (stopped_) continue;
      // What the socket did not hold yet is owed to the next steps (a few at most), so the
      // rate holds on average.
      owed = std::min(owed + per_step, per_step * 4);
      while (owed > 0) {
        ssize_t n = ::recv(server_, buf.data(), std::min(owed, buf.size()), MSG_DONTWAIT);
        if (n == 0) {
          server_closed_ = true;
          ::shutdown(client_, SHUT_WR);
          return;
        }
        if (n < 0) break;
        owed -= size_t(n);
        forwarded_ += size_t(n);
        if (!send_all(client_, buf.data(), size_t(n), quit_)) return;
      }
    }
  }

  std::uint16_t server_port_;
  size_t rate_;
  int listener_ = -1, client_ = -1, server_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> quit_{false}, stopped_{false}, server_closed_{false};
  std::atomic<size_t> forwarded_{0};
  std::thread thread_, up_;
};

class SlowClientBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pr::have("Xvfb") || !pr::have("xfreerdp")) GTEST_SKIP() << "Xvfb or xfreerdp missing";
    xvfb_ = std::make_unique<pr::Xvfb>(1280, 1024);
    ASSERT_TRUE(xvfb_->ok());
    port_ = pr::free_loopback_port();
  }
  std::unique_ptr<pr::Process> server() {
    // No bitmap codec: raw surface bits of a desktop that changes by itself, far more than
    // 20 KB/s.
    return pr::start_rdpd(home_.path(), port_, {"--audit-file", audit().string()},
                          {{"QUORIX_PLATFORM", "sim"}, {"QUORIX_BITMAP_CODECS", "none"}});
  }
  std::unique_ptr<pr::Process> client(std::uint16_t port) {
    return pr::start_xfreerdp(xvfb_->display(), home_.path(), port, {"/size:1024x768"},
                              home_.path() / "xfreerdp.log");
  }
  std::filesystem::path audit() const { return home_.path() / "audit.json"; }
  std::filesystem::path log() const { return pr::server_log(home_.path()); }
  size_t audit_count(const std::string& event) { return pr::audit_count(audit(), event); }
  // The server's send queue on its connection to the proxy, in bytes.
  size_t server_send_queue() { return pr::largest_send_queue(port_); }

  pr::TempHome home_;
  std::unique_ptr<pr::Xvfb> xvfb_;
  std::uint16_t port_ = 0;
};

TEST_F(SlowClientBinary, AClientAt20KBsStaysAndOneThatStopsReadingIsCutWithTheStallNamed) {
  auto srv = server();
  ASSERT_TRUE(pr::wait_listening(home_.path(), 15s)) << pr::slurp(home_.path() / "server.out");
  PacedProxy proxy(port_, 20 * 1024);
  ASSERT_NE(proxy.port(), 0);
  auto c = client(proxy.port());
  for (int i = 0; i < 1200 && audit_count("fingerprint") < 1; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(audit_count("fingerprint"), 1u) << "the session did not start\n"
                                            << pr::slurp(home_.path() / "xfreerdp.log");

  // Longer than a write to a slow reader used to take to come back with the kernel's buffers
  // (the old rule cut a 20 KB/s reader after about 33 s), while the proxy keeps taking bytes.
  const auto slow_phase = 50s;
  const auto t0 = Clock::now();
  size_t queued = 0;
  while (Clock::now() - t0 < slow_phase) {
    queued = std::max(queued, server_send_queue());
    ASSERT_TRUE(c->running()) << pr::slurp(home_.path() / "xfreerdp.log");
    ASSERT_EQ(pr::first_line_with(log(), "Connection error"), "")
        << "the session was cut while the client read";
    std::this_thread::sleep_for(500ms);
  }
  std::cout << "the proxy passed on " << proxy.forwarded() << " bytes in "
            << std::chrono::duration_cast<std::chrono::seconds>(slow_phase).count()
            << " s; the server's send queue reached " << queued << " bytes\n";
  EXPECT_EQ(audit_count("disconnect"), 0u);
  EXPECT_FALSE(proxy.server_closed());
  // The writes were backed up the whole time: the proxy took far less than the server had.
  EXPECT_GE(queued, 512u * 1024) << "the server's writes never backed up";
  EXPECT_GT(proxy.forwarded(), 20u * 1024 * 30);

  // The reader stops; the connection stays open. The session ends within the bound (30 s)
  // after the last bytes were taken, and the line that ends it says why.
  const auto stop = Clock::now();
  proxy.stop_reading();
  ASSERT_TRUE(pr::wait_file_has(log(), "Connection error", 60s))
      << "a client that stopped reading was never cut";
  const auto after = Clock::now() - stop;
  std::cout << "cut " << std::chrono::duration_cast<std::chrono::milliseconds>(after).count()
            << " ms after the proxy stopped reading\n";
  const std::string line = pr::first_line_with(log(), "Connection error");
  std::cout << line << "\n";
  EXPECT_NE(line.find("no progress for 30000 ms"), std::string::npos) << line;
  EXPECT_LT(after, 40s);
  EXPECT_GT(after, 20s);
  for (int i = 0; i < 100 && audit_count("disconnect") < 1; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(audit_count("disconnect"), 1u);

  srv->signal(SIGTERM);
  EXPECT_TRUE(srv->wait(15s).has_value()) << "the server did not stop";
}

}  // namespace
