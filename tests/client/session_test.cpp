// The input mapping, and the session loop against a scripted server on loopback that floods
// PDUs while commands arrive: commands that are ready go before server PDUs that are ready, and
// commands keep getting through while the reader queue stays full.
#include "client/src/session.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "client/src/channels.hpp"
#include "client/src/input.hpp"
#include "common/rdp/core/fastpath_input.hpp"
#include "common/rdp/core/framing.hpp"
#include "common/rdp/core/mcs.hpp"
#include "common/rdp/core/share.hpp"
#include "common/rdp/core/svc.hpp"
#include "common/rdp/drdynvc/pdu.hpp"

namespace kx_rdp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace core = rdp::core;

// ---- input mapping ----------------------------------------------------------------------------

std::vector<std::uint16_t> flags_of(const std::vector<core::FastPathInputEvent>& events) {
  // std::get throws on any event that is not a mouse event, so an unexpected event type fails the
  // calling test instead of being skipped.
  std::vector<std::uint16_t> out;
  for (const auto& e : events) out.push_back(std::get<core::FastPathMouseEvent>(e).pointer_flags);
  return out;
}

// Each row gives the button mask before and after plus the wheel step, and the exact flags
// expected in order: the move first, then button changes, then the wheel.
TEST(InputMapping, MouseEventsInOrder) {
  struct Case {
    std::uint8_t previous, buttons;
    std::int16_t wheel;
    std::vector<std::uint16_t> flags;
  };
  // Button bits 1, 2 and 4 map to 0x1000, 0x2000 and 0x4000, with 0x8000 added on a press. Going
  // from 3 to 4 therefore releases two buttons (0x1000, 0x2000) and then presses the third
  // (0xC000). Bit 8 yields no event. A wheel event is 0x0200, plus 0x0100 when negative, plus the
  // low byte of the step: -120 has low byte 0x88, giving 0x0388, while 256 has low byte 0 and
  // leaves just 0x0200.
  const Case cases[] = {
      {0, 0, 0, {0x0800}},
      {0, 1, 0, {0x0800, 0x9000}},
      {1, 0, 0, {0x0800, 0x1000}},
      {3, 4, 0, {0x0800, 0x1000, 0x2000, 0xC000}},
      {0, 3, 0, {0x0800, 0x9000, 0xA000}},
      {0, 0, -120, {0x0800, 0x0388}},
      {0, 0, 120, {0x0800, 0x0278}},
      {0, 8, 0, {0x0800}},
      {0, 0, -1, {0x0800, 0x03FF}},
      {0, 0, 255, {0x0800, 0x02FF}},
      {0, 0, 256, {0x0800, 0x0200}},
      {0, 1, 120, {0x0800, 0x9000, 0x0278}},
  };
  for (const auto& c : cases) {
    auto events = input::mouse_events(c.previous, 70, 9000, c.buttons, c.wheel);
    EXPECT_EQ(flags_of(events), c.flags)
        << int(c.previous) << " " << int(c.buttons) << " " << c.wheel;
    for (const auto& e : events) {
      EXPECT_EQ(std::get<core::FastPathMouseEvent>(e).x, 70);
      EXPECT_EQ(std::get<core::FastPathMouseEvent>(e).y, 9000);  // not clipped
    }
  }
}

TEST(InputMapping, KeyFlags) {
  struct Case {
    bool ext, down;
    std::uint8_t flags;
  };
  // The two inputs map to separate bits: 0x01 is set when the key goes up and 0x02 when it is
  // extended, so an extended release gives 0x03.
  for (auto c : {Case{false, true, 0x00}, Case{false, false, 0x01}, Case{true, true, 0x02},
                 Case{true, false, 0x03}}) {
    auto e = input::key_event(0x1E, c.ext, c.down);
    EXPECT_EQ(e.flags, c.flags);
    EXPECT_EQ(e.key_code, 0x1E);
  }
  // On the wire: one fast-path input PDU with the events in order.
  auto events = input::mouse_events(0, 1, 2, 1, -120);
  // A round trip through the encoder and decoder: the move, the press (0x9000) and the negative
  // wheel step (0x0388) must come back equal and in the same order.
  auto pdu = core::encode_fastpath_input(events);
  ASSERT_TRUE(pdu.ok());
  auto back = core::decode_fastpath_input(*pdu);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->events, events);
}

TEST(DisplayControl, MonitorLayoutIsClamped) {
  // An odd width is rounded down to even (1023 becomes 1022), while an odd height such as 767 is
  // kept.
  EXPECT_EQ(channels::clamp_monitor_size(1023, 767),
            (std::pair<std::uint32_t, std::uint32_t>{1022, 767}));
  // Both sides have a lower bound of 200 and, in the next check, an upper bound of 8192.
  EXPECT_EQ(channels::clamp_monitor_size(10, 10),
            (std::pair<std::uint32_t, std::uint32_t>{200, 200}));
  EXPECT_EQ(channels::clamp_monitor_size(65535, 9000),
            (std::pair<std::uint32_t, std::uint32_t>{8192, 8192}));
}

// ---- the loop against a scripted server --------------------------------------------------------

std::string kx_rdp_test_read(const char* path) {
  // Reads until end of file or error. If the open fails, read fails on the -1 descriptor as well
  // and the result is an empty string, which then shows up as a mismatch in the caller's check.
  std::string out;
  int fd = open(path, O_RDONLY);
  char b[4096];
  for (ssize_t n; (n = read(fd, b, sizeof b)) > 0;) out.append(b, static_cast<size_t>(n));
  close(fd);
  return out;
}

// These ids must agree on both sides: the frames built below carry kIo and kDrdynvc, and the tests
// put the same values in the ConnectionResult given to the session.
constexpr std::uint16_t kUser = 1007;
constexpr std::uint16_t kIo = 1003;
constexpr std::uint16_t kDrdynvc = 1004;

// A DRDYNVC Capabilities Request on the DRDYNVC channel, as the server frames it. The client
// answers each with a Capabilities Response (a TPKT frame), while input goes out as fast-path.
base::Bytes caps_request_frame() {
  auto body = rdp::drdynvc::encode_pdu(
      rdp::drdynvc::DrdynvcServerPdu(rdp::drdynvc::CapabilitiesRequestPdu{}));
  EXPECT_TRUE(body.ok());
  rdp::SvcMessage m{*body, 0};
  auto frames = core::encode_svc_messages(std::span(&m, 1), kIo, kDrdynvc, true);
  EXPECT_TRUE(frames.ok());
  return *frames;
}

// What the server saw: in order, 'K' for a fast-path input PDU (with its key code) and 'R' for a
// TPKT frame.
struct Seen {
  // Guards items and key_at, which the server's reader thread fills while the test thread may look
  // at them.
  std::mutex mu;
  std::vector<std::pair<char, int>> items;
  // Holds one arrival time per key code, so a repeated code overwrites the earlier time. Codes
  // whose latency is measured must be sent just once.
  std::map<int, Clock::time_point> key_at;
};

// A loopback server with two threads, one flooding the client with requests and one recording what
// the client sends. The client has to connect before accept_and_run is called on the same thread,
// since accept blocks; the listen backlog lets that connect complete first.
class ScriptedServer {
 public:
  ScriptedServer() {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_, 1);
    socklen_t len = sizeof a;
    // The address was bound with port 0, so the kernel picked a free port; getsockname is how the
    // test learns which one.
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~ScriptedServer() {
    // The flag must be set before the joins, as both loops test it. The flood thread can also be
    // blocked inside send, where it does not see the flag; it gets out once the client's socket
    // closes. In the test the transport and io_context are declared after the server, so they are
    // destroyed before this runs.
    stop_ = true;
    if (flood_.joinable()) flood_.join();
    if (read_.joinable()) read_.join();
    if (conn_ >= 0) close(conn_);
    close(listen_);
  }
  int port() const { return port_; }
  void accept_and_run() {
    conn_ = accept(listen_, nullptr, nullptr);
    const base::Bytes frame = caps_request_frame();
    // Flood: keep writing requests as fast as the client takes them.
    flood_ = std::thread([this, frame] {
      base::Bytes burst;
      // Sending 64 frames per call keeps the socket full with few system calls.
      for (int i = 0; i < 64; ++i) burst.insert(burst.end(), frame.begin(), frame.end());
      while (!stop_) {
        // MSG_NOSIGNAL turns a write to a closed client into an error return that ends the loop;
        // otherwise SIGPIPE would kill the test process.
        ssize_t w = send(conn_, burst.data(), burst.size(), MSG_NOSIGNAL);
        if (w < 0) break;
        // The division drops a partly written frame, so the count covers whole frames only.
        sent_ += static_cast<size_t>(w) / frame.size();
      }
    });
    read_ = std::thread([this] {
      core::FrameReader reader;
      std::uint8_t buf[65536];
      while (!stop_) {
        pollfd p{conn_, POLLIN, 0};
        // The 50 ms timeout lets the thread notice stop_ even when the client sends nothing.
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = recv(conn_, buf, sizeof buf, 0);
        if (n <= 0) break;
        reader.feed(base::ByteView(buf, static_cast<size_t>(n)));
        // One recv can hold several frames or just part of one, so take frames until the reader
        // has no complete one left; the remainder waits for the next feed.
        for (;;) {
          auto f = reader.next();
          if (!f.ok() || !f->has_value()) break;
          std::lock_guard l(seen.mu);
          if ((*f)->kind == core::FrameKind::Tpkt) {
            seen.items.push_back({'R', 0});
          } else {
            auto in = core::decode_fastpath_input((*f)->bytes);
            // Stays -1 if the PDU does not decode or does not start with a scancode event. Just
            // the first event is recorded, so the test's item-by-item check needs each command to
            // arrive in a PDU of its own.
            int code = -1;
            if (in.ok() && !in->events.empty())
              if (auto* k = std::get_if<core::FastPathScancodeEvent>(&in->events[0]))
                code = k->key_code;
            seen.items.push_back({'K', code});
            seen.key_at[code] = Clock::now();
          }
        }
      }
    });
  }
  Seen seen;
  std::atomic<size_t> sent_{0};

 private:
  int listen_ = -1;
  int conn_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it while both threads poll it.
  std::atomic<bool> stop_{false};
  std::thread flood_, read_;
};

// The code is narrowed to 8 bits, so values must stay below 256 to be recognised on the server
// side; the test uses 0 to 149.
protocol::Command key_command(int code) {
  return protocol::Command{protocol::Command::Key{static_cast<std::uint8_t>(code), false, true}};
}

TEST(SessionLoop, CommandsGoBeforeServerPdusWhileTheServerFloods) {
  // Events of the session go to a scratch file, not to the test's output.
  char path[] = "/tmp/kx-session-events-XXXXXX";
  // mkstemp rewrites the XXXXXX part in place, which is why path is a writable array and can be
  // used later to read and unlink the file.
  int events_fd = mkstemp(path);
  int old_fd = protocol::set_output_fd(events_fd);

  ScriptedServer server;
  asio::io_context io(1);
  auto transport = std::make_shared<Transport>(asio::ip::tcp::socket(io));
  std::error_code ec;
  transport->socket().connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                      static_cast<std::uint16_t>(server.port())),
                              ec);
  ASSERT_FALSE(ec) << ec.message();
  server.accept_and_run();

  ConnectionResult r;
  r.user_channel_id = kUser;
  r.io_channel_id = kIo;
  r.desktop_width = 800;
  r.desktop_height = 600;
  r.channels.insert(std::make_unique<channels::DrdynvcClient>());
  r.channels.attach_channel_id("drdynvc", kDrdynvc);
  // Server PDUs already waiting when the loop starts, and 200 commands waiting too.
  for (int i = 0; i < 10; ++i)
    r.early_pdus.push_back(ReceivedPdu{core::FrameKind::Tpkt, caps_request_frame()});
  // Named references, not a structured binding: clang 14 cannot capture those in a lambda.
  auto queue = make_command_queue();
  auto& sender = queue.first;
  auto& receiver = queue.second;
  // Codes 0 to 99 are sent twice over, so item 150 must carry code 50. The later commands use 100
  // to 149, which keeps their arrival times apart from these.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(sender.send(key_command(i % 100)));

  // More commands arrive while the flood goes on, then "quit".
  std::map<int, Clock::time_point> sent_at;
  std::mutex sent_mu;
  // The thread takes over the sender and runs for roughly 700 ms: a 200 ms pause so the flood is
  // under way, then 50 commands 10 ms apart, then quit.
  std::thread parent([&, s = std::move(sender)]() mutable {
    std::this_thread::sleep_for(200ms);
    for (int i = 100; i < 150; ++i) {
      {
        std::lock_guard l(sent_mu);
        // Stamped before the send, so the measured delay includes the time the command waits in
        // the queue.
        sent_at[i] = Clock::now();
      }
      s.send(key_command(i));
      std::this_thread::sleep_for(10ms);
    }
    s.send(protocol::Command{protocol::Command::Quit{}});
  });

  std::optional<base::Result<SessionOutcome>> outcome;
  // The lambda is kept in a named variable because the coroutine reaches its captures through the
  // closure object, which must outlive it.
  auto body = [&]() -> asio::awaitable<void> {
    outcome = co_await session::run(transport, std::move(r), receiver, make_shared_local_item());
  };
  asio::co_spawn(io, body(), asio::detached);
  // Returns early once the session ends; the 20 seconds are a limit for a session that hangs, in
  // which case outcome stays empty.
  io.run_for(20s);
  parent.join();
  ASSERT_TRUE(outcome.has_value()) << "the session did not end";
  ASSERT_TRUE(outcome->ok()) << outcome->error().to_string();
  EXPECT_EQ((*outcome)->kind, SessionOutcome::Kind::Finished);
  // Gives the server's reader thread time to record frames that were still in the socket when the
  // session ended.
  std::this_thread::sleep_for(200ms);

  std::lock_guard l(server.seen.mu);
  const auto& items = server.seen.items;
  // Must stop the test on failure, since the loop below indexes the first 200 items.
  ASSERT_GE(items.size(), 200u);
  // The 200 waiting commands all went out before the reply to any waiting server PDU.
  for (size_t i = 0; i < 200; ++i) {
    EXPECT_EQ(items[i].first, 'K') << "item " << i;
    EXPECT_EQ(items[i].second, int(i % 100)) << "item " << i;
  }
  // The flood was answered, and the later commands still got through promptly.
  size_t replies = 0;
  for (const auto& it : items) replies += it.first == 'R';
  EXPECT_GT(replies, 500u);
  EXPECT_GT(server.sent_.load(), 1000u);
  for (int i = 100; i < 150; ++i) {
    ASSERT_TRUE(server.seen.key_at.count(i)) << "command " << i << " never reached the server";
    EXPECT_LT(server.seen.key_at[i] - sent_at[i], 200ms) << "command " << i;
  }
  protocol::set_output_fd(old_fd);
  close(events_fd);
  EXPECT_NE(kx_rdp_test_read(path).find(R"({"event":"disconnected","reason":"quit"})"),
            std::string::npos);
  unlink(path);
}

// ---- how a session ends, from the server PDUs that are waiting when it starts -----------------

base::Bytes io_frame(core::ShareControlPdu pdu) {
  // The id 1002 goes both into the message and to the frame encoder, and data_frame passes the
  // same pair of ids, so both kinds of frame appear to come from one sender.
  core::ShareControlMessage m{1002, 0x103ea, std::move(pdu)};
  auto f = core::encode_share_control_frame(m, 1002, kIo, true);
  EXPECT_TRUE(f.ok());
  return *f;
}
base::Bytes data_frame(core::ShareDataPdu pdu) {
  return io_frame(core::ShareControlPdu(core::make_share_data(1002, 0x103ea, std::move(pdu)).pdu));
}
base::Bytes mcs_frame(const core::McsDomainPdu& pdu) {
  base::ByteWriter w;
  EXPECT_TRUE(core::encode_mcs_frame(w, pdu).ok());
  return w.take();
}
// DRDYNVC data for a dynamic channel that is not open.
base::Bytes closed_dvc_frame() {
  std::vector<rdp::SvcMessage> msgs;
  // Channel 9 is never created in these tests, which is what makes it a closed one.
  EXPECT_TRUE(rdp::drdynvc::encode_dvc_bytes(9, base::Bytes{1, 2, 3}, 0, msgs).ok());
  auto f = core::encode_svc_messages(msgs, kIo, kDrdynvc, true);
  EXPECT_TRUE(f.ok());
  return *f;
}

struct Ending {
  // Empty when the session did not end within the time limit, as opposed to holding an error when
  // it ended badly.
  std::optional<base::Result<SessionOutcome>> outcome;
  std::string events;
};

// Runs a session whose server has sent `pdus` and then stays silent (it reads and discards).
Ending run_with(std::vector<base::Bytes> pdus) {
  char path[] = "/tmp/kx-session-events-XXXXXX";
  int events_fd = mkstemp(path);
  int old_fd = protocol::set_output_fd(events_fd);
  int listen_fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listen_fd, 1);
  socklen_t len = sizeof a;
  getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);

  asio::io_context io(1);
  auto transport = std::make_shared<Transport>(asio::ip::tcp::socket(io));
  std::error_code ec;
  transport->socket().connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), ntohs(a.sin_port)), ec);
  int conn = accept(listen_fd, nullptr, nullptr);
  // Draining the socket keeps the client's replies from filling the send buffer and stalling the
  // session.
  std::thread sink([conn] {
    char b[4096];
    while (recv(conn, b, sizeof b, 0) > 0) {
    }
  });
  ConnectionResult r;
  r.user_channel_id = kUser;
  r.io_channel_id = kIo;
  r.desktop_width = 800;
  r.desktop_height = 600;
  r.channels.insert(std::make_unique<channels::DrdynvcClient>());
  r.channels.attach_channel_id("drdynvc", kDrdynvc);
  for (auto& p : pdus) r.early_pdus.push_back(ReceivedPdu{core::FrameKind::Tpkt, std::move(p)});
  // A named reference, not a structured binding: clang 14 cannot capture those in a lambda.
  auto queue = make_command_queue();
  auto& receiver = queue.second;
  Ending end;
  auto body = [&]() -> asio::awaitable<void> {
    end.outcome =
        co_await session::run(transport, std::move(r), receiver, make_shared_local_item());
  };
  asio::co_spawn(io, body(), asio::detached);
  io.run_for(5s);
  // Wakes the sink thread out of recv. The descriptor is closed only after the join, so its number
  // cannot be reused while the thread still reads from it.
  shutdown(conn, SHUT_RDWR);
  sink.join();
  close(conn);
  close(listen_fd);
  protocol::set_output_fd(old_fd);
  close(events_fd);
  end.events = kx_rdp_test_read(path);
  unlink(path);
  return end;
}

// The event text is compared whole, so an extra, missing or reordered line fails a case. A
// deactivate all must give Reconnect with the 800 by 600 size from the ConnectionResult, while an
// ultimatum gives Finished.
TEST(SessionLoop, HowTheServerEndsTheSession) {
  struct Case {
    const char* name;
    std::vector<base::Bytes> pdus;
    SessionOutcome::Kind kind;
    std::string events;
  };
  const std::string resize_ok =
      R"({"event":"resize","ok":true,"width":800,"height":600,"reason":""})"
      "\n";
  std::vector<Case> cases;
  cases.push_back({"deactivate all",
                   {io_frame(core::DeactivateAllPdu{})},
                   SessionOutcome::Kind::Reconnect,
                   resize_ok});
  cases.push_back({"data for a closed dynamic channel, then deactivate all",
                   {closed_dvc_frame(), io_frame(core::DeactivateAllPdu{})},
                   SessionOutcome::Kind::Reconnect,
                   resize_ok});
  // If the ultimatum were still handled, a disconnected event would follow the resize line or the
  // kind would be Finished.
  cases.push_back(
      {"outputs after deactivate all are not handled",
       {io_frame(core::DeactivateAllPdu{}), mcs_frame(core::DisconnectProviderUltimatum{})},
       SessionOutcome::Kind::Reconnect,
       resize_ok});
  cases.push_back({"ultimatum",
                   {mcs_frame(core::DisconnectProviderUltimatum{3})},
                   SessionOutcome::Kind::Finished,
                   R"({"event":"disconnected","reason":"UserInitiated"})"
                   "\n"});
  cases.push_back({"provider ultimatum",
                   {mcs_frame(core::DisconnectProviderUltimatum{1})},
                   SessionOutcome::Kind::Finished,
                   R"({"event":"disconnected","reason":"ServerInitiated"})"
                   "\n"});
  // The error info received earlier takes precedence: ultimatum reason 3 alone reports
  // UserInitiated, but here the error text is reported. The raw string needs the x delimiter
  // because the text itself contains a closing parenthesis followed by a quote, which would end a
  // plain one.
  cases.push_back(
      {"error info then ultimatum",
       {data_frame(core::SetErrorInfoPdu{5}), mcs_frame(core::DisconnectProviderUltimatum{3})},
       SessionOutcome::Kind::Finished,
       R"x({"event":"disconnected","reason":"Other(another user connected to the server, forcing the disconnection of the current connection)"})x"
       "\n"});
  for (auto& c : cases) {
    auto end = run_with(c.pdus);
    ASSERT_TRUE(end.outcome) << c.name;
    ASSERT_TRUE(end.outcome->ok()) << c.name << ": " << end.outcome->error().to_string();
    EXPECT_EQ((*end.outcome)->kind, c.kind) << c.name;
    if (c.kind == SessionOutcome::Kind::Reconnect) {
      EXPECT_EQ((*end.outcome)->width, 800);
      EXPECT_EQ((*end.outcome)->height, 600);
    }
    EXPECT_EQ(end.events, c.events) << c.name;
  }
}

// The frame is well formed on the outside, with a TPKT length of 9 that matches its 9 bytes, so
// the failure comes from decoding the content and not from framing. It must surface as an error
// result, not as a Finished outcome.
TEST(SessionLoop, UndecodablePduEndsTheSessionWithTheDecodeError) {
  base::Bytes bad = {3, 0, 0, 9, 2, 0xF0, 0x80, 0x7F, 0x7F};  // X.224 Data with an unknown MCS PDU
  auto end = run_with({bad});
  ASSERT_TRUE(end.outcome);
  ASSERT_FALSE(end.outcome->ok());
  // rfind with position 0 can match only at the start, so this checks that the message begins with
  // the prefix.
  EXPECT_EQ(end.outcome->error().message().rfind("解码失败: ", 0), 0u)
      << end.outcome->error().message();
  EXPECT_NE(end.outcome->error().message().find(" / "), std::string::npos);
}

}  // namespace
}  // namespace kx_rdp
