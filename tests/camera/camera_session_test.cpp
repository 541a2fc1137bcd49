// Camera redirection over a real loopback session: a scripted camera client (our client
// library's connection sequence, then a test "drdynvc" that plays the client side of
// MS-RDPECAM) connects to the engine with the camera factory plugged. It announces one camera
// (twice, to check the de-duplication), walks the device through activation, stream list and
// media types, and answers every sample request with the next H.264 access unit made with
// libx264; a reader pops the decoded pictures from the virtual camera.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cstring>
#include <map>

#include "common/rdp/cam/cam.hpp"
#include "common/rdp/core/mcs.hpp"
#include "common/rdp/drdynvc/pdu.hpp"
#include "server/platform/camera_sink.hpp"
#include "server/src/camera/camera_factory.hpp"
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
void stream_session(Script& script, const cam::MediaType& want) {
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
  while (pictures < script.samples.size() && std::chrono::steady_clock::now() < until) {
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
  EXPECT_EQ(pictures, script.samples.size());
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

TEST(CameraSession, ScriptedClientStreamsMjpegIntoTheVirtualCamera) {
  Script script;
  script.media_types = {{cam::FormatYuy2, 640, 480, 30, 1, 1, 1, 0},
                        {cam::FormatMjpg, 640, 480, 30, 1, 1, 1, 0}};
  script.samples = mjpeg_samples(640, 480, 8, flat_luma(180));
  ASSERT_EQ(script.samples.size(), 8u);
  stream_session(script, {cam::FormatMjpg, 640, 480, 30, 1, 1, 1, cam::DecodingRequired});
}

}  // namespace
