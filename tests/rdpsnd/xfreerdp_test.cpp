// The sound PDUs against a real client: xfreerdp under Xvfb joins "rdpsnd" on a server whose
// sound backend is a test recorder built only from this library's codecs. The client's formats,
// quality mode and training confirm must decode, and a WaveInfo + Wave pair the server sends
// must come back as a Wave Confirm for its block, and so must a Wave2.
#include <unistd.h>

#include <filesystem>

#include "common/rdp/rdpsnd/rdpsnd.hpp"
#include "tests/support/recorder_session.hpp"

namespace {

using namespace kxtest;
namespace snd = rdp::rdpsnd;

class RecordingSound final : public tessel::StaticChannelBackend {
 public:
  explicit RecordingSound(std::shared_ptr<RecordingHandler::Log> log) : log_(std::move(log)) {}

  base::Result<std::vector<rdp::SvcMessage>> start() override {
    snd::AudioFormatsPdu server;
    server.version = 6;
    server.last_block_confirmed = 0xff;
    server.formats = {snd::AudioFormat{}};  // PCM, 2 channels, 44.1 kHz, 16 bits
    return std::vector<rdp::SvcMessage>{{KX_TRY(snd::encode_audio_formats(server))}};
  }

  base::Result<std::vector<rdp::SvcMessage>> process(base::ByteView payload) override {
    auto pdu = KX_TRY(snd::decode_header(payload));
    std::vector<rdp::SvcMessage> out;
    switch (pdu.msg_type) {
      case snd::SNDC_FORMATS: {
        auto client = KX_TRY(snd::decode_audio_formats(pdu));
        log_->add(fmt::format("client formats {} version {} flags {:#x}", client.formats.size(),
                              client.version, client.flags));
        out.push_back({snd::encode_training({0x1234, 1024, {}})});
        break;
      }
      case snd::SNDC_QUALITYMODE:
        log_->add(
            fmt::format("quality mode {}", KX_TRY(snd::decode_quality_mode(pdu)).quality_mode));
        break;
      case snd::SNDC_TRAINING: {
        auto t = KX_TRY(snd::decode_training(pdu));
        log_->add(fmt::format("training confirm {:#x} {}", t.timestamp, t.pack_size));
        // 10 ms of silence as block 0.
        base::Bytes audio(1764, 0);
        auto pair = KX_TRY(snd::encode_wave(0x0100, 0, 0, audio));
        out.push_back({std::move(pair.first)});
        out.push_back({std::move(pair.second)});
        break;
      }
      case snd::SNDC_WAVECONFIRM: {
        auto c = KX_TRY(snd::decode_wave_confirm(pdu));
        log_->add(fmt::format("wave confirm block {}", c.confirmed_block_no));
        // Then the same silence as a Wave2, block 1 (the client speaks version 8).
        if (!sent_wave2_) {
          sent_wave2_ = true;
          out.push_back({KX_TRY(snd::encode_wave2({0x0200, 0, 1, 1000, base::Bytes(1764, 0)}))});
        }
        break;
      }
      default:
        log_->add(fmt::format("other {}", pdu.msg_type));
    }
    return out;
  }

 private:
  std::shared_ptr<RecordingHandler::Log> log_;
  bool sent_wave2_ = false;
};

class RecordingSoundFactory final : public tessel::SoundServerFactory {
 public:
  explicit RecordingSoundFactory(std::shared_ptr<RecordingHandler::Log> log)
      : log_(std::move(log)) {}
  void set_sender(tessel::ServerEventSender) override {}
  std::unique_ptr<tessel::StaticChannelBackend> build_backend() override {
    return std::make_unique<RecordingSound>(log_);
  }
  void set_audio_sender(tessel::WaveSender) override {}

 private:
  std::shared_ptr<RecordingHandler::Log> log_;
};

TEST(RdpsndRealPeer, XfreerdpNegotiatesTrainsAndConfirmsWaves) {
  if (!have("Xvfb") || !have("xfreerdp")) GTEST_SKIP() << "Xvfb or xfreerdp not installed";
  RecorderPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start("rdpsnd", 500, [&](tessel::BuilderDone b) {
    return std::move(b).with_sound_factory(std::make_unique<RecordingSoundFactory>(peer.log));
  }));
  const auto& home = peer.home;
  const auto& log = peer.log;

  auto client =
      spawn_xfreerdp(home.string(), peer.x.display, peer.server.port(), {}, {"/sound:sys:fake"});
  ASSERT_TRUE(client);
  EXPECT_TRUE(log->wait_prefix("client formats 1", 30s));
  EXPECT_TRUE(log->wait_prefix("training confirm 0x1234 1024", 10s));
  EXPECT_TRUE(log->wait_prefix("client formats 1 version 8", 1s))
      << "the Wave2 below needs version 8";
  EXPECT_TRUE(log->wait_prefix("wave confirm block 0", 10s));
  EXPECT_TRUE(log->wait_prefix("wave confirm block 1", 10s));
  for (const auto& line : log->snapshot())
    EXPECT_EQ(line.rfind("other", 0), std::string::npos) << line;

  (*client)->terminate();
}

}  // namespace
