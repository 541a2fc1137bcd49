// The sound channel server and the sound feature's backend, driven by client PDUs made with the
// protocol library: format choice (AAC on and off, bit rates, no common format, AAC that cannot
// be set up), training before streaming, Wave2 for version-8 clients and WaveInfo + Wave for
// older ones, and the process-wide generation counter across starts, stops and connections.
#include <gtest/gtest.h>

#include "server/src/audio/sound.hpp"
#include "tests/audio/log_capture.hpp"

namespace quorix::audio {
namespace {

namespace snd = rdp::rdpsnd;
using tessel::rdpsnd::SoundChannelServer;

const AudioFormat kPcm{snd::WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, {}};
const AudioFormat kAac{snd::WAVE_FORMAT_AAC_MS, 2, 44100, 16000, 4, 16, {}};
const AudioFormat kAlaw{snd::WAVE_FORMAT_ALAW, 2, 22050, 44100, 2, 8, {}};

// Records the capture threads a backend would spawn instead of starting them.
struct Spawns {
  std::vector<CaptureParams> calls;
};

SoundHooks recording_hooks(std::shared_ptr<Spawns> spawns, bool aac_ok = true) {
  SoundHooks h;
  h.macos_13_or_later = [] { return true; };
  h.aac_available = [aac_ok] { return aac_ok; };
  h.make_capture = [] { return std::unique_ptr<platform::AudioCapture>(); };
  h.spawn = [spawns](CaptureParams p,
                     std::unique_ptr<platform::AudioCapture>) -> base::Result<void> {
    spawns->calls.push_back(std::move(p));
    return {};
  };
  return h;
}

base::Bytes client_formats(std::vector<AudioFormat> formats, std::uint16_t version = 8) {
  snd::AudioFormatsPdu p;
  p.flags = snd::TSSNDCAPS_ALIVE | snd::TSSNDCAPS_VOLUME;
  p.version = version;
  p.formats = std::move(formats);
  return *snd::encode_audio_formats(p);
}

base::Bytes training_confirm(std::uint16_t ts) {
  // A confirm carries no data; encode_training writes the same layout.
  return snd::encode_training({ts, 0, {}});
}

struct Channel {
  std::shared_ptr<Spawns> spawns = std::make_shared<Spawns>();
  std::unique_ptr<MacSoundFactory> factory;
  std::unique_ptr<tessel::StaticChannelBackend> backend;
  SoundChannelServer& server() { return static_cast<SoundChannelServer&>(*backend); }
  Channel(bool aac, std::uint32_t bitrate = 128000, bool aac_ok = true) {
    SoundSettings s;
    s.enable_aac = aac;
    s.aac_bitrate = bitrate;
    factory = std::make_unique<MacSoundFactory>(s, recording_hooks(spawns, aac_ok));
    backend = factory->build_backend();
  }
};

snd::AudioFormatsPdu server_formats(tessel::StaticChannelBackend& b) {
  auto msgs = b.start();
  EXPECT_TRUE(msgs && msgs->size() == 1u);
  auto pdu = snd::decode_header((*msgs)[0].data);
  EXPECT_TRUE(pdu);
  return *snd::decode_audio_formats(*pdu);
}

TEST(SoundChannel, OfferedFormatsTable) {
  struct Case {
    bool aac;
    std::uint32_t bitrate;
    std::vector<AudioFormat> want;
  } cases[] = {
      {false, 128000, {kPcm}},
      {true, 128000, {kAac, kPcm}},
      {true, 96000, {AudioFormat{snd::WAVE_FORMAT_AAC_MS, 2, 44100, 12000, 4, 16, {}}, kPcm}},
  };
  for (const auto& c : cases) {
    Channel ch(c.aac, c.bitrate);
    auto p = server_formats(*ch.backend);
    EXPECT_EQ(p.formats, c.want) << c.aac << " " << c.bitrate;
    EXPECT_EQ(p.version, tessel::rdpsnd::kServerVersion);
  }
}

TEST(SoundChannel, ChoiceTable) {
  struct Case {
    const char* name;
    bool aac;
    bool aac_ok;
    std::vector<AudioFormat> client;
    std::optional<std::uint16_t> format_no;  // none: no format, no training
    bool use_aac;
  } cases[] = {
      {"aac off, client pcm", false, true, {kAlaw, kPcm}, 1, false},
      {"aac off, client aac+pcm", false, true, {kAac, kPcm}, 1, false},
      {"aac on, client pcm only", true, true, {kPcm}, 0, false},
      {"aac on, client aac then pcm", true, true, {kAac, kPcm}, 0, true},
      {"aac on, client pcm then aac", true, true, {kPcm, kAac}, 0, false},
      {"aac on but no encoder: pcm", true, false, {kAac, kAlaw, kPcm}, 2, false},
      {"aac on, no encoder, no pcm", true, false, {kAac}, std::nullopt, false},
      {"nothing in common", false, true, {kAlaw}, std::nullopt, false},
      {"empty list", false, true, {}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Channel ch(c.aac, 128000, c.aac_ok);
    (void)ch.backend->start();
    auto out = ch.backend->process(client_formats(c.client));
    ASSERT_TRUE(out);
    EXPECT_EQ(ch.server().format_no(), c.format_no);
    if (!c.format_no) {
      EXPECT_TRUE(out->empty());
      continue;
    }
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ(snd::decode_header((*out)[0].data)->msg_type, snd::SNDC_TRAINING);
    // No capture until the client confirms the training.
    EXPECT_TRUE(ch.spawns->calls.empty());
    EXPECT_TRUE(ch.backend->wave(base::Bytes(4116, 1), 0)->empty());
    ASSERT_TRUE(ch.backend->process(training_confirm(0)));
    ASSERT_EQ(ch.spawns->calls.size(), 1u);
    EXPECT_EQ(ch.spawns->calls[0].use_aac, c.use_aac);
    EXPECT_TRUE(ch.server().streaming());
  }
}

TEST(SoundChannel, WavesByClientVersion) {
  for (std::uint16_t version : {6, 8}) {
    Channel ch(false);
    (void)ch.backend->start();
    ASSERT_TRUE(ch.backend->process(client_formats({kAlaw, kPcm}, version)));
    ASSERT_TRUE(ch.backend->process(training_confirm(0)));
    base::Bytes audio(4116);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<std::uint8_t>(i * 7);
    for (int n = 0; n < 3; ++n) {
      auto out = ch.backend->wave(audio, 1000 + n);
      ASSERT_TRUE(out);
      if (version >= 8) {
        ASSERT_EQ(out->size(), 1u);
        auto w = snd::decode_wave2(*snd::decode_header((*out)[0].data));
        ASSERT_TRUE(w);
        EXPECT_EQ(w->format_no, 1);
        EXPECT_EQ(w->block_no, n);
        EXPECT_EQ(w->audio_timestamp, 1000u + n);
        EXPECT_EQ(w->data, audio);
      } else {
        ASSERT_EQ(out->size(), 2u);
        auto info = snd::decode_wave_info(*snd::decode_header((*out)[0].data));
        ASSERT_TRUE(info);
        EXPECT_EQ(info->format_no, 1);
        EXPECT_EQ(info->block_no, n);
        EXPECT_EQ(snd::decode_wave(*info, (*out)[1].data).value(), audio);
      }
    }
    // The client's confirms are counted.
    ASSERT_TRUE(ch.backend->process(snd::encode_wave_confirm({0, 0})));
    EXPECT_EQ(ch.server().stats().confirms, 1u);
    EXPECT_EQ(ch.server().stats().waves_sent, 3u);
  }
}

TEST(SoundChannel, MalformedClientPdusAreIgnored) {
  Channel ch(true);
  (void)ch.backend->start();
  const std::vector<base::Bytes> bad = {
      {},
      {0x07},
      {0x07, 0x00, 0xff, 0xff},
      {0x06, 0x00, 0x01, 0x00, 0x01},
      {0x05, 0x00, 0x00, 0x00},
      {0x7f, 0, 0, 0},
  };
  for (const auto& b : bad) {
    auto out = ch.backend->process(b);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
  }
  EXPECT_TRUE(ch.spawns->calls.empty());
}

TEST(SoundBackend, GenerationTable) {
  // Thread numbers count up with the process-wide counter; a stop moves it on only while the
  // stopping backend still owns it.
  auto spawns = std::make_shared<Spawns>();
  SoundSettings s;
  MacSoundFactory f(s, recording_hooks(spawns));
  auto a = f.build_sound_backend();
  auto b = f.build_sound_backend();
  auto& gen = *f.generation();
  ASSERT_TRUE(a->start(kPcm));
  EXPECT_EQ(a->my_gen(), 1u);
  ASSERT_TRUE(a->start(kPcm));  // start twice: the second supersedes the first
  EXPECT_EQ(a->my_gen(), 2u);
  a->stop();
  EXPECT_EQ(gen.load(), 3u);
  ASSERT_TRUE(a->start(kPcm));
  EXPECT_EQ(a->my_gen(), 4u);
  ASSERT_TRUE(b->start(kPcm));  // a second connection ends the first one's loop
  EXPECT_EQ(b->my_gen(), 5u);
  a->stop();  // superseded: nothing changes
  EXPECT_EQ(gen.load(), 5u);
  b->stop();
  EXPECT_EQ(gen.load(), 6u);
  std::vector<std::uint64_t> gens;
  for (const auto& c : spawns->calls) gens.push_back(c.my_gen);
  EXPECT_EQ(gens, (std::vector<std::uint64_t>{1, 2, 4, 5}));
}

TEST(SoundBackend, OldSystemStreamsNothing) {
  test::LogCapture logs;
  auto spawns = std::make_shared<Spawns>();
  auto hooks = recording_hooks(spawns);
  hooks.macos_13_or_later = [] { return false; };
  MacSoundFactory f(SoundSettings{}, hooks);
  auto a = f.build_sound_backend();
  EXPECT_TRUE(a->start(kPcm));
  EXPECT_TRUE(spawns->calls.empty());
  EXPECT_EQ(f.generation()->load(), 0u);
  EXPECT_EQ(
      logs.count("audio: ScreenCaptureKit audio needs macOS 13+; this session streams no audio"),
      1u);
}

TEST(SoundBackend, ChannelGoneStopsTheLoop) {
  Channel ch(false);
  (void)ch.backend->start();
  ASSERT_TRUE(ch.backend->process(client_formats({kPcm})));
  ASSERT_TRUE(ch.backend->process(training_confirm(0)));
  ASSERT_EQ(ch.factory->generation()->load(), 1u);
  ch.backend.reset();
  EXPECT_EQ(ch.factory->generation()->load(), 2u);
}

// The real capture thread on the sim stand-in: waves reach the factory's wave channel.
TEST(SoundBackend, SimCaptureFeedsTheWaveChannel) {
  SoundHooks hooks;
  hooks.macos_13_or_later = [] { return true; };
  hooks.make_capture = [] {
    platform::SimAudioScript s;
    s.paced = false;
    return platform::make_sim_audio_capture(s);
  };
  MacSoundFactory f(SoundSettings{}, hooks);
  auto [tx, rx] = runtime::bounded_channel<tessel::WaveMessage>(tessel::kWaveChannelCapacity);
  f.set_audio_sender(std::move(tx));
  auto backend = f.build_backend();
  (void)backend->start();
  ASSERT_TRUE(backend->process(client_formats({kPcm})));
  ASSERT_TRUE(backend->process(training_confirm(0)));
  tessel::WaveMessage m;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (rx.try_recv(m) != runtime::TryRecv::Ok && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(m.data.size(), 4116u);
  backend.reset();  // stops the loop; the detached thread ends at its next check
}

}  // namespace
}  // namespace quorix::audio
