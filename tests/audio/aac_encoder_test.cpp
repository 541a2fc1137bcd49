// The AAC encoder over libavcodec's native encoder: packets decoded again with libavcodec's AAC
// decoder carry the tones that went in; packet sizes, buffering across calls, refused bit
// rates and converter failures.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "server/src/aac/aac_encoder.hpp"
#include "tests/audio/log_capture.hpp"
#include "tests/audio/tone.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

namespace quorix::aac {
namespace {

using audio::test::LogCapture;

std::vector<std::uint8_t> stereo_tone(size_t frames, double fl, double fr, double amp, size_t start = 0) {
  std::vector<std::uint8_t> out(frames * 4);
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(start + i) / 44100.0;
    const auto l = static_cast<std::int16_t>(std::lround(amp * 32767 * std::sin(2 * std::numbers::pi * fl * t)));
    const auto r = static_cast<std::int16_t>(std::lround(amp * 32767 * std::sin(2 * std::numbers::pi * fr * t)));
    out[4 * i] = static_cast<std::uint8_t>(l);
    out[4 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(l) >> 8);
    out[4 * i + 2] = static_cast<std::uint8_t>(r);
    out[4 * i + 3] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(r) >> 8);
  }
  return out;
}

// Decodes raw AAC-LC 44.1 kHz stereo access units; returns planar float channels.
struct Decoded {
  std::vector<float> left, right;
  int errors = 0;
};

Decoded decode(const std::vector<base::Bytes>& packets) {
  Decoded d;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  // AudioSpecificConfig: AAC-LC (2), 44.1 kHz (index 4), 2 channels.
  ctx->extradata = static_cast<std::uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
  ctx->extradata[0] = 0x12;
  ctx->extradata[1] = 0x10;
  ctx->extradata_size = 2;
  ctx->sample_rate = 44100;
  av_channel_layout_default(&ctx->ch_layout, 2);
  EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  for (const auto& p : packets) {
    av_new_packet(pkt, static_cast<int>(p.size()));
    std::memcpy(pkt->data, p.data(), p.size());
    if (avcodec_send_packet(ctx, pkt) < 0) ++d.errors;
    av_packet_unref(pkt);
    while (avcodec_receive_frame(ctx, frame) == 0) {
      EXPECT_EQ(frame->nb_samples, 1024);
      EXPECT_EQ(frame->format, AV_SAMPLE_FMT_FLTP);
      auto* l = reinterpret_cast<const float*>(frame->data[0]);
      auto* r = reinterpret_cast<const float*>(frame->data[1]);
      d.left.insert(d.left.end(), l, l + frame->nb_samples);
      d.right.insert(d.right.end(), r, r + frame->nb_samples);
    }
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return d;
}

TEST(AacEncoder, TonesSurviveEncodeAndDecode) {
  auto enc = AacEncoder::create(128000);
  ASSERT_TRUE(enc.ok()) << enc.error().to_string();
  std::vector<base::Bytes> packets;
  // 2 s in 1029-frame chunks, as the capture loop feeds it.
  const size_t chunk = 1029, chunks = 86;
  for (size_t c = 0; c < chunks; ++c) {
    auto out = enc->encode(stereo_tone(chunk, 1000, 3000, 0.5, c * chunk));
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    for (auto& p : *out) {
      EXPECT_GT(p.size(), 0u);
      EXPECT_LE(p.size(), kOutputBufferBytes);
      // Raw access units: no ADTS sync word.
      EXPECT_FALSE(p.size() >= 2 && p[0] == 0xFF && (p[1] & 0xF0) == 0xF0);
      packets.push_back(std::move(p));
    }
  }
  // One packet per 1024 frames fed, less the encoder's delay of a frame or two.
  const size_t fed = chunk * chunks / 1024;
  EXPECT_GE(packets.size(), fed - 3);
  EXPECT_LE(packets.size(), fed);
  auto d = decode(packets);
  EXPECT_EQ(d.errors, 0);
  ASSERT_GT(d.left.size(), 44100u);
  std::span<const float> l(d.left), r(d.right);
  l = l.subspan(8192, 32768);
  r = r.subspan(8192, 32768);
  EXPECT_NEAR(audio::test::peak_frequency(l, 44100, 200, 8000, 10), 1000, 10);
  EXPECT_NEAR(audio::test::peak_frequency(r, 44100, 200, 8000, 10), 3000, 10);
  EXPECT_NEAR(audio::test::tone_amplitude(l, 44100, 1000), 0.5, 0.05);
  EXPECT_NEAR(audio::test::tone_amplitude(r, 44100, 3000), 0.5, 0.05);
  // Little leakage of one channel's tone into the other.
  EXPECT_LT(audio::test::tone_amplitude(l, 44100, 3000), 0.01);
  // Average bit rate near the requested one.
  size_t bytes = 0;
  for (const auto& p : packets) bytes += p.size();
  const double kbps = static_cast<double>(bytes) * 8 / (static_cast<double>(packets.size()) * 1024 / 44100) / 1000;
  std::printf("AAC at 128 kbit/s request: %.1f kbit/s, %zu packets\n", kbps, packets.size());
  EXPECT_GT(kbps, 64);
  EXPECT_LT(kbps, 192);
}

TEST(AacEncoder, ShortInputWaitsInsideTheConverter) {
  auto enc = AacEncoder::create(128000);
  ASSERT_TRUE(enc.ok());
  size_t total = 0;
  // 1023 frames: nothing can be complete.
  auto a = enc->encode(stereo_tone(1023, 440, 440, 0.3));
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->empty());
  // A buffer whose length is not a multiple of 4: the partial frame is ignored.
  auto pcm = stereo_tone(1, 440, 440, 0.3, 1023);
  pcm.resize(7);
  auto b = enc->encode(pcm);
  ASSERT_TRUE(b.ok());
  total += b->size();
  auto empty = enc->encode(std::vector<std::uint8_t>(3));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  for (int i = 0; i < 8; ++i) {
    auto c = enc->encode(stereo_tone(1024, 440, 440, 0.3, 1024 * (i + 1)));
    ASSERT_TRUE(c.ok());
    total += c->size();
  }
  // 9 frames' worth of PCM fed: the encoder's delay holds back at most two.
  EXPECT_GE(total, 7u);
  EXPECT_LE(total, 9u);
}

TEST(AacEncoder, RefusedBitrateWarnsAndStillEncodes) {
  LogCapture logs;
  auto enc = AacEncoder::create(2000000);
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(logs.count("AudioConverter rejected the requested AAC bitrate; using encoder default"), 1u);
  EXPECT_EQ(logs.count("requested_bitrate=2000000"), 1u);
  EXPECT_EQ(logs.count("os_status="), 1u);
  size_t n = 0;
  for (int i = 0; i < 10; ++i) {
    auto c = enc->encode(stereo_tone(1024, 440, 440, 0.3, 1024 * i));
    ASSERT_TRUE(c.ok());
    n += c->size();
  }
  EXPECT_GT(n, 5u);
}

TEST(AacEncoder, ConverterUnavailable) {
  auto enc = AacEncoder::create(platform::AacConverterResult{nullptr, platform::kAacStatusUnavailable}, 128000);
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error().message(),
            fmt::format("AudioConverterNew failed (OSStatus {}); AAC encode unavailable. Falling back to PCM is "
                        "automatic if the client also advertised PCM.",
                        platform::kAacStatusUnavailable));
}

// A converter whose fill fails after one packet: the call's packets are dropped with the error,
// and the encoder stays usable.
class FlakyConverter final : public platform::AacConverter {
 public:
  std::int32_t set_bitrate(std::uint32_t) override { return 0; }
  std::int32_t fill(platform::AacInputProc input, void* user, std::span<std::uint8_t> out, std::uint32_t& packets,
                    std::uint32_t& bytes) override {
    packets = 0;
    bytes = 0;
    if (fail_next_) {
      fail_next_ = false;
      return -50;
    }
    std::uint32_t frames = 1024;
    const std::uint8_t* data = nullptr;
    const std::int32_t st = input(frames, data, user);
    if (st) return st;
    out[0] = 0xAB;
    packets = 1;
    bytes = 1;
    fail_next_ = fail_after_one_;
    return 0;
  }
  bool fail_after_one_ = true;
  bool fail_next_ = false;
};

TEST(AacEncoder, FillFailureDropsThatCallsPackets) {
  auto conv = std::make_unique<FlakyConverter>();
  auto* raw = conv.get();
  auto enc = AacEncoder::create(platform::AacConverterResult{std::move(conv), 0}, 128000);
  ASSERT_TRUE(enc.ok());
  auto r = enc->encode(stereo_tone(2048, 440, 440, 0.3));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "AudioConverterFillComplexBuffer failed (OSStatus -50)");
  raw->fail_after_one_ = false;
  auto again = enc->encode(stereo_tone(2048, 440, 440, 0.3));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 2u);
}

}  // namespace
}  // namespace quorix::aac
