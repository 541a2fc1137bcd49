// The dynamic sound channels of the lossy audio path: the reliable channel's format handshake
// (formats, Quality Mode, Training, Training Confirm) and the format number it publishes; the
// lossy channel sends nothing and publishes nothing.
#include "server/rdp/server/multitransport/audio_dvc.hpp"

#include <gtest/gtest.h>

#include "common/rdp/core/encodable.hpp"

namespace {

namespace snd = rdp::rdpsnd;
using tessel::multitransport::AudioLossyDvc;
using tessel::multitransport::kNoAudioFormat;

const snd::AudioFormat kPcm{snd::WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, {}};
const snd::AudioFormat kAac{snd::WAVE_FORMAT_AAC_MS, 2, 44100, 16000, 4, 16, {}};

base::Bytes bytes_of(const tessel::dvc::DynamicChannelMessage& m) {
  return std::move(rdp::encode_to_vec(*m)).value();
}

base::Bytes client_formats(const std::vector<snd::AudioFormat>& f) {
  snd::AudioFormatsPdu p;
  p.version = 8;
  p.formats = f;
  return std::move(snd::encode_audio_formats(p)).value();
}

base::Bytes training_confirm() { return snd::encode_training({0, 0, {}}); }

struct Reliable {
  std::shared_ptr<std::atomic<std::uint32_t>> cell =
      std::make_shared<std::atomic<std::uint32_t>>(kNoAudioFormat);
  AudioLossyDvc dvc{"AUDIO_PLAYBACK_DVC", {kAac, kPcm}, cell, false};
};

}  // namespace

TEST(AudioLossyDvc, StartSendsServerFormatsOnlyOnTheReliableChannel) {
  Reliable r;
  auto out = r.dvc.start(4);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0]->name(), "RdpsndDvcPdu");
  auto pdu = snd::decode_audio_formats(*snd::decode_header(bytes_of((*out)[0])));
  ASSERT_TRUE(pdu);
  EXPECT_EQ(pdu->version, 8);
  EXPECT_EQ(pdu->formats, (std::vector<snd::AudioFormat>{kAac, kPcm}));
  AudioLossyDvc lossy("AUDIO_PLAYBACK_LOSSY_DVC", {}, nullptr, true);
  auto none = lossy.start(5);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(AudioLossyDvc, TrainingConfirmPublishesTheChosenFormat) {
  struct Case {
    std::vector<snd::AudioFormat> client;
    std::uint32_t published;
  };
  for (const Case& c : {Case{{kPcm, kAac}, 1}, Case{{kPcm}, 0}, Case{{kAac, kPcm, kAac}, 0},
                        Case{{}, kNoAudioFormat}}) {
    Reliable r;
    ASSERT_TRUE(r.dvc.process(4, client_formats(c.client)));
    EXPECT_EQ(r.cell->load(), kNoAudioFormat) << "nothing is published before the training";
    auto training = r.dvc.process(4, snd::encode_quality_mode({snd::HIGH_QUALITY}));
    ASSERT_TRUE(training);
    ASSERT_EQ(training->size(), 1u);
    auto t = snd::decode_training(*snd::decode_header(bytes_of((*training)[0])));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->timestamp, 0);
    EXPECT_EQ(t->data, base::Bytes(1024, 0));
    auto none = r.dvc.process(4, training_confirm());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(r.cell->load(), c.published) << c.client.size();
    EXPECT_TRUE(r.dvc.training_confirmed());
    if (c.published != kNoAudioFormat) {
      EXPECT_EQ(r.dvc.chosen_format(), c.client[c.published]);
    }
  }
}

TEST(AudioLossyDvc, ConfirmBeforeFormatsAndOnTheLossyChannelPublishNothing) {
  Reliable r;
  ASSERT_TRUE(r.dvc.process(4, training_confirm()));
  EXPECT_EQ(r.cell->load(), kNoAudioFormat);
  auto cell = std::make_shared<std::atomic<std::uint32_t>>(kNoAudioFormat);
  // Even handed a cell, the lossy channel never publishes: it carries data only.
  AudioLossyDvc lossy("AUDIO_PLAYBACK_LOSSY_DVC", {}, cell, true);
  ASSERT_TRUE(lossy.process(5, client_formats({kAac})));
  ASSERT_TRUE(lossy.process(5, training_confirm()));
  EXPECT_EQ(cell->load(), kNoAudioFormat);
}

TEST(AudioLossyDvc, MalformedClientPduIsADecodeError) {
  Reliable r;
  for (const base::Bytes& bad :
       {base::Bytes{}, base::Bytes{0x07, 0x00}, base::Bytes{0x07, 0x00, 0x40, 0x00, 1, 2}}) {
    EXPECT_FALSE(r.dvc.process(4, bad)) << bad.size();
  }
  EXPECT_EQ(r.cell->load(), kNoAudioFormat);
}

TEST(AudioLossyDvc, NewClientFormatsWithdrawThePublishedNumberUntilTheNextTraining) {
  Reliable r;
  ASSERT_TRUE(r.dvc.process(4, client_formats({kPcm, kAac})));
  ASSERT_TRUE(r.dvc.process(4, training_confirm()));
  ASSERT_EQ(r.cell->load(), 1u);
  for (const auto& again : {std::vector<snd::AudioFormat>{kPcm}, std::vector<snd::AudioFormat>{}}) {
    ASSERT_TRUE(r.dvc.process(4, client_formats(again)));
    EXPECT_EQ(r.cell->load(), kNoAudioFormat)
        << "a number for the old list is never used with the new one";
    EXPECT_FALSE(r.dvc.training_confirmed());
  }
  ASSERT_TRUE(r.dvc.process(4, client_formats({kPcm})));
  ASSERT_TRUE(r.dvc.process(4, training_confirm()));
  EXPECT_EQ(r.cell->load(), 0u);
}
