// A password-guessing client against the guard: 1,000 wrong passwords from one non-loopback
// address are locked out after the fifth, and the right password is refused while the lockout
// lasts. One run injects addresses; the other takes them from real TCP connections made inside
// a network namespace the test creates (root only).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "common/base/env.hpp"
#include "common/base/log.hpp"
#include "server/src/auth_guard.hpp"
#include "tests/auth_guard/capture_sink.hpp"

namespace quorix::auth_guard {
namespace {

using namespace std::chrono_literals;
using tessel::ConnectDecision;
using tessel::PeerAddress;

// What the engine reports for one client attempt: on_connect, then (when let in) CredSSP's
// outcome and the end of the connection a moment later.
struct Attempt {
  bool admitted = false;
};

Attempt try_password(AuthGuard& g, base::ManualClock& clock, const PeerAddress& p, bool right) {
  Attempt a;
  if (g.on_connect(p) == ConnectDecision::Refuse) return a;
  a.admitted = true;
  clock.advance(40ms);  // the TLS handshake and CredSSP exchange
  if (right) {
    g.on_auth(p, {true, std::nullopt});
  } else {
    g.on_auth(p, {false, "[Credssp server error] custom error"});
    base::Error err("Credssp server error");
    g.on_disconnect(p, 40ms, &err);
  }
  return a;
}

TEST(BruteForce, ThousandWrongPasswordsLockedOutAfterTheFifth) {
  base::env::clear_overlay();
  kx_test::CaptureSink sink;
  base::log::set_sink(&sink);
  base::ManualClock clock;
  AuthGuard g(GuardLimits{}, clock);

  int admitted = 0;
  int first_refused = -1;
  for (int i = 0; i < 1000; ++i) {
    const PeerAddress p{tessel::IpAddress::v4(203, 0, 113, 77),
                        static_cast<std::uint16_t>(40000 + i)};
    clock.advance(10ms);
    if (try_password(g, clock, p, false).admitted) {
      ++admitted;
    } else if (first_refused < 0) {
      first_refused = i;
    }
  }
  EXPECT_EQ(admitted, 5);
  EXPECT_EQ(first_refused, 5);

  // The right password, while the lockout lasts, never gets to CredSSP.
  const PeerAddress owner{tessel::IpAddress::v4(203, 0, 113, 77), 50000};
  EXPECT_FALSE(try_password(g, clock, owner, true).admitted);

  auto ev = sink.take();
  int accepts = 0, lockouts = 0, auth_failures = 0;
  for (const auto& e : ev) {
    if (e.text("event") == "accept") ++accepts;
    if (e.text("event") == "reject" && e.text("reason") == "lockout") ++lockouts;
    if (e.text("event") == "auth") ++auth_failures;
  }
  EXPECT_EQ(accepts, 5);
  EXPECT_EQ(lockouts, 996);
  EXPECT_EQ(auth_failures, 5);

  // After the cooldown one more guess gets in, fails, and locks for twice as long.
  clock.advance(31s);
  EXPECT_TRUE(try_password(g, clock, owner, false).admitted);
  clock.advance(59s);
  EXPECT_FALSE(try_password(g, clock, owner, true).admitted);
  clock.advance(2s);
  EXPECT_TRUE(try_password(g, clock, owner, true).admitted);
  EXPECT_EQ(g.peer(owner.ip)->failures, 0u);
  base::log::set_sink(nullptr);
}

// ---- real sockets in a network namespace ----

struct Netns {
  std::string name;
  bool added = false;
  bool ok = false;
  explicit Netns(std::string n) : name(std::move(n)) {
    std::string q = " >/dev/null 2>&1";
    if (std::system(("ip netns del " + name + q).c_str()) != 0) {
      // none left over from an earlier run
    }
    added = std::system(("ip netns add " + name + q).c_str()) == 0;
    ok = added && std::system(("ip -n " + name + " link set lo up" + q).c_str()) == 0 &&
         std::system(("ip -n " + name + " addr add 10.77.0.1/32 dev lo" + q).c_str()) == 0 &&
         std::system(("ip -n " + name + " addr add 10.77.0.2/32 dev lo" + q).c_str()) == 0;
  }
  ~Netns() {
    if (added && std::system(("ip netns del " + name + " >/dev/null 2>&1").c_str()) != 0) {
      ADD_FAILURE() << "could not remove network namespace " << name;
    }
  }
};

int make_socket_in(const std::string& netns) {
  // setns changes only the calling thread's namespace; the socket keeps the one it was made in.
  int result = -1;
  std::thread t([&] {
    int fd = open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (setns(fd, CLONE_NEWNET) == 0) result = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    close(fd);
  });
  t.join();
  return result;
}

sockaddr_in addr(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

TEST(BruteForce, RealConnectionsFromANamespaceAddress) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  if (std::system("command -v ip >/dev/null 2>&1") != 0) GTEST_SKIP() << "ip (iproute2) missing";
  Netns ns("kxguard" + std::to_string(getpid()));
  if (!ns.ok) GTEST_SKIP() << "cannot set up a network namespace here";

  base::env::clear_overlay();
  base::ManualClock clock;
  AuthGuard g(GuardLimits{}, clock);

  int listener = make_socket_in(ns.name);
  ASSERT_GE(listener, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in la = addr("10.77.0.1", 0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&la), sizeof la), 0);
  ASSERT_EQ(listen(listener, 64), 0);
  socklen_t len = sizeof la;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&la), &len), 0);

  int admitted = 0;
  std::uint16_t first_port = 0;
  for (int i = 0; i < 1000; ++i) {
    int c = make_socket_in(ns.name);
    ASSERT_GE(c, 0);
    sockaddr_in from = addr("10.77.0.2", 0);
    ASSERT_EQ(bind(c, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&la), sizeof la), 0);
    sockaddr_storage ps{};
    socklen_t pl = sizeof ps;
    int s = accept(listener, reinterpret_cast<sockaddr*>(&ps), &pl);
    ASSERT_GE(s, 0);
    auto p = PeerAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ps));
    ASSERT_TRUE(p.has_value());
    ASSERT_EQ(p->ip.to_string(), "10.77.0.2");
    if (i == 0) first_port = p->port;
    clock.advance(10ms);
    if (try_password(g, clock, *p, false).admitted) ++admitted;
    close(s);
    close(c);
  }
  EXPECT_NE(first_port, 0);
  EXPECT_EQ(admitted, 5);
  EXPECT_EQ(g.peer(*tessel::IpAddress::parse("10.77.0.2"))->failures, 5u);
  close(listener);
}

}  // namespace
}  // namespace quorix::auth_guard
