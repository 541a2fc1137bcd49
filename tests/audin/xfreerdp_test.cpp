// The audio-input PDUs against a real client: xfreerdp under Xvfb opens "AUDIO_INPUT" on a
// server whose endpoint is a test recorder built only from this library's codecs. The version
// and formats exchange, the open reply and the client's captured data must all decode.
#include <unistd.h>

#include <filesystem>

#include "common/rdp/audin/audin.hpp"
#include "common/rdp/core/encodable.hpp"
#include "server/platform/command_runner.hpp"
#include "tests/support/recorder_session.hpp"

namespace {

using namespace kxtest;
namespace ai = rdp::audin;
using quorix::platform::system_command_runner;

tessel::dvc::DynamicChannelMessage msg(base::Bytes b) {
  return std::make_unique<rdp::RawEncodable>("AUDIO_INPUT_MSG", std::move(b));
}

class RecordingMic final : public tessel::dvc::DvcProcessor {
 public:
  explicit RecordingMic(std::shared_ptr<RecordingHandler::Log> log) : log_(std::move(log)) {}
  std::string_view channel_name() const override { return ai::kChannelName; }

  base::Result<tessel::dvc::DvcMessages> start(std::uint32_t) override {
    tessel::dvc::DvcMessages out;
    out.push_back(msg(ai::encode_version(ai::SNDIN_VERSION_Version_1)));
    return out;
  }

  base::Result<tessel::dvc::DvcMessages> process(std::uint32_t, base::ByteView payload) override {
    tessel::dvc::DvcMessages out;
    switch (KX_TRY(ai::message_id(payload))) {
      case ai::MSG_SNDIN_VERSION: {
        log_->add(fmt::format("version {}", KX_TRY(ai::decode_version(payload))));
        ai::FormatsPdu ours{{ai::AudioFormat{1, 1, 44100, 88200, 2, 16, {}}, ai::AudioFormat{}},
                            std::nullopt};
        out.push_back(msg(KX_TRY(ai::encode_formats(ours))));
        break;
      }
      case ai::MSG_SNDIN_FORMATS: {
        auto client = KX_TRY(ai::decode_formats(payload));
        log_->add(fmt::format("formats {}", client.formats.size()));
        if (!client.formats.empty())
          out.push_back(msg(KX_TRY(ai::encode_open({441, 0, client.formats[0]}))));
        break;
      }
      case ai::MSG_SNDIN_OPEN_REPLY:
        log_->add(fmt::format("open reply {:#x}", KX_TRY(ai::decode_open_reply(payload))));
        break;
      case ai::MSG_SNDIN_DATA_INCOMING:
        KX_TRY(ai::decode_incoming_data(payload));
        log_->add("incoming data");
        break;
      case ai::MSG_SNDIN_DATA:
        if (!data_seen_) log_->add(fmt::format("data {}", KX_TRY(ai::decode_data(payload)).size()));
        data_seen_ = true;
        break;
      case ai::MSG_SNDIN_FORMATCHANGE:
        log_->add(fmt::format("format change {}", KX_TRY(ai::decode_format_change(payload))));
        break;
      default:
        log_->add(fmt::format("other {}", payload[0]));
    }
    return out;
  }

 private:
  std::shared_ptr<RecordingHandler::Log> log_;
  bool data_seen_ = false;
};

class RecordingMicFactory final : public tessel::AudinServerFactory {
 public:
  explicit RecordingMicFactory(std::shared_ptr<RecordingHandler::Log> log) : log_(std::move(log)) {}
  std::unique_ptr<tessel::dvc::DvcProcessor> build_backend() override {
    return std::make_unique<RecordingMic>(log_);
  }

 private:
  std::shared_ptr<RecordingHandler::Log> log_;
};

TEST(AudinRealPeer, XfreerdpOpensTheMicrophoneAndSendsData) {
  if (!have("Xvfb") || !have("xfreerdp") || !have("pulseaudio"))
    GTEST_SKIP() << "Xvfb, xfreerdp or pulseaudio not installed";
  RecorderPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start("audin", 700, [&](tessel::BuilderDone b) {
    return std::move(b).with_audin_factory(std::make_unique<RecordingMicFactory>(peer.log));
  }));
  const auto& home = peer.home;
  const auto& log = peer.log;
  std::filesystem::create_directories(home / "run");

  // A private sound server whose only source is a null sink's monitor: the client captures
  // silence from it.
  auto socket = home / "pulse.sock";
  auto pulse = system_command_runner().spawn(
      {"env", "HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (home / "run").string(), "pulseaudio",
       "--daemonize=no", "--exit-idle-time=-1", "-n", "--load=module-null-sink sink_name=kxnull",
       "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket.string()});
  ASSERT_TRUE(pulse);
  for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(std::filesystem::exists(socket)) << "the sound server did not start";

  auto client = spawn_xfreerdp(home.string(), peer.x.display, peer.server.port(),
                               {"PULSE_SERVER=unix:" + socket.string()}, {"/microphone:sys:pulse"});
  ASSERT_TRUE(client);
  EXPECT_TRUE(log->wait_prefix("version ", 30s));
  EXPECT_TRUE(log->wait_prefix("formats ", 10s));
  EXPECT_TRUE(log->wait_prefix("open reply 0x0", 10s));
  EXPECT_TRUE(log->wait_prefix("data ", 10s));
  for (const auto& line : log->snapshot())
    EXPECT_EQ(line.rfind("other", 0), std::string::npos) << line;

  (*client)->terminate();
  (*pulse)->terminate();
}

}  // namespace
