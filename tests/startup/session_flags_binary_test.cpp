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

#include "client/src/channels.hpp"
#include "common/base/base64.hpp"
#include "common/rdp/core/share.hpp"
#include "tests/client/peer_harness.hpp"
#include "tests/support/av_decoder.hpp"
#include "tests/support/scripted_client.hpp"

namespace {

using namespace std::chrono_literals;
using kx_rdp_test::Client;
using kx_rdp_test::Process;
using kx_rdp_test::read_file;

// Whether an Annex-B access unit holds an IDR slice.
bool has_idr(const base::Bytes& unit) {
  for (size_t i = 0; i + 3 < unit.size(); ++i)
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0x1F) == 5)
      return true;
  return false;
}

// Suppress Output on the I/O channel: without `allow`, the client's window is minimised.
base::Bytes suppress_output(const kx_rdp::ConnectionResult& r, bool allow) {
  rdp::core::SuppressOutputPdu so;
  if (allow) so.desktop_rect = rdp::core::Rectangle16{0, 0, 1023, 767};
  auto frame = rdp::core::encode_share_control_frame(
      rdp::core::make_share_data(r.user_channel_id, r.share_id, so), r.user_channel_id,
      r.io_channel_id, false);
  return frame ? *frame : base::Bytes{};
}

class SessionFlags : public ::testing::Test {
 protected:
  void SetUp() override { port_ = kx_rdp_test::free_port(); }
  // kx-rdpd on the simulated platform with `args` added; waits until it listens.
  void start_server(const std::vector<std::string>& args = {},
                    const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> argv{KX_RDPD_PATH,   "--skip-auth",
                                  "--password",   "correct horse",
                                  "--username",   "kxtest",
                                  "--bind",       "127.0.0.1:" + std::to_string(port_),
                                  "--audit-file", home_.path + "/audit.json"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> all{{"HOME", home_.path},
                                           {"QUORIX_PLATFORM", "sim"},
                                           {"QUORIX_AUDIO_CAPTURE", "sim"},
                                           {"QUORIX_BITMAP_CODECS", "none"},
                                           {"TMPDIR", home_.path}};
    for (const auto& [k, v] : env) all[k] = v;
    server_ = std::make_unique<Process>(argv, all, home_.path + "/server.out");
    const std::string listening = "xfreerdp at port " + std::to_string(port_) + " ";
    ASSERT_TRUE(wait_for([&] { return log().find(listening) != std::string::npos; }, 20s))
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
      return suppress_output(r, false);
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
  ASSERT_NO_FATAL_FAILURE(start_server());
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

// kx-rdp with H.264 on: its "h264" events say which units were key frames.
class H264Session : public SessionFlags {
 protected:
  // The periodic key frame is pushed far out, so every key frame after the first has a cause.
  void start(std::vector<std::string> args) {
    args.insert(args.end(), {"--enable-h264", "--keyframe-interval", "1000"});
    ASSERT_NO_FATAL_FAILURE(start_server(args));
  }
  void connect(int width, int height) {
    client_ = std::make_unique<Client>(KX_RDP_BINARY,
                                       std::map<std::string, std::string>{{"HOME", home_.path}});
    auto line = kx_rdp_test::connect_line(port_, "kxtest", "correct horse", width, height);
    line.insert(line.size() - 1, R"(,"h264":true)");
    client_->send(line);
    ASSERT_TRUE(client_->wait_event("\"connected\"", 20s)) << log();
  }
  // The next event; every H.264 unit is acknowledged as shown, as a viewer does.
  std::optional<std::string> next(std::chrono::milliseconds limit) {
    auto e = client_->next_event(limit);
    if (e && e->find("\"event\":\"h264\"") != std::string::npos)
      client_->send(R"({"cmd":"h264ack"})");
    return e;
  }
  // Reads events until `n` H.264 units in a row were no key frames (the stream has settled
  // after its first key frame); false when that does not happen within `limit`.
  bool settle(int n, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int run = 0;
    bool keyed = false;
    while (std::chrono::steady_clock::now() < end) {
      auto e = next(200ms);
      if (!e || e->find("\"event\":\"h264\"") == std::string::npos) continue;
      if (e->find("\"key\":true") != std::string::npos) {
        keyed = true;
        run = 0;
      } else if (keyed && ++run >= n) {
        return true;
      }
    }
    return false;
  }
  // Whether a key frame arrives within `limit`.
  bool key_frame_within(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto e = next(100ms);
      if (e && e->find("\"event\":\"h264\"") != std::string::npos &&
          e->find("\"key\":true") != std::string::npos)
        return true;
    }
    return false;
  }
  void key(int scancode, bool down) {
    client_->send(R"({"cmd":"key","scancode":)" + std::to_string(scancode) + R"(,"down":)" +
                  (down ? "true" : "false") + "}");
  }
  void TearDown() override {
    if (client_) {
      client_->send(R"({"cmd":"quit"})");
      client_->wait_exit(10s);
    }
  }

  std::unique_ptr<Client> client_;
};

// Control-Option-Shift-R from the client: the next H.264 unit is a key frame and the sound
// capture stream is rebuilt.
TEST_F(H264Session, ResyncHotkeyGivesKeyFrameAndRebuildsAudio) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  ASSERT_NO_FATAL_FAILURE(connect(1024, 768));
  ASSERT_TRUE(settle(30)) << log();
  // Nothing else asks for a key frame on a settled stream.
  ASSERT_FALSE(key_frame_within(1500ms)) << "key frames without a cause";
  const int ctrl = 0x1D, alt = 0x38, shift = 0x2A, r = 0x13;
  for (int k : {ctrl, alt, shift, r}) key(k, true);
  for (int k : {r, shift, alt, ctrl}) key(k, false);
  EXPECT_TRUE(key_frame_within(10s)) << "no key frame after the resync hotkey\n" << log();
  EXPECT_TRUE(wait_for(
      [&] {
        return log().find(
                   "manual A/V resync (Ctrl+Alt+Shift+R): rebuilding audio capture stream") !=
               std::string::npos;
      },
      10s))
      << log();
  EXPECT_NE(log().find("manual A/V resync (Ctrl+Alt+Shift+R): forcing an IDR keyframe"),
            std::string::npos);
}

// A click with --keyframe-on-change lowers the change threshold for a moment: the simulated
// desktop's steady changes (about 8 % of a 1920x1080 frame, under the 20 % threshold) then
// force one key frame. Without the option a click changes nothing.
TEST_F(H264Session, ClickGivesKeyFrameOnlyWithKeyframeOnChange) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "--keyframe-on-change" : "default");
    TearDown();
    client_.reset();
    server_.reset();
    port_ = kx_rdp_test::free_port();
    ASSERT_NO_FATAL_FAILURE(
        start(on ? std::vector<std::string>{"--keyframe-on-change"} : std::vector<std::string>{}));
    ASSERT_NO_FATAL_FAILURE(connect(1920, 1080));
    ASSERT_TRUE(settle(30)) << log();
    ASSERT_FALSE(key_frame_within(1500ms)) << "key frames without a click";
    client_->send(R"({"cmd":"mouse","x":300,"y":300,"buttons":0})");
    client_->send(R"({"cmd":"mouse","x":300,"y":300,"buttons":1})");
    client_->send(R"({"cmd":"mouse","x":300,"y":300,"buttons":0})");
    EXPECT_EQ(key_frame_within(on ? 10s : 3s), on);
  }
}

// A scripted H.264 client through the real program minimises its window for a few seconds and
// restores it: after the 1 s grace no access unit is encoded or shipped, and the first one after
// the restore is a key frame.
TEST_F(SessionFlags, MinimisedH264ClientPausesAndResumesWithKeyFrame) {
  ASSERT_NO_FATAL_FAILURE(start_server({"--enable-h264", "--keyframe-interval", "1000"},
                                       {{"QUORIX_LOG", "quorix::capture::macos=debug,info"}}));
  auto link = std::make_shared<kx_rdp::gfx::H264Link>(1024, 768);
  rdp::core::StaticChannelSet channels;
  channels.insert(std::make_unique<kx_rdp::channels::DrdynvcClient>(false, link));
  using Clock = std::chrono::steady_clock;
  enum class Phase { Settling, Minimised, Paused, Restored, Done } phase = Phase::Settling;
  std::uint64_t units = 0, keys = 0, settled_run = 0, paused_at_units = 0, paused_units = 0,
                keys_at_restore = 0;
  Clock::time_point minimised_at, restored_at;
  auto tick = [&](const kx_rdp::ConnectionResult& r) -> base::Bytes {
    for (auto& u : link->drain()) {
      ++units;
      if (has_idr(u)) {
        ++keys;
        settled_run = 0;
      } else if (keys > 0) {
        ++settled_run;
      }
    }
    const auto now = Clock::now();
    switch (phase) {
      case Phase::Settling:
        if (settled_run < 20) return {};
        phase = Phase::Minimised;
        minimised_at = now;
        return suppress_output(r, false);
      case Phase::Minimised:
        // Past the grace and whatever was in flight then.
        if (now - minimised_at < 1500ms) return {};
        phase = Phase::Paused;
        paused_at_units = units;
        return {};
      case Phase::Paused:
        if (now - minimised_at < 4500ms) return {};
        paused_units = units - paused_at_units;
        phase = Phase::Restored;
        restored_at = now;
        keys_at_restore = keys;
        return suppress_output(r, true);
      case Phase::Restored:
        if (keys > keys_at_restore || now - restored_at > 15s) phase = Phase::Done;
        return {};
      case Phase::Done:
        return {};
    }
    return {};
  };
  asio::io_context io;
  auto fut = asio::co_spawn(io,
                            kxtest::run_scripted_client_with(
                                port_, std::move(channels), [&] { return phase == Phase::Done; },
                                60s, tick, "kxtest", "correct horse", true),
                            asio::use_future);
  io.run();
  auto st = fut.get();
  ASSERT_TRUE(st.ok()) << st.error().to_string();
  ASSERT_EQ(phase, Phase::Done) << "units " << units << " keys " << keys << "\n" << log();
  EXPECT_EQ(paused_units, 0u) << "access units shipped while the client was minimised";
  EXPECT_GT(keys, keys_at_restore) << "no key frame after the restore";
  EXPECT_NE(log().find("client un-suppress edge"), std::string::npos);
}

// QUORIX_H264_FULL_RANGE reaches the stream the client decodes: full range by default, the
// encoder's own limited-range conversion with "0".
TEST_F(H264Session, FullRangeSwitchReachesTheDecodedStream) {
  for (bool full : {true, false}) {
    SCOPED_TRACE(full ? "default" : "QUORIX_H264_FULL_RANGE=0");
    TearDown();
    client_.reset();
    server_.reset();
    port_ = kx_rdp_test::free_port();
    std::map<std::string, std::string> env;
    if (!full) env["QUORIX_H264_FULL_RANGE"] = "0";
    ASSERT_NO_FATAL_FAILURE(start_server({"--enable-h264"}, env));
    ASSERT_NO_FATAL_FAILURE(connect(640, 480));
    std::optional<std::string> key;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!key && std::chrono::steady_clock::now() < end) {
      auto e = next(200ms);
      if (e && e->find("\"event\":\"h264\"") != std::string::npos &&
          e->find("\"key\":true") != std::string::npos)
        key = e;
    }
    ASSERT_TRUE(key) << log();
    const auto at = key->find("\"data\":\"") + 8;
    auto unit = base::base64_decode(std::string_view(*key).substr(at, key->find('"', at) - at));
    ASSERT_TRUE(unit.ok());
    test_support::AvDecoder dec(false);
    auto pics = dec.decode(*unit);
    ASSERT_EQ(pics.size(), 1u);
    EXPECT_EQ(pics[0].full_range, full);
  }
}

}  // namespace
