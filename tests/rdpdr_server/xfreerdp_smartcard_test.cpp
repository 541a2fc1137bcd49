// The real kx-rdpd with smart-card redirection on, and xfreerdp /smartcard whose PC/SC stack is
// Debian's pcscd with vsmartcard's virtual reader (vpcd) and its emulated card (vicc). The
// client side runs in a private mount namespace with its own /run/pcscd, so the machine's PC/SC
// service is not touched. The test plays the machine's reader driver on the bridge's loopback
// wire: presence, power on (the card's ATR as pcscd reports it), a SELECT whose status word is
// the card's own (as pcscd's APDU log shows it), power off. Own HOME, ports and display.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <regex>
#include <sstream>

#include "tests/support/proc_stats.hpp"
#include "tests/support/rdpd_process.hpp"

namespace {

namespace pr = kxtest::peer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

std::string hex(const Bytes& b) {
  std::string s;
  char buf[4];
  for (auto c : b) {
    std::snprintf(buf, sizeof buf, "%s%02X", s.empty() ? "" : " ", c);
    s += buf;
  }
  return s;
}

// The reader driver's side of the bridge wire.
class Driver {
 public:
  explicit Driver(std::uint16_t port)
      : fd_(kxtest::proc::connect_loopback_timed(port, 30s)), ok_(fd_ >= 0) {
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Driver() { ::close(fd_); }
  bool ok() const { return ok_; }
  void send(const Bytes& b) { (void)!::write(fd_, b.data(), b.size()); }
  std::optional<Bytes> read(size_t n) {
    Bytes b(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, b.data() + got, n - got, 0);
      if (r <= 0) return std::nullopt;
      got += static_cast<size_t>(r);
    }
    return b;
  }
  std::optional<std::uint8_t> presence() {
    send({0x04});
    auto r = read(1);
    return r ? std::optional((*r)[0]) : std::nullopt;
  }
  // The ATR, or nothing on the failure reply.
  std::optional<Bytes> power_on() {
    send({0x01});
    auto s = read(1);
    if (!s || (*s)[0] != 0) return std::nullopt;
    auto n = read(1);
    if (!n) return std::nullopt;
    return read((*n)[0]);
  }
  std::optional<Bytes> transmit(const Bytes& apdu, std::uint32_t max = 258) {
    Bytes req{0x03};
    auto put = [&](std::uint32_t v) {
      for (int i = 3; i >= 0; --i) req.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put(static_cast<std::uint32_t>(apdu.size()));
    req.insert(req.end(), apdu.begin(), apdu.end());
    put(max);
    send(req);
    auto s = read(1);
    if (!s || (*s)[0] != 0) return std::nullopt;
    auto len = read(4);
    if (!len) return std::nullopt;
    std::uint32_t n = (std::uint32_t{(*len)[0]} << 24) | (std::uint32_t{(*len)[1]} << 16) |
                      (std::uint32_t{(*len)[2]} << 8) | (*len)[3];
    return read(n);
  }
  std::optional<std::uint8_t> power_off() {
    send({0x02});
    auto r = read(1);
    return r ? std::optional((*r)[0]) : std::nullopt;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

bool have_virtual_card() {
  return pr::have("pcscd") && pr::have("unshare") && fs::exists("/usr/bin/vicc") &&
         fs::exists("/usr/lib/pcsc/drivers/serial/libifdvpcd.so") &&
         fs::exists("/usr/lib/python3/dist-packages/Cryptodome");
}

class SmartcardE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pr::have("Xvfb") || !pr::have("xfreerdp") || !have_virtual_card())
      GTEST_SKIP() << "Xvfb, xfreerdp, pcscd, vsmartcard-vpcd, vsmartcard-vpicc or "
                      "python3-pycryptodome missing";
    if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace for pcscd needs root";
    home_ = home_holder_.path();
    viewer_ = std::make_unique<pr::Xvfb>(1024, 768);
    ASSERT_TRUE(viewer_->ok());
    port_ = pr::free_loopback_port();
    bridge_port_ = pr::free_loopback_port();
    vpcd_port_ = pr::free_loopback_port();
    server_ = pr::start_rdpd(home_, port_, {"--enable-smartcard-redirection"},
                             {{"QUORIX_PLATFORM", "sim"},
                              {"QUORIX_LOG", "debug"},
                              {"QUORIX_SCARD_PORT", std::to_string(bridge_port_)}});
    ASSERT_TRUE(pr::wait_listening(home_, 15s)) << pr::slurp(home_ / "server.out");

    // The client side: pcscd with the virtual reader on a port of our own, the emulated card,
    // and xfreerdp, in a mount namespace whose /run/pcscd is a directory of this test.
    fs::create_directories(home_ / "reader.conf.d");
    fs::create_directories(home_ / "pcscd-run");
    fs::create_directories(home_ / "shim");
    fs::create_symlink("/usr/lib/python3/dist-packages/Cryptodome", home_ / "shim" / "Crypto");
    char port_hex[16];
    std::snprintf(port_hex, sizeof port_hex, "0x%04X", vpcd_port_);
    std::ofstream(home_ / "reader.conf.d" / "vpcd")
        << "FRIENDLYNAME \"Virtual PCD\"\nDEVICENAME /dev/null:" << port_hex
        << "\nLIBPATH /usr/lib/pcsc/drivers/serial/libifdvpcd.so\nCHANNELID " << port_hex << "\n";
    auto h = home_.string();
    std::ofstream(home_ / "client.sh")
        << "set -e\nmkdir -p /run/pcscd\nmount --bind " << h << "/pcscd-run /run/pcscd\n"
        << "timeout 240 pcscd -f -d -a -c " << h << "/reader.conf.d > " << h
        << "/pcscd.log 2>&1 &\nP=$!\n"
        << "for i in $(seq 50); do [ -S /run/pcscd/pcscd.comm ] && break; sleep 0.1; done\n"
        << "PYTHONPATH=/usr/lib/python3/site-packages/virtualsmartcard:" << h << "/shim "
        << "timeout 240 /usr/bin/python3 /usr/bin/vicc -t iso7816 -P " << vpcd_port_ << " > " << h
        << "/vicc.log 2>&1 &\nV=$!\n"
        << "for i in $(seq 100); do grep -q 'Card inserted\\|ATR' " << h
        << "/pcscd.log && break; sleep 0.1; done\n"
        << "xfreerdp /log-level:INFO /v:127.0.0.1:" << port_
        << " /u:kxuser /p:kx-Secret-9271 /cert:ignore -auto-reconnect /size:800x600 /smartcard "
        << "> " << h << "/xfreerdp.log 2>&1 &\nX=$!\n"
        << "trap 'kill $X $V $P 2>/dev/null; wait' TERM INT\nwait $X\nkill $V $P\nwait\n";
    client_ = std::make_unique<pr::Process>(
        std::vector<std::string>{"unshare", "-m", "--propagation", "private", "sh",
                                 (home_ / "client.sh").string()},
        std::vector<std::pair<std::string, std::string>>{{"DISPLAY", viewer_->display()},
                                                         {"HOME", h}},
        home_ / "client.out");
    ASSERT_TRUE(pr::wait_file_has(log(), "smart card: IFD bridge listening", 40s))
        << pr::slurp(home_ / "client.out") << pr::slurp(home_ / "xfreerdp.log")
        << pr::slurp(home_ / "vicc.log") << pr::tail(home_ / "pcscd.log");
  }
  void TearDown() override {
    if (client_) client_->signal(SIGTERM);
    if (client_) client_->wait(10s);
    if (server_) server_->signal(SIGTERM);
    if (server_) server_->wait(20s);
  }

  fs::path log() const { return pr::server_log(home_); }
  // Polls every 100 ms.
  template <class F>
  static bool wait_for(F f, std::chrono::milliseconds limit) {
    return pr::wait_until(f, limit, 100ms);
  }
  std::string diagnostics() {
    return "\n--- server\n" + pr::tail(log()) + "\n--- xfreerdp\n" +
           pr::tail(home_ / "xfreerdp.log") + "\n--- pcscd\n" + pr::tail(home_ / "pcscd.log") +
           "\n--- vicc\n" + pr::tail(home_ / "vicc.log");
  }

  pr::TempHome home_holder_;
  fs::path home_;
  std::unique_ptr<pr::Xvfb> viewer_;
  std::uint16_t port_ = 0, bridge_port_ = 0, vpcd_port_ = 0;
  std::unique_ptr<pr::Process> server_, client_;
};

TEST_F(SmartcardE2e, BridgeReachesTheVirtualCardThroughTheClient) {
  Driver d(bridge_port_);
  ASSERT_TRUE(d.ok());
  auto present = d.presence();
  ASSERT_TRUE(present) << diagnostics();
  EXPECT_EQ(*present, 1) << diagnostics();

  auto atr = d.power_on();
  ASSERT_TRUE(atr) << diagnostics();
  ASSERT_FALSE(atr->empty());
  // pcscd on the client side logs the card's ATR when the card is inserted.
  auto pcscd_log = pr::slurp(home_ / "pcscd.log");
  EXPECT_NE(pcscd_log.find(hex(*atr)), std::string::npos)
      << "bridge ATR " << hex(*atr) << diagnostics();

  // SELECT of the master file by its identifier, no response data (P2 0C: the emulator fails
  // to build the control parameters that P2 00 asks for).
  const Bytes select{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
  auto rsp = d.transmit(select);
  ASSERT_TRUE(rsp) << diagnostics();
  ASSERT_GE(rsp->size(), 2u) << diagnostics();
  Bytes sw(rsp->end() - 2, rsp->end());
  std::printf("ATR %s, SELECT -> %s\n", hex(*atr).c_str(), hex(*rsp).c_str());
  // pcscd's APDU log (-a) shows what the card itself answered.
  ASSERT_TRUE(pr::wait_file_has(home_ / "pcscd.log", "00 A4 00 0C 02 3F 00", 5s)) << diagnostics();
  pcscd_log = pr::slurp(home_ / "pcscd.log");
  auto sent = pcscd_log.find("00 A4 00 0C 02 3F 00");
  EXPECT_NE(pcscd_log.find(hex(*rsp), sent), std::string::npos) << diagnostics();
  EXPECT_TRUE(sw[0] == 0x90 || sw[0] == 0x61 || sw[0] == 0x6A) << hex(sw);

  // The round trip of an APDU through the bridge, the session, xfreerdp, pcscd and the card.
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    auto again = d.transmit(select);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *rsp);
  }
  std::printf(
      "APDU round trip through the real client: %.2f ms\n",
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() /
          20);

  // A second power-on reuses the connection; power off always answers 0.
  auto again = d.power_on();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *atr);
  EXPECT_EQ(d.power_off(), std::optional<std::uint8_t>(0));
  // Without a card connected a transmit fails with the single failure byte.
  EXPECT_FALSE(d.transmit(select).has_value());
}

}  // namespace

namespace {

// Any local account can reach the bridge's port: 300 connect-and-close cycles and a crowd of
// held connections leave the server's threads and memory where they were (the bridge serves a
// few connections at once and reaps the ones that end), and the reader driver is served after.
TEST_F(SmartcardE2e, ConnectionCyclesAndHeldConnectionsLeaveThreadsAndMemoryFlat) {
  namespace proc = kxtest::proc;
  const int pid = server_->pid();
  {
    Driver warm(bridge_port_);
    ASSERT_TRUE(warm.ok());
    ASSERT_TRUE(warm.presence()) << diagnostics();
  }
  auto cycles = [&](int count) {
    int made = 0;
    for (int i = 0; i < count; ++i) {
      int fd = proc::connect_loopback(bridge_port_, 0, i % 2 == 0);
      if (fd < 0) continue;
      ++made;
      if (i % 3 == 0) (void)!::send(fd, "\x04", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
    }
    return made;
  };
  // A first batch lets the allocator set up once what serving threads need (its arenas).
  cycles(100);
  std::this_thread::sleep_for(2s);
  const int threads0 = proc::thread_count(pid);
  const auto mem0 = proc::memory(pid);
  ASSERT_GT(threads0, 0);
  EXPECT_GT(cycles(300), 250);
  EXPECT_TRUE(wait_for([&] { return proc::thread_count(pid) <= threads0 + 5; }, 30s))
      << "threads " << threads0 << " -> " << proc::thread_count(pid);
  auto mem1 = proc::memory(pid);
  std::printf("bridge cycles: threads %d -> %d, size %ld -> %ld KiB, rss %ld -> %ld KiB\n",
              threads0, proc::thread_count(pid), mem0.size_kib, mem1.size_kib, mem0.rss_kib,
              mem1.rss_kib);
  EXPECT_LT(mem1.size_kib - mem0.size_kib, 1024 * 1024);
  EXPECT_LT(mem1.rss_kib - mem0.rss_kib, 64 * 1024);

  std::vector<int> held;
  for (int i = 0; i < 40; ++i)
    if (int fd = proc::connect_loopback(bridge_port_, 0); fd >= 0) held.push_back(fd);
  EXPECT_GT(held.size(), 30u);
  std::this_thread::sleep_for(2s);  // let the bridge accept what it will
  const int threads_held = proc::thread_count(pid);
  std::printf("bridge held: %zu connections, threads %d\n", held.size(), threads_held);
  EXPECT_LE(threads_held, threads0 + 4 + 5);
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(wait_for([&] { return proc::thread_count(pid) <= threads0 + 5; }, 30s))
      << "threads " << threads0 << " -> " << proc::thread_count(pid);

  // The server lives on, and the reader driver is served once the crowd is gone.
  EXPECT_TRUE(server_->running());
  bool served = wait_for(
      [&] {
        Driver d(bridge_port_);
        return d.ok() && d.presence() == std::optional<std::uint8_t>(1);
      },
      20s);
  EXPECT_TRUE(served) << diagnostics();
}

}  // namespace

namespace {

// The bridge's place lines in the server's log: "WARN quorix::rdpdr::smartcard: ...".
int smartcard_warn_lines(const std::string& log) {
  int n = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(" WARN quorix::rdpdr::smartcard:") != std::string::npos) ++n;
  return n;
}

// Eight idle connections from another local account (nobody), each reopened at once when the
// server closes it, in a forked child that stops by itself. `opened` counts its connections.
struct Holder {
  struct Shared {
    std::atomic<int> open{0};
    std::atomic<long> opened{0};
  };
  Shared* shared = nullptr;
  pid_t pid = -1;

  Holder(std::uint16_t port, uid_t uid, gid_t gid) {
    void* m =
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    shared = new (m) Shared();
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid != 0) return;
    ::alarm(120);  // stops by itself whatever the parent does
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 ||
        ::getuid() != uid)
      ::_exit(3);
    constexpr int kHeld = 8;
    pollfd fds[kHeld];
    for (auto& p : fds) p = {-1, POLLIN, 0};
    for (;;) {
      if (::getppid() != parent) ::_exit(0);
      int open = 0;
      for (auto& p : fds) {
        if (p.fd < 0) {
          p.fd = kxtest::proc::connect_loopback(port, 0);
          if (p.fd >= 0) shared->opened.fetch_add(1);
        }
        if (p.fd >= 0) ++open;
      }
      shared->open.store(open);
      if (::poll(fds, kHeld, 50) <= 0) continue;
      for (auto& p : fds) {
        if (p.fd < 0 || !p.revents) continue;
        char c;
        if (::recv(p.fd, &c, 1, MSG_DONTWAIT) <= 0) {  // closed by the server: reopen at once
          ::close(p.fd);
          p.fd = -1;
        }
        p.revents = 0;
      }
    }
  }
  ~Holder() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (shared) ::munmap(shared, sizeof(Shared));
  }
};

// Another local account holds eight idle connections to the bridge, reopening each one the
// moment the server closes it: the reader driver still connects three times and has its
// PRESENCE answered every time, the server's threads stay bounded, nothing is logged at warn
// level for it, and a connection that sends nothing is closed within a few seconds.
TEST_F(SmartcardE2e, AnotherAccountHoldingConnectionsNeverLocksTheDriverOut) {
  namespace proc = kxtest::proc;
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const int pid = server_->pid();
  {
    Driver warm(bridge_port_);
    ASSERT_TRUE(warm.ok());
    ASSERT_EQ(warm.presence(), std::optional<std::uint8_t>(1)) << diagnostics();
  }
  std::this_thread::sleep_for(1s);  // the warm-up connection's thread ends
  const int threads0 = proc::thread_count(pid);
  ASSERT_GT(threads0, 0);
  const int warns0 = smartcard_warn_lines(pr::slurp(log()));

  std::atomic<bool> sampling{true};
  std::atomic<int> threads_max{threads0};
  std::thread sampler([&] {
    while (sampling) {
      int n = proc::thread_count(pid);
      if (n > threads_max) threads_max = n;
      std::this_thread::sleep_for(5ms);
    }
  });
  {
    Holder holder(bridge_port_, uid, gid);
    ASSERT_GT(holder.pid, 0);
    ASSERT_TRUE(wait_for([&] { return holder.shared->open.load() == 8; }, 30s))
        << "open " << holder.shared->open.load();
    auto presence = [&](int i) {
      Driver d(bridge_port_);
      ASSERT_TRUE(d.ok()) << i;
      EXPECT_EQ(d.presence(), std::optional<std::uint8_t>(1))
          << "connection " << i << diagnostics();
    };
    presence(0);
    // The server closes the idle ones and the holder reopens them at once.
    ASSERT_TRUE(wait_for([&] { return holder.shared->opened.load() > 8; }, 30s));
    presence(1);
    std::this_thread::sleep_for(1s);
    presence(2);
    std::printf("holder: %ld connections opened, server threads %d -> at most %d\n",
                holder.shared->opened.load(), threads0, threads_max.load());
    EXPECT_EQ(holder.shared->open.load(), 8);
  }
  sampling = false;
  sampler.join();
  // Four served places and four that gave way and are finishing, beside the server's own.
  EXPECT_LE(threads_max.load(), threads0 + 8 + 5);
  EXPECT_LE(smartcard_warn_lines(pr::slurp(log())) - warns0, 1) << pr::tail(log());

  // A connection that sends nothing is closed within a few seconds.
  int fd = proc::connect_loopback(bridge_port_, 0);
  ASSERT_GE(fd, 0);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto t0 = std::chrono::steady_clock::now();
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "the silent connection stayed open";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  ::close(fd);
}

}  // namespace
