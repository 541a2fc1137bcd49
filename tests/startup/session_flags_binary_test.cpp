// The real kx-rdpd (simulated desktop and sound) and the flags one connection leaves to the
// next: a client that minimises (Suppress Output) and leaves must not leave the next client
// without picture or sound. The first client is scripted (it sends the PDU), the second is the
// real kx-rdp, whose "frame" and "audio" events are what it showed and played. Own HOME and port.
// GCC 12 reports a false mismatched new/delete inside the coroutine frames of asio awaitables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "common/rdp/core/share.hpp"
#include "tests/client/peer_harness.hpp"
#include "tests/support/scripted_client.hpp"

namespace {

using namespace std::chrono_literals;
using kx_rdp_test::Client;
using kx_rdp_test::Process;
using kx_rdp_test::read_file;

class SessionFlags : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = kx_rdp_test::free_port();
    server_ = std::make_unique<Process>(
        std::vector<std::string>{KX_RDPD_PATH, "--skip-auth", "--password", "correct horse",
                                 "--username", "kxtest", "--bind",
                                 "127.0.0.1:" + std::to_string(port_), "--audit-file",
                                 home_.path + "/audit.json"},
        std::map<std::string, std::string>{{"HOME", home_.path},
                                           {"QUORIX_PLATFORM", "sim"},
                                           {"QUORIX_AUDIO_CAPTURE", "sim"},
                                           {"QUORIX_BITMAP_CODECS", "none"},
                                           {"TMPDIR", home_.path}},
        home_.path + "/server.out");
    ASSERT_TRUE(wait_for([&] { return log().find("quorix listening") != std::string::npos; }, 20s))
        << read_file(home_.path + "/server.out");
  }
  std::string log() const { return read_file(home_.path + "/Library/Logs/quorix.log"); }
  static bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return cond();
  }
  // Audit lines recording the end of a connection.
  size_t disconnects() const {
    auto a = read_file(home_.path + "/audit.json");
    size_t n = 0;
    for (size_t at = a.find("\"disconnect\""); at != std::string::npos;
         at = a.find("\"disconnect\"", at + 1))
      ++n;
    return n;
  }

  // A scripted session that minimises its window (Suppress Output without a rectangle) right
  // after activation and leaves a moment later.
  void minimised_session() {
    bool sent = false;
    std::chrono::steady_clock::time_point sent_at;
    auto tick = [&](const kx_rdp::ConnectionResult& r) -> base::Bytes {
      if (sent) return {};
      sent = true;
      sent_at = std::chrono::steady_clock::now();
      auto frame = rdp::core::encode_share_control_frame(
          rdp::core::make_share_data(r.user_channel_id, r.share_id, rdp::core::SuppressOutputPdu{}),
          r.user_channel_id, r.io_channel_id, false);
      return frame ? *frame : base::Bytes{};
    };
    auto done = [&] { return sent && std::chrono::steady_clock::now() - sent_at > 1500ms; };
    asio::io_context io;
    auto fut = asio::co_spawn(io, kxtest::run_scripted_client_with(port_, {}, done, 30s, tick),
                              asio::use_future);
    io.run();
    auto st = fut.get();
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    ASSERT_TRUE(sent) << "the session never got to send Suppress Output";
  }

  kx_rdp_test::TempDir home_;
  int port_ = 0;
  std::unique_ptr<Process> server_;
};

TEST_F(SessionFlags, MinimisedClientLeavesNoMuteForTheNext) {
  ASSERT_NO_FATAL_FAILURE(minimised_session());
  ASSERT_TRUE(wait_for([&] { return disconnects() >= 1; }, 20s))
      << read_file(home_.path + "/audit.json");
  Client c(KX_RDP_BINARY, {{"HOME", home_.path}});
  c.send(kx_rdp_test::connect_line(port_, "kxtest", "correct horse", 1024, 768));
  ASSERT_TRUE(c.wait_event("\"connected\"", 20s)) << log();
  const auto connected_at = std::chrono::steady_clock::now();
  bool frame = false, audio = false;
  while (!(frame && audio) && std::chrono::steady_clock::now() - connected_at < 3s) {
    auto e = c.next_event(100ms);
    if (!e) continue;
    if (e->find("\"event\":\"frame\"") != std::string::npos) frame = true;
    if (e->find("\"event\":\"audio\"") != std::string::npos) audio = true;
  }
  EXPECT_TRUE(frame) << "no picture within 3 s of the second connection";
  EXPECT_TRUE(audio) << "no sound within 3 s of the second connection";
  c.send(R"({"cmd":"quit"})");
  EXPECT_EQ(c.wait_exit(10s), 0);
}

}  // namespace
