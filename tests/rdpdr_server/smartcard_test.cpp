// The smart-card bridge against a scripted client that answers the smart-card IOCTLs with
// encoded returns (a card in reader "A"), driven over the bridge's loopback wire as the
// machine's reader driver does; plus the host backend's port and mount-label rules.
#include "server/src/rdpdr/smartcard.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "server/src/rdpdr/factory.hpp"
#include "tests/auth_guard/capture_sink.hpp"
#include "tests/rdpdr_server/harness.hpp"
#include "tests/support/proc_stats.hpp"

namespace {

using namespace rdpdr_test;
using namespace std::chrono_literals;
namespace esc = rdp::rdpdr::esc;
namespace sc = quorix::rdpdr::smartcard;
using base::Bytes;
using base::from_hex;

Bytes ret(const std::string& body) { return from_hex("01100800cccccccc0000000000000000" + body); }

// A client with one reader "A" holding a card whose ATR is `atr`.
struct FakeCard {
  Bytes atr = from_hex("3b8f8001804f0ca000000306030001000000006a");
  bool readers = true;
  bool answer = true;
  Bytes apdu_reply = from_hex("9000");

  std::optional<dr::IoCompletion> operator()(const dr::DriveIoRequest& req) const {
    auto* c = std::get_if<dr::DeviceControlRequest>(&req);
    if (!c || !answer) return std::nullopt;
    Bytes out;
    switch (c->io_control_code) {
      case esc::SCARD_IOCTL_ESTABLISHCONTEXT:
        out = ret("00000000 04000000 00000200 04000000 0a0b0c0d");
        break;
      case esc::SCARD_IOCTL_LISTREADERSW:
        out = readers ? ret("00000000 06000000 00000200 06000000 4100 0000 0000 0000")
                      : ret("2e001080 00000000 00000000");
        break;
      case esc::SCARD_IOCTL_GETSTATUSCHANGEW: {
        out = ret("00000000 01000000 00000200 01000000");
        auto put = [&](std::uint32_t v) {
          for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        };
        put(0);
        put(0x22);
        put(static_cast<std::uint32_t>(atr.size()));
        for (size_t i = 0; i < 36; ++i) out.push_back(i < atr.size() ? atr[i] : 0);
        break;
      }
      case esc::SCARD_IOCTL_CONNECTW:
        out =
            ret("00000000 04000000 00000200 04000000 04000200 02000000 04000000 0a0b0c0d 04000000 "
                "05060708");
        break;
      case esc::SCARD_IOCTL_TRANSMIT: {
        char len[16];
        const auto n = static_cast<std::uint32_t>(apdu_reply.size());
        std::snprintf(len, sizeof len, "%02x%02x%02x%02x", n & 0xff, (n >> 8) & 0xff,
                      (n >> 16) & 0xff, n >> 24);
        std::string data = base::to_hex(apdu_reply);
        while ((data.size() / 2) % 4) data += "00";
        out = ret(std::string("00000000 00000000 ") + len + " 00000200 " + len + " " + data);
        break;
      }
      default:
        out = ret("00000000");
    }
    return dr::DeviceControlResponse{{c->io.device_id, c->io.completion_id, 0}, out};
  }
};

class Wire {
 public:
  explicit Wire(std::uint16_t port) : fd_(kxtest::proc::connect_loopback_timed(port, 10s)) {
    EXPECT_GE(fd_, 0) << "no connection to the bridge";
  }
  ~Wire() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(const Bytes& b) {
    ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size()));
  }
  // Up to n bytes; fewer when the bridge closes.
  Bytes read(size_t n) {
    Bytes b(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, b.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    b.resize(got);
    return b;
  }
  int fd() const { return fd_; }
  bool closed_by_peer() {
    std::uint8_t c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }
  static Bytes transmit(const Bytes& apdu, std::uint32_t m, std::uint32_t l_override = 0) {
    Bytes b{0x03};
    auto put = [&](std::uint32_t v) {
      for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put(l_override ? l_override : static_cast<std::uint32_t>(apdu.size()));
    b.insert(b.end(), apdu.begin(), apdu.end());
    put(m);
    return b;
  }

 private:
  int fd_ = -1;
};

struct BridgeTest : ::testing::Test {
  Session session;
  FakeCard card;
  std::unique_ptr<sc::IfdBridge> bridge;
  // While `hold` is on, the client keeps its answers to EstablishContext back until release().
  std::mutex held_mutex;
  bool hold = false;
  std::vector<dr::DriveIoRequest> held;

  void start(sc::BridgeLimits limits = {}) {
    session.connect_scripted([this](const dr::DriveIoRequest& r) {
      std::lock_guard l(held_mutex);
      auto* c = std::get_if<dr::DeviceControlRequest>(&r);
      if (!hold || !c || c->io_control_code != esc::SCARD_IOCTL_ESTABLISHCONTEXT) return card(r);
      held.push_back(r);
      return std::optional<dr::IoCompletion>();
    });
    session.clear_requests();
    auto b = sc::IfdBridge::start(session.io(), 7, 0, limits);
    ASSERT_TRUE(b.ok()) << b.error().to_string();
    bridge = std::move(*b);
  }
  size_t held_count() {
    std::lock_guard l(held_mutex);
    return held.size();
  }
  // Answers the first call held.
  void release_first() {
    dr::DriveIoRequest r;
    {
      std::lock_guard l(held_mutex);
      r = held.front();
      held.erase(held.begin());
    }
    session.inject(dr::encode_io_completion(*card(r)).value());
  }
  // Answers what was held and answers at once from now on.
  void release() {
    std::vector<dr::DriveIoRequest> out;
    {
      std::lock_guard l(held_mutex);
      hold = false;
      out.swap(held);
    }
    for (auto& r : out) session.inject(dr::encode_io_completion(*card(r)).value());
  }
  template <class F>
  static bool eventually(F f, std::chrono::milliseconds limit = 20s) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(5ms))
      if (f()) return true;
    return f();
  }
  // The bridge's warn lines among the captured events.
  static size_t warnings(kx_test::CaptureSink& sink) {
    size_t n = 0;
    for (const auto& e : sink.take())
      n += e.level == base::log::Level::Warn && e.target == "quorix::rdpdr::smartcard";
    return n;
  }
  size_t count(std::uint32_t code) {
    auto c = codes();
    return static_cast<size_t>(std::count(c.begin(), c.end(), code));
  }
  std::vector<std::uint32_t> codes() {
    std::vector<std::uint32_t> out;
    for (auto& r : session.requests())
      if (auto* c = std::get_if<dr::DeviceControlRequest>(&r)) out.push_back(c->io_control_code);
    return out;
  }
  std::vector<dr::DeviceControlRequest> controls() {
    std::vector<dr::DeviceControlRequest> out;
    for (auto& r : session.requests())
      if (auto* c = std::get_if<dr::DeviceControlRequest>(&r)) out.push_back(*c);
    return out;
  }
  bool wait_codes(size_t n) {
    for (int i = 0; i < 200; ++i) {
      if (codes().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

constexpr std::uint32_t EST = esc::SCARD_IOCTL_ESTABLISHCONTEXT,
                        REL = esc::SCARD_IOCTL_RELEASECONTEXT, LIST = esc::SCARD_IOCTL_LISTREADERSW,
                        GSC = esc::SCARD_IOCTL_GETSTATUSCHANGEW, CONN = esc::SCARD_IOCTL_CONNECTW,
                        DISC = esc::SCARD_IOCTL_DISCONNECT, TX = esc::SCARD_IOCTL_TRANSMIT;

TEST_F(BridgeTest, PresencePowerTransmitAndTheCallsBehindThem) {
  card.atr.assign(40, 0x3b);  // more than 36 bytes: the first 36 are reported
  start();
  Wire w(bridge->port());
  w.send({0x04});
  EXPECT_EQ(w.read(1), Bytes{1});
  EXPECT_EQ(codes(), (std::vector<std::uint32_t>{EST, LIST, GSC}));
  w.send({0x04});  // within 300 ms: answered from the cache
  EXPECT_EQ(w.read(1), Bytes{1});
  EXPECT_EQ(codes().size(), 3u);
  std::this_thread::sleep_for(320ms);
  w.send({0x04});
  EXPECT_EQ(w.read(1), Bytes{1});
  EXPECT_EQ(codes().size(), 4u);

  // Transmit before power on: the failure byte, no call.
  w.send(Wire::transmit(from_hex("00a4040000"), 258));
  EXPECT_EQ(w.read(1), Bytes{1});
  EXPECT_EQ(codes().size(), 4u);

  w.send({0x01});
  Bytes atr = w.read(2 + 36);
  ASSERT_EQ(atr.size(), 38u);
  EXPECT_EQ(atr[0], 0);
  EXPECT_EQ(atr[1], 36);
  EXPECT_EQ(Bytes(atr.begin() + 2, atr.end()), Bytes(36, 0x3b));
  w.send({0x01});  // again: no second Connect
  EXPECT_EQ(w.read(38), atr);
  EXPECT_EQ(codes(), (std::vector<std::uint32_t>{EST, LIST, GSC, GSC, CONN, GSC, GSC}));

  // Transmit: the card's reply verbatim; M clamped to 256..65536, output = M + 1024.
  card.apdu_reply = from_hex("6f108408a000000003000000a5049f6501ff9000");
  for (auto [m, expected] : {std::pair{0u, 1280u}, {100000u, 66560u}, {1000u, 2024u}}) {
    session.clear_requests();
    w.send(Wire::transmit(from_hex("00a4040008a000000003000000"), m));
    Bytes head = w.read(5);
    ASSERT_EQ(head, from_hex("0000000014"));
    EXPECT_EQ(w.read(20), card.apdu_reply);
    ASSERT_EQ(controls().size(), 1u);
    EXPECT_EQ(controls()[0].io_control_code, TX);
    EXPECT_EQ(controls()[0].output_buffer_length, expected) << m;
    EXPECT_EQ(controls()[0].io.device_id, 7u);
  }

  // Power off disconnects (leaving the card); a transmit then fails without a call.
  session.clear_requests();
  w.send({0x02});
  EXPECT_EQ(w.read(1), Bytes{0});
  w.send({0x02});  // no card: no call
  EXPECT_EQ(w.read(1), Bytes{0});
  w.send(Wire::transmit(from_hex("00b0000000"), 256));
  EXPECT_EQ(w.read(1), Bytes{1});
  EXPECT_EQ(codes(), (std::vector<std::uint32_t>{DISC}));

  // The end of the connection releases the context.
  session.clear_requests();
  w.close();
  ASSERT_TRUE(wait_codes(1));
  EXPECT_EQ(codes(), (std::vector<std::uint32_t>{REL}));
}

TEST_F(BridgeTest, TheApduCapAndUnknownOpcodesCloseTheConnectionAfterCleanUp) {
  start();
  {
    Wire w(bridge->port());
    Bytes apdu(65544, 0);
    apdu[1] = 0xb0;
    w.send({0x01});
    Bytes head = w.read(2);
    ASSERT_EQ(head.size(), 2u);
    EXPECT_EQ(head[0], 0);
    EXPECT_EQ(w.read(head[1]), card.atr);
    w.send(Wire::transmit(apdu, 256));
    EXPECT_EQ(w.read(5), from_hex("0000000002"));  // the largest APDU is served
    EXPECT_EQ(w.read(2), from_hex("9000"));
    session.clear_requests();
    w.send(Wire::transmit({}, 256, 65545));
    EXPECT_TRUE(w.closed_by_peer());
    ASSERT_TRUE(wait_codes(2));
    EXPECT_EQ(codes(), (std::vector<std::uint32_t>{DISC, REL}));
  }
  {
    session.clear_requests();
    Wire w(bridge->port());
    w.send({0x05});
    EXPECT_TRUE(w.closed_by_peer());
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(codes().empty());  // nothing was established, nothing released
  }
  {
    // Ending in the middle of an APDU: "early eof", then the clean-up runs.
    Wire w(bridge->port());
    w.send({0x04});
    EXPECT_EQ(w.read(1), Bytes{1});
    session.clear_requests();
    Bytes part = Wire::transmit(from_hex("00a4040008a0000000"), 256, 13);
    part.resize(part.size() - 4);
    w.send(part);
    w.close();
    ASSERT_TRUE(wait_codes(1));
    EXPECT_EQ(codes(), (std::vector<std::uint32_t>{REL}));
  }
}

TEST_F(BridgeTest, NoReadersReportsNoCardAndRetriesTheList) {
  card.readers = false;
  start();
  Wire w(bridge->port());
  w.send({0x04});
  EXPECT_EQ(w.read(1), Bytes{0});
  w.send({0x04});
  EXPECT_EQ(w.read(1), Bytes{0});
  w.send({0x01});
  EXPECT_EQ(w.read(1), Bytes{1});
  EXPECT_EQ(codes(), (std::vector<std::uint32_t>{EST, LIST, LIST, LIST}));
}

TEST_F(BridgeTest, TwoDriversGetTheirOwnContexts) {
  start();
  Wire a(bridge->port()), b(bridge->port());
  a.send({0x04});
  b.send({0x04});
  EXPECT_EQ(a.read(1), Bytes{1});
  EXPECT_EQ(b.read(1), Bytes{1});
  auto c = codes();
  EXPECT_EQ(std::count(c.begin(), c.end(), EST), 2);
}

// No peer keeps its place by doing nothing: a silent connection, one whose request stops or
// trickles in part-way, and one that never reads its replies are each closed within the limits
// (and cleaned up), while a driver that asks more often than the idle limit keeps its connection.
TEST_F(BridgeTest, SilentStalledAndUnreadConnectionsAreClosedWithinTheLimits) {
  card.apdu_reply.assign(60000, 0x61);
  card.apdu_reply.back() = 0x00;
  start({2000ms, 300ms});
  {
    Wire w(bridge->port());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(w.closed_by_peer()) << "silent";
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);
  }
  {
    Wire w(bridge->port());
    for (int i = 0; i < 14; ++i) {  // 2.8 s in all, never 2 s without a request
      w.send({0x04});
      ASSERT_EQ(w.read(1), Bytes{1}) << i;
      std::this_thread::sleep_for(200ms);
    }
  }
  // Each connection's clean-up is awaited before the next one starts, so that it is told apart.
  auto next = [&] {
    ASSERT_TRUE(eventually([&] { return count(REL) == 1; }));
    session.clear_requests();
  };
  next();
  {
    Wire w(bridge->port());
    w.send({0x04});
    ASSERT_EQ(w.read(1), Bytes{1});
    w.send({0x03, 0x00, 0x00});  // half a length, then nothing
    EXPECT_TRUE(w.closed_by_peer()) << "stalled";
  }
  next();
  {
    // An APDU of 100 bytes, one byte every 50 ms: the request's whole time is bounded, not the
    // gap between bytes. A send fails once the bridge has closed the connection.
    Wire w(bridge->port());
    w.send({0x04});
    ASSERT_EQ(w.read(1), Bytes{1});
    w.send({0x03, 0x00, 0x00, 0x00, 100});
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {
      std::this_thread::sleep_for(50ms);
      std::uint8_t b = 0;
      closed = ::send(w.fd(), &b, 1, MSG_NOSIGNAL) != 1;
    }
    EXPECT_TRUE(closed) << "trickled";
  }
  next();
  {
    // Replies of 60,000 bytes asked for a thousand times and never read.
    Wire w(bridge->port());
    w.send({0x01});
    ASSERT_EQ(w.read(2 + card.atr.size()).size(), 2 + card.atr.size());
    Bytes many;
    for (int i = 0; i < 1000; ++i) {
      auto one = Wire::transmit(from_hex("00b0000000"), 65536);
      many.insert(many.end(), one.begin(), one.end());
    }
    w.send(many);
    EXPECT_TRUE(eventually([&] { return count(REL) == 1; })) << "unread";
    EXPECT_EQ(count(DISC), 1u);
  }
}

// At the cap the newcomer is served: the connection idle longest gives way (and is cleaned up),
// the others keep their places.
TEST_F(BridgeTest, AtTheCapTheLongestIdleGivesWayToTheNewcomer) {
  start();
  std::vector<std::unique_ptr<Wire>> w;
  for (size_t i = 0; i < sc::kMaxBridgeConnections; ++i) {
    w.push_back(std::make_unique<Wire>(bridge->port()));
    w.back()->send({0x04});
    ASSERT_EQ(w.back()->read(1), Bytes{1}) << i;
    std::this_thread::sleep_for(100ms);
  }
  w[0]->send({0x04});  // the first asks again: the second is now idle longest
  ASSERT_EQ(w[0]->read(1), Bytes{1});
  std::this_thread::sleep_for(100ms);
  session.clear_requests();
  Wire newcomer(bridge->port());
  newcomer.send({0x04});
  EXPECT_EQ(newcomer.read(1), Bytes{1});
  EXPECT_TRUE(w[1]->closed_by_peer());
  EXPECT_TRUE(eventually([&] { return count(REL) == 1; }));
  for (size_t i : {0u, 2u, 3u}) {
    w[i]->send({0x04});
    EXPECT_EQ(w[i]->read(1), Bytes{1}) << i;
  }
}

// When every place has a call the client has not answered, a newcomer still gets in: the oldest
// connection gives way after its reply. Places that gave way keep their threads until they end,
// and a ninth driver waits for one of those threads rather than starting another.
TEST_F(BridgeTest, BusyPlacesGiveWayAfterTheirReplyAndThreadsStayBounded) {
  kx_test::CaptureSink sink;
  base::log::set_sink(&sink);
  start();
  const int threads0 = kxtest::proc::thread_count(::getpid());
  {
    std::lock_guard l(held_mutex);
    hold = true;
  }
  // Eight drivers whose first call is unanswered: the first four gave way to the next four.
  std::vector<std::unique_ptr<Wire>> w;
  for (size_t i = 0; i < sc::kMaxBridgeThreads + 1; ++i) {
    w.push_back(std::make_unique<Wire>(bridge->port()));
    w.back()->send({0x04});
    if (i < sc::kMaxBridgeThreads) {
      ASSERT_TRUE(eventually([&] { return held_count() == i + 1; })) << i;
    }
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(held_count(), sc::kMaxBridgeThreads) << "the ninth was served on a thread too many";
  EXPECT_LE(kxtest::proc::thread_count(::getpid()) - threads0,
            static_cast<int>(sc::kMaxBridgeThreads));
  // The first is answered and ends; the ninth takes its thread and the fifth gives way to it.
  release_first();
  EXPECT_EQ(w[0]->read(1), Bytes{1});
  EXPECT_TRUE(w[0]->closed_by_peer());
  ASSERT_TRUE(eventually([&] { return held_count() == sc::kMaxBridgeThreads; }));
  release();
  for (size_t i = 1; i < w.size(); ++i) EXPECT_EQ(w[i]->read(1), Bytes{1}) << i;
  for (size_t i = 1; i < 5; ++i) EXPECT_TRUE(w[i]->closed_by_peer()) << i;
  for (size_t i = 5; i < w.size(); ++i) {
    w[i]->send({0x04});
    EXPECT_EQ(w[i]->read(1), Bytes{1}) << i;
  }
  bridge.reset();
  base::log::set_sink(nullptr);
  EXPECT_EQ(warnings(sink), 1u) << "five gave way in one burst";
}

// Connections that send nothing wait without a thread, in a room of their own: a crowd larger
// than that room neither keeps a driver out nor adds threads.
TEST_F(BridgeTest, ACrowdOfSilentConnectionsNeitherKeepsADriverOutNorAddsThreads) {
  kx_test::CaptureSink sink;
  base::log::set_sink(&sink);
  start();
  const int threads0 = kxtest::proc::thread_count(::getpid());
  std::vector<int> crowd;
  for (size_t i = 0; i < sc::kMaxBridgeWaiting + 16; ++i) {
    int fd = kxtest::proc::connect_loopback(bridge->port(), 0);
    ASSERT_GE(fd, 0) << i;
    crowd.push_back(fd);
  }
  Wire driver(bridge->port());
  driver.send({0x04});
  EXPECT_EQ(driver.read(1), Bytes{1});
  EXPECT_LE(kxtest::proc::thread_count(::getpid()) - threads0, 1);
  // The crowd's oldest made room for the newest.
  int closed = 0;
  for (int fd : crowd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) ++closed;
  }
  EXPECT_GE(closed, 16);
  for (int fd : crowd) ::close(fd);
  bridge.reset();
  base::log::set_sink(nullptr);
  EXPECT_EQ(warnings(sink), 1u) << "sixteen gave way in one burst";
}

TEST_F(BridgeTest, StoppingTheBridgeCutsShortACallTheClientNeverAnswers) {
  start();
  card.answer = false;
  auto w = std::make_unique<Wire>(bridge->port());
  w->send({0x04});
  ASSERT_TRUE(wait_codes(1));
  auto t0 = std::chrono::steady_clock::now();
  bridge.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  auto r = w->read(1);  // "no card" if the answer beats the socket's shutdown
  EXPECT_TRUE(r.empty() || r == Bytes{0});
  // The cut call's waiter is gone; the clean-up made no call of its own.
  EXPECT_EQ(codes().size(), 1u);
  std::lock_guard l(session.router()->mutex);
  EXPECT_TRUE(session.router()->waiters.empty());
}

TEST_F(BridgeTest, PortInUseStopsTheListener) {
  start();
  auto second = sc::IfdBridge::start(session.io(), 7, bridge->port());
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().to_string().find("bind 127.0.0.1:" + std::to_string(bridge->port())),
            std::string::npos);
}

TEST(ScardOk, TextsNameTheStepAndTheCode) {
  EXPECT_TRUE(sc::scard_ok(0, "connect").ok());
  EXPECT_EQ(sc::scard_ok(0x8010000C, "connect").error().to_string(),
            "smart card connect: SCARD error NoSmartcard");
}

TEST(HostBackend, BridgePortFromTheEnvironment) {
  struct Case {
    const char* value;
    std::uint16_t port;
  } cases[] = {{nullptr, 40242}, {"+5000", 5000}, {"5000", 5000}, {"70000", 40242},
               {"-1", 40242},    {"abc", 40242},  {"", 40242},    {"65535", 65535},
               {"+", 40242},     {"12a", 40242},  {" 12", 40242}};
  for (const auto& c : cases)
    EXPECT_EQ(sc::bridge_port_from(c.value), c.port) << (c.value ? c.value : "(unset)");
}

TEST(HostBackend, MountLabels) {
  struct Case {
    std::string name, label;
  } cases[] = {{"C:", "C"},
               {"  D:  ", "D"},
               {"::", "drive"},
               {"a/b:c", "a_b_c"},
               {"", "drive"},
               {" : ", "drive"},
               {".", "drive"},
               {"..", "drive"},
               {"x\\y", "x_y"},
               {"tab\there", "tab_here"},
               {"Projekte", "Projekte"},
               {"ünï", "ünï"},
               {"bad\xff", "bad\xef\xbf\xbd"}};
  for (const auto& c : cases) EXPECT_EQ(quorix::rdpdr::mount_label(c.name), c.label) << c.name;
}

}  // namespace
