// The camera channel servers' tables: the enumerator's version choice and device announcements
// (de-duplicated, capped, empty names), the device state machine (media-type scores and flags,
// short lists, error names, unexpected successes, sample requests in every state and none
// after a sample error once the device is done), on an injectable clock for the statistics.
#include "server/rdp/server/rdcamera.hpp"

#include <gtest/gtest.h>

#include "common/base/log.hpp"
#include "common/rdp/cam/cam.hpp"
#include "tests/session_engine/support.hpp"

namespace {

namespace cam = rdp::cam;
using namespace tessel::rdcamera;

base::Bytes bytes_of(const tessel::dvc::DvcMessages& m, size_t i) {
  return *rdp::encode_to_vec(*m.at(i));
}

TEST(RdCameraEnumerator, VersionTable) {
  for (auto [asked, want] : std::vector<std::pair<int, int>>{{0, 1}, {1, 1}, {2, 2}, {7, 2}}) {
    auto [tx, rx] = runtime::unbounded_channel<tessel::ServerEvent>();
    RdCameraServer e(std::move(tx));
    auto r =
        e.process(1, cam::encode_bare(static_cast<std::uint8_t>(asked), cam::SelectVersionRequest));
    ASSERT_TRUE(r && r->size() == 1u);
    EXPECT_EQ(bytes_of(*r, 0),
              (base::Bytes{static_cast<std::uint8_t>(want), cam::SelectVersionResponse}));
    ASSERT_TRUE(e.process(1, cam::encode_device_added(1, "Cam", "RDCam_1")));
    auto ev = rx.try_recv();
    ASSERT_TRUE(ev);
    auto* c = std::get_if<tessel::event::Camera>(&*ev);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->channel_name, "RDCam_1");
    EXPECT_EQ(c->version, want);
  }
}

TEST(RdCameraEnumerator, AnnouncementsTable) {
  kxtest::CaptureSink lines;
  auto [tx, rx] = runtime::unbounded_channel<tessel::ServerEvent>();
  RdCameraServer e(std::move(tx));
  base::Bytes unterminated{1, cam::DeviceAddedNotification, 'C', 0, 'a', 0};
  ASSERT_TRUE(e.process(1, unterminated));
  EXPECT_EQ(lines.count("empty VirtualChannelName"), 1u);
  ASSERT_TRUE(e.process(1, base::Bytes{1}));
  EXPECT_EQ(lines.count("enumerator message too short"), 1u);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(e.process(1, cam::encode_device_added(1, "Cam", "RDCam_dup")));
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(e.process(1, cam::encode_device_added(1, "Cam", fmt::format("RDCam_{}", i))));
  size_t events = 0;
  while (rx.try_recv()) ++events;
  EXPECT_EQ(events, kMaxDevices);  // one for the repeated name, then up to the cap
  ASSERT_TRUE(e.process(1, cam::encode_device_removed(1, "RDCam_dup")));
  EXPECT_EQ(lines.count("MS-RDPECAM DEVICE_REMOVED version=1 virtual_channel=RDCam_dup"), 1u);
  RdCameraServer no_sender(std::nullopt);
  ASSERT_TRUE(no_sender.process(1, cam::encode_device_added(1, "Cam", "RDCam_x")));
  EXPECT_EQ(lines.count("no server-event sender"), 1u);
}

struct Recorder final : CameraSink {
  std::vector<std::string>* log;
  explicit Recorder(std::vector<std::string>* l) : log(l) {}
  void on_media_type(std::uint8_t f, std::uint32_t w, std::uint32_t h) override {
    log->push_back(fmt::format("media {} {}x{}", f, w, h));
  }
  void on_sample(std::span<const std::uint8_t> s) override {
    log->push_back(fmt::format("sample {}", s.size()));
  }
};

cam::MediaType mt(std::uint8_t f, std::uint32_t w, std::uint32_t h, std::uint8_t flags = 0) {
  return {f, w, h, 30, 1, 1, 1, flags};
}

TEST(RdCameraDevice, MediaTypeChoiceTable) {
  struct Case {
    std::vector<cam::MediaType> list;
    cam::MediaType want;  // as sent back in StartStreams
  } cases[] = {
      {{mt(cam::FormatYuy2, 1280, 720), mt(cam::FormatH264, 640, 480, 2),
        mt(cam::FormatH264, 1920, 1080)},
       mt(cam::FormatH264, 640, 480, 3)},
      {{mt(cam::FormatNv12, 640, 480, 4), mt(cam::FormatI420, 1280, 720)},
       mt(cam::FormatNv12, 640, 480, 4)},
      {{mt(cam::FormatRgb32, 64, 64), mt(cam::FormatMjpg, 800, 600)},
       mt(cam::FormatMjpg, 800, 600, 1)},
      {{mt(0, 8, 8), mt(9, 16, 16)}, mt(0, 8, 8)},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    RdCameraDeviceProcessor d("RDCam_0", 2, std::make_unique<Recorder>(&log));
    auto r = d.process(3, cam::encode_media_type_list(2, c.list));
    ASSERT_TRUE(r && r->size() == 1u);
    auto start = cam::decode_start_streams(bytes_of(*r, 0));
    ASSERT_TRUE(start);
    EXPECT_EQ(start->media_type, c.want);
    EXPECT_EQ(start->stream_index, 0);
    EXPECT_EQ(d.state(), DeviceState::Starting);
    EXPECT_EQ(log, (std::vector<std::string>{
                       fmt::format("media {} {}x{}", c.want.format, c.want.width, c.want.height)}));
  }
}

TEST(RdCameraDevice, StateTable) {
  kxtest::CaptureSink lines;
  std::vector<std::string> log;
  auto t = std::chrono::steady_clock::time_point{};
  RdCameraDeviceProcessor d("RDCam_0", 1, std::make_unique<Recorder>(&log), [&] { return t; });
  auto ids = [&](const base::Bytes& in) {
    auto r = d.process(3, in);
    std::vector<int> out;
    for (size_t i = 0; i < r->size(); ++i) out.push_back(bytes_of(*r, i)[1]);
    return out;
  };
  ASSERT_TRUE(d.start(3));
  EXPECT_EQ(ids(cam::encode_bare(1, cam::SuccessResponse)),
            (std::vector<int>{cam::StreamListRequest}));
  EXPECT_EQ(d.state(), DeviceState::ListingStreams);
  EXPECT_EQ(ids(base::Bytes{1, cam::StreamListResponse, 9}),
            (std::vector<int>{cam::MediaTypeListRequest}));
  // 27 bytes: no complete description.
  base::Bytes short_list(27, 0);
  short_list[0] = 1;
  short_list[1] = cam::MediaTypeListResponse;
  EXPECT_TRUE(ids(short_list).empty());
  EXPECT_EQ(d.state(), DeviceState::Done);
  EXPECT_EQ(lines.count("no usable media type — stopping len=25"), 1u);
  // A restarted negotiation is acted on.
  EXPECT_EQ(ids(cam::encode_media_type_list(1, {mt(cam::FormatH264, 320, 240)})),
            (std::vector<int>{cam::StartStreamsRequest}));
  EXPECT_EQ(ids(cam::encode_bare(1, cam::SuccessResponse)),
            (std::vector<int>(4, cam::SampleRequest)));
  EXPECT_EQ(d.state(), DeviceState::Streaming);
  EXPECT_TRUE(ids(cam::encode_bare(1, cam::SuccessResponse)).empty());
  EXPECT_EQ(lines.count("unexpected SuccessResponse — ignoring state=Streaming"), 1u);
  // Samples: one request each; the statistics at most once a second.
  EXPECT_EQ(ids(base::Bytes{1, cam::SampleResponse, 0}), (std::vector<int>{cam::SampleRequest}));
  t += std::chrono::milliseconds(500);
  EXPECT_EQ(ids(cam::encode_sample_response(1, 0, base::Bytes(100, 1))),
            (std::vector<int>{cam::SampleRequest}));
  t += std::chrono::milliseconds(600);
  EXPECT_EQ(ids(cam::encode_sample_response(1, 0, base::Bytes(50, 1))),
            (std::vector<int>{cam::SampleRequest}));
  EXPECT_EQ(lines.count("frames are flowing"), 2u);
  EXPECT_EQ(lines.count("samples=3 last_frame_bytes=50 avg_fps=2.7"), 1u);
  EXPECT_EQ(d.samples(), 3u);
  EXPECT_EQ(d.sample_bytes(), 150u);
  EXPECT_EQ(ids(cam::encode_bare(1, cam::SampleErrorResponse)),
            (std::vector<int>{cam::SampleRequest}));
  // Errors by name; then the device is done and a sample error asks for nothing more.
  EXPECT_TRUE(ids(cam::encode_error_response(1, 6)).empty());
  EXPECT_EQ(lines.count("error_code=0x00000006 error=InvalidMediaType"), 1u);
  EXPECT_TRUE(ids(cam::encode_error_response(1, 0x80004005)).empty());
  EXPECT_EQ(lines.count("error_code=0x80004005 error=client/device-internal"), 1u);
  EXPECT_EQ(d.state(), DeviceState::Done);
  EXPECT_TRUE(ids(cam::encode_bare(1, cam::SampleErrorResponse)).empty());
  EXPECT_TRUE(ids(base::Bytes{1}).empty());
  EXPECT_TRUE(ids(base::Bytes{1, 0x20}).empty());
  EXPECT_EQ(log,
            (std::vector<std::string>{"media 1 320x240", "sample 0", "sample 100", "sample 50"}));
}

TEST(RdCameraPdu, RoundTrips) {
  auto added = cam::decode_device_added(cam::encode_device_added(2, "Caméra ☺", "RDCam_ß"));
  EXPECT_EQ(added.device_name, "Caméra ☺");
  EXPECT_EQ(added.virtual_channel, "RDCam_ß");
  const cam::MediaType m{cam::FormatMjpg, 1920, 1080, 30000, 1001, 1, 1, 1};
  auto s = cam::decode_start_streams(cam::encode_start_streams(1, 0, m));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->media_type, m);
  EXPECT_EQ(cam::decode_media_type_list(cam::encode_media_type_list(1, {m, m})).size(), 2u);
  CameraMsg msg(2, cam::SampleRequest, {0});
  std::uint8_t small[2];
  EXPECT_FALSE(msg.encode(small).ok());
}

}  // namespace
