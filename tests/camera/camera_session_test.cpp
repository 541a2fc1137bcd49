// Camera redirection over a real loopback session: a scripted camera client (our client
// library's connection sequence, then a test "drdynvc" that plays the client side of
// MS-RDPECAM) connects to the engine with the camera factory plugged. It announces one camera
// (twice, to check the de-duplication), walks the device through activation, stream list and
// media types, and answers every sample request with the next H.264 access unit made with
// libx264; a reader pops the decoded pictures from the virtual camera (MJPEG is streamed but
// only counted).
// GCC 12 reports a false mismatched new/delete inside the coroutine frames of asio awaitables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "common/rdp/cam/cam.hpp"
#include "common/rdp/core/mcs.hpp"
#include "common/rdp/drdynvc/pdu.hpp"
#include "server/platform/camera_sink.hpp"
#include "server/src/camera/camera_factory.hpp"
#include "tests/support/host.hpp"
#include "tests/audio/realpeer.hpp"
#include "tests/support/camera_samples.hpp"
#include "tests/support/recorder_session.hpp"
#include "tests/support/scripted_camera.hpp"
#include "tests/support/scripted_client.hpp"

namespace {

using namespace kxtest;
namespace cam = rdp::cam;
namespace dyc = rdp::drdynvc;

// Runs one session with the scripted camera and checks the protocol walk and the pictures.
// `decoded`: whether the chosen format's samples become pictures (only H.264 does).
void stream_session(Script& script, const cam::MediaType& want, bool decoded = true) {
  auto queue = quorix::platform::register_virtual_camera(quorix::camera::kVirtualCameraUid, 64);
  CaptureSink logs;
  auto log = std::make_shared<RecordingHandler::Log>();
  RecorderServer server;
  ASSERT_NO_FATAL_FAILURE(server.start(log, [](tessel::BuilderDone b) {
    return std::move(b).with_camera_factory(std::make_unique<quorix::camera::MacCameraFactory>());
  }));
  const auto port = server.port();

  asio::io_context io;
  auto done = [&] {
    return script.error_sent && script.sample_requests >= script.samples.size() + 5;
  };
  rdp::core::StaticChannelSet channels;
  channels.insert(std::make_unique<CameraClientDvc>(script));
  auto fut =
      asio::co_spawn(io, run_scripted_client(port, std::move(channels), done), asio::use_future);
  io.run();
  auto st = fut.get();
  ASSERT_TRUE(st.ok()) << st.error().to_string();

  // The enumerator answered version 2 and opened one device channel for the two announcements.
  EXPECT_EQ(script.selected_version, 2);
  EXPECT_EQ(std::count(script.created.begin(), script.created.end(),
                       std::string(CameraClientDvc::kDevice)),
            1);
  // The device walked through its states in order, then kept four requests in flight.
  ASSERT_GE(script.device_events.size(), 4u);
  EXPECT_EQ(
      std::vector<std::string>(script.device_events.begin(), script.device_events.begin() + 4),
      (std::vector<std::string>{"ActivateDevice", "StreamList", "MediaTypeList", "StartStreams"}));
  ASSERT_TRUE(script.start);
  EXPECT_EQ(script.start->media_type, want);
  // 4 after the start, one per sample and one after the sample error.
  EXPECT_EQ(script.sample_requests, 4 + script.samples.size() + 1);

  // The reader: every access unit became a picture of the right size and level.
  size_t pictures = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (decoded && pictures < script.samples.size() && std::chrono::steady_clock::now() < until) {
    auto pic = queue->try_pop();
    if (!pic) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    ++pictures;
    EXPECT_EQ(pic->width, want.width);
    EXPECT_EQ(pic->height, want.height);
    double sum = 0;
    for (auto v : pic->luma) sum += v;
    EXPECT_NEAR(sum / static_cast<double>(pic->luma.size()), 180.0, 3.0);
  }
  EXPECT_EQ(pictures, decoded ? script.samples.size() : 0u);
  EXPECT_EQ(queue->count(), 0u);
  EXPECT_GE(logs.count("MS-RDPECAM sample received"), 1u);
}

TEST(CameraSession, ScriptedClientStreamsH264IntoTheVirtualCamera) {
  Script script;
  script.media_types = {{cam::FormatYuy2, 1280, 720, 30, 1, 1, 1, 0},
                        {cam::FormatH264, 320, 240, 30, 1, 1, 1, 0},
                        {cam::FormatH264, 1920, 1080, 30, 1, 1, 1, 0}};
  script.samples = h264_samples(320, 240, 12, {}, flat_luma(180));
  ASSERT_EQ(script.samples.size(), 12u);
  stream_session(script, {cam::FormatH264, 320, 240, 30, 1, 1, 1, cam::DecodingRequired});
}

// MJPEG is chosen and streamed, its samples counted; nothing is decoded into the camera.
TEST(CameraSession, ScriptedClientStreamsMjpegWhichIsCountedOnly) {
  Script script;
  script.media_types = {{cam::FormatYuy2, 640, 480, 30, 1, 1, 1, 0},
                        {cam::FormatMjpg, 640, 480, 30, 1, 1, 1, 0}};
  script.samples = mjpeg_samples(640, 480, 8, flat_luma(180));
  ASSERT_EQ(script.samples.size(), 8u);
  stream_session(script, {cam::FormatMjpg, 640, 480, 30, 1, 1, 1, cam::DecodingRequired}, false);
}

#ifdef KX_RDPD_PATH
// The real program with `env` added to this environment and its output in `out`.
struct ServerProcess {
  pid_t pid = -1;
  std::optional<int> status;
  ServerProcess(const std::vector<std::string>& argv,
                const std::vector<std::pair<std::string, std::string>>& env,
                const std::filesystem::path& out) {
    pid = ::fork();
    if (pid == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~ServerProcess() {
    if (pid > 0 && !status) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::optional<int> wait(std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         !status && std::chrono::steady_clock::now() < end;) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status;
  }
};

std::string slurp_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The shipped server with camera redirection on: its virtual camera is present, so the webcam's
// pictures are fed to the camera's sink stream (not "decoding only"), drained by the camera, and
// the stream is closed when the client goes.
TEST(CameraSession, TheRealServerFeedsItsVirtualCamera) {
  char tmpl[] = "/tmp/kx-camera-server-XXXXXX";
  const std::filesystem::path home_dir = ::mkdtemp(tmpl);
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{home_dir};
  const auto port = kxtest::host::free_loopback_port();
  ASSERT_NE(port, 0);
  ServerProcess server(
      {KX_RDPD_PATH, "--skip-auth", "--username", "kxtest", "--password", "correct horse", "--bind",
       "127.0.0.1:" + std::to_string(port), "--enable-camera-redirection"},
      {{"HOME", home_dir.string()},
       {"TMPDIR", home_dir.string()},
       {"QUORIX_PLATFORM", "sim"},
       {"QUORIX_LOG", "info"}},
      home_dir / "server.out");
  auto log = [&] { return slurp_file(home_dir / "Library" / "Logs" / "quorix.log"); };
  auto logs = [&] { return slurp_file(home_dir / "server.out") + "\n" + log(); };
  auto wait_log = [&](const std::string& text, std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(50)))
      if (log().find(text) != std::string::npos) return true;
    return log().find(text) != std::string::npos;
  };
  ASSERT_TRUE(wait_log("quorix listening", std::chrono::seconds(15))) << logs();

  Script script;
  script.media_types = {{cam::FormatH264, 160, 120, 30, 1, 1, 1, 0}};
  script.samples = h264_samples(160, 120, 100, {}, flat_luma(120));
  ASSERT_EQ(script.samples.size(), 100u);
  // At a webcam's pace (here 100 frames per second), as the camera's reader expects them.
  script.frame_interval = std::chrono::milliseconds(10);
  asio::io_context io;
  auto done = [&] {
    return script.error_sent && script.sample_requests >= script.samples.size() + 5;
  };
  rdp::core::StaticChannelSet channels;
  channels.insert(std::make_unique<CameraClientDvc>(script));
  auto fut = asio::co_spawn(
      io, run_scripted_client(port, std::move(channels), done, std::chrono::seconds(60)),
      asio::use_future);
  io.run();
  auto st = fut.get();
  ASSERT_TRUE(st.ok()) << st.error().to_string() << "\n" << logs();
  ASSERT_TRUE(script.start) << logs();

  // The client has gone: the sink stream is closed.
  EXPECT_TRUE(wait_log("camera Phase-3b: sink feed closed", std::chrono::seconds(20))) << logs();
  ::kill(server.pid, SIGTERM);
  EXPECT_EQ(server.wait(std::chrono::seconds(20)), std::optional<int>(0));
  const auto text = log();
  EXPECT_NE(text.find("camera Phase-3b: enumerated stream"), std::string::npos) << text;
  EXPECT_NE(text.find("camera Phase-3b: feeding the Velmora Camera sink stream"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("decoding only"), std::string::npos) << text;
  EXPECT_NE(text.find("camera Phase-3b: sink feed stats"), std::string::npos) << text;
  // The camera drains its sink: far more pictures went in than its queue of 8 holds.
  const auto closed = text.find("camera Phase-3b: sink feed closed");
  ASSERT_NE(closed, std::string::npos);
  const auto at = text.find("enqueued=", closed);
  ASSERT_NE(at, std::string::npos) << text.substr(closed, 200);
  EXPECT_GT(std::stoul(text.substr(at + 9)), 8u) << text.substr(closed, 200);
}

#endif

}  // namespace
