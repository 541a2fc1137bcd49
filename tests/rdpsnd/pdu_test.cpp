#include <gtest/gtest.h>

#include "common/rdp/core/pdu_error.hpp"
#include "common/rdp/rdpsnd/rdpsnd.hpp"

namespace {

using namespace rdp::rdpsnd;
using base::Bytes;
using base::from_hex;
using base::to_hex;

SndPdu header_of(const Bytes& b) {
  auto p = decode_header(b);
  EXPECT_TRUE(p) << p.error().to_string();
  return p ? *p : SndPdu{};
}

// The Server Audio Formats and Version PDU of MS-RDPEA 4.1.1.
const char* kServerFormats =
    "072b900008fb8b00e0f109007027 1f77"
    "00000500ff0500000100020022560000"
    "885801000400100000000600020022 56"
    "000044ac000002000800000007000200"
    "2256000044ac00000200080000000200"
    "020022560000275700000004040020 00"
    "f403070000010000000200ff00000000"
    "c0004000f0000000cc0130ff8801 18ff"
    "11000200225600 00b95600000004 0400"
    "0200f903";

TEST(RdpsndPdu, ServerFormatsGolden) {
  Bytes golden = from_hex(kServerFormats);
  ASSERT_EQ(golden.size(), 148u);
  auto p = decode_audio_formats(header_of(golden));
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->last_block_confirmed, 0xff);
  EXPECT_EQ(p->version, 5);
  ASSERT_EQ(p->formats.size(), 5u);
  EXPECT_EQ(p->formats[0], (AudioFormat{WAVE_FORMAT_PCM, 2, 22050, 88200, 4, 16, {}}));
  EXPECT_EQ(p->formats[1].format_tag, WAVE_FORMAT_ALAW);
  EXPECT_EQ(p->formats[2].format_tag, WAVE_FORMAT_MULAW);
  EXPECT_EQ(p->formats[3].format_tag, WAVE_FORMAT_ADPCM);
  EXPECT_EQ(p->formats[3].extra_data.size(), 32u);
  EXPECT_EQ(p->formats[4].format_tag, 0x11);
  EXPECT_EQ(to_hex(p->formats[4].extra_data), "f903");
  // Re-encoding gives the same bytes but for the header's arbitrary bPad.
  auto again = encode_audio_formats(*p);
  ASSERT_TRUE(again);
  golden[1] = 0;
  EXPECT_EQ(to_hex(*again), to_hex(golden));
}

TEST(RdpsndPdu, AudioFormatIntoExactBuffer) {
  AudioFormat aac{WAVE_FORMAT_AAC_MS, 2, 44100, 16000, 4, 16, {}};
  std::array<std::uint8_t, 18> exact{};
  auto n = encode_audio_format(aac, exact);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 18u);
  EXPECT_EQ(to_hex(exact), "06a1020044ac0000803e0000040010000000");
  std::array<std::uint8_t, 17> small{};
  auto err = encode_audio_format(aac, small);
  ASSERT_FALSE(err);
  EXPECT_TRUE(rdp::is_kind(err.error(), rdp::PduErrorKind::NotEnoughBytes));
  EXPECT_EQ(to_hex(small), std::string(34, '0'));
}

TEST(RdpsndPdu, ClientFormatsRoundTrip) {
  AudioFormatsPdu client{
      TSSNDCAPS_ALIVE | TSSNDCAPS_VOLUME,
      0xFFFFFFFF,
      0x00010000,
      0,
      0,
      8,
      {AudioFormat{}, AudioFormat{0xFFFE, 2, 48000, 192000, 4, 16, Bytes(22, 0xab)}}};
  auto enc = encode_audio_formats(client);
  ASSERT_TRUE(enc);
  auto back = decode_audio_formats(header_of(*enc));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, client);
}

TEST(RdpsndPdu, SmallPdusGolden) {
  struct Case {
    Bytes got;
    const char* hex;
  } cases[] = {
      {encode_close(), "01000000"},
      {encode_volume(0x8000'4000), "030004000040 0080"},
      {encode_pitch(0x10000), "0400040000000100"},
      {encode_quality_mode({HIGH_QUALITY}), "0c00040002000000"},
      {encode_training({0x1234, 1024, {}}), "06000400341200 04"},
      {encode_wave_confirm({0xa116, 2}), "050004 0016a10200"},
  };
  for (auto& c : cases) EXPECT_EQ(to_hex(c.got), to_hex(from_hex(c.hex)));
  Bytes conf = from_hex("0500040016a10200");
  auto wc = decode_wave_confirm(header_of(conf));
  ASSERT_TRUE(wc);
  EXPECT_EQ(*wc, (WaveConfirmPdu{0xa116, 2}));
  Bytes q = encode_quality_mode({MEDIUM_QUALITY});
  EXPECT_EQ(decode_quality_mode(header_of(q))->quality_mode, MEDIUM_QUALITY);
  TrainingPdu t{7, 8, {1, 2, 3}};
  Bytes tb = encode_training(t);
  EXPECT_EQ(*decode_training(header_of(tb)), t);
  Bytes vb = encode_volume(0x1234'5678);
  EXPECT_EQ(*decode_volume(header_of(vb)), 0x1234'5678u);
}

// The 4-byte split: the WaveInfo carries the first four bytes, the Wave PDU the rest behind
// four zero bytes; BodySize counts the whole sample plus eight.
TEST(RdpsndPdu, WaveSplitRoundTrip) {
  for (size_t size : {4u, 5u, 1764u, 65527u}) {
    Bytes audio(size);
    for (size_t i = 0; i < size; ++i) audio[i] = static_cast<std::uint8_t>(i * 7 + 1);
    auto pair = encode_wave(0x0102, 3, 9, audio);
    ASSERT_TRUE(pair) << size;
    auto& [info, wave] = *pair;
    ASSERT_EQ(info.size(), kWaveInfoSize);
    EXPECT_EQ(info[0], SNDC_WAVE);
    EXPECT_EQ(info[2] | (info[3] << 8), static_cast<int>(size + 8));
    EXPECT_EQ(to_hex(base::ByteView(info).subspan(4, 8)), "0201030009000000");
    ASSERT_EQ(wave.size(), size);
    EXPECT_EQ(to_hex(base::ByteView(wave).first(4)), "00000000");
    auto head = decode_wave_info(header_of(info));
    ASSERT_TRUE(head) << head.error().to_string();
    EXPECT_EQ(head->timestamp, 0x0102);
    EXPECT_EQ(head->format_no, 3);
    EXPECT_EQ(head->block_no, 9);
    EXPECT_EQ(head->audio_size, size);
    auto whole = decode_wave(*head, wave);
    ASSERT_TRUE(whole) << whole.error().to_string();
    EXPECT_EQ(*whole, audio);
  }
  EXPECT_FALSE(encode_wave(0, 0, 0, Bytes(3)));
  EXPECT_FALSE(encode_wave(0, 0, 0, Bytes(65528)));
}

// The header of the Wave2 example of MS-RDPEA 4.2.4, with stand-in audio.
TEST(RdpsndPdu, Wave2) {
  Bytes pdu = from_hex("0d00040116a1030002000000c2b8ac0d");
  pdu.resize(4 + 0x104, 0x5a);
  auto w = decode_wave2(header_of(pdu));
  ASSERT_TRUE(w) << w.error().to_string();
  EXPECT_EQ(w->timestamp, 0xa116);
  EXPECT_EQ(w->format_no, 3);
  EXPECT_EQ(w->block_no, 2);
  EXPECT_EQ(w->audio_timestamp, 0x0dacb8c2u);
  EXPECT_EQ(w->data.size(), 0x104u - 12);
  auto again = encode_wave2(*w);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, pdu);
}

TEST(RdpsndPdu, MalformedInputIsRefused) {
  struct Case {
    const char* what;
    const char* hex;
  } headers[] = {
      {"short header", "0700"},
      {"body past the input",
       "07000800"
       "00000000"},
      {"wave info cut",
       "02001000"
       "0000000000"},
  };
  for (auto& c : headers) EXPECT_FALSE(decode_header(from_hex(c.hex))) << c.what;

  struct BodyCase {
    const char* what;
    Bytes pdu;
  } formats[] = {
      // wNumberOfFormats 0xffff with an empty list: refused before reserving.
      {"huge count", from_hex("07001400000000000000000000000000"
                              "0000ffff00050000")},
      {"cbSize past the body", from_hex("0700280000000000000000000000000000000100000500"
                                        "00"
                                        "010002002256000088580100040010000400"
                                        "aabb")},
      {"truncated fixed part", from_hex("070004000000000000")},
  };
  for (auto& c : formats) EXPECT_FALSE(decode_audio_formats(header_of(c.pdu))) << c.what;

  Bytes small_info = from_hex(
      "0200080000000000000000000000"
      "0000");
  EXPECT_FALSE(decode_wave_info(header_of(small_info)));      // BodySize 8 < 12
  Bytes info = from_hex("020014000100020003000000aabbccdd");  // 12 bytes of audio
  auto head = decode_wave_info(header_of(info));
  ASSERT_TRUE(head);
  EXPECT_FALSE(decode_wave(*head, from_hex("00000000"
                                           "01020304050607")));  // one byte short
  Bytes confirm = from_hex("050002001600");
  EXPECT_FALSE(decode_wave_confirm(header_of(confirm)));
  EXPECT_FALSE(decode_volume(header_of(encode_pitch(1))));
  Bytes cut = from_hex("0100020044ac");
  base::ByteReader r(cut, "AUDIO_FORMAT");
  EXPECT_FALSE(read_audio_format(r));
}

}  // namespace

namespace {

// The Training Confirm example of MS-RDPEA 4.1.4; the confirm echoes the training's fields.
TEST(RdpsndPdu, TrainingConfirmGolden) {
  Bytes golden = from_hex("06550400da890004");
  auto t = decode_training(header_of(golden));
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(*t, (TrainingPdu{0x89da, 0x0400, {}}));
  golden[1] = 0;  // bPad is arbitrary
  EXPECT_EQ(to_hex(encode_training(*t)), to_hex(golden));
}

}  // namespace
