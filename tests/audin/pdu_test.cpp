#include <gtest/gtest.h>

#include "common/rdp/audin/audin.hpp"
#include "common/rdp/core/pdu_error.hpp"

namespace {

using namespace rdp::audin;
using base::Bytes;
using base::from_hex;
using base::to_hex;

const AudioFormat kMono{rdp::rdpsnd::WAVE_FORMAT_PCM, 1, 44100, 88200, 2, 16, {}};
const AudioFormat kStereo{rdp::rdpsnd::WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, {}};

// The start of the Server Sound Formats example of MS-RDPEAI 4.1.3 (its first entry, with
// NumFormats cut to 1): the server's cbSizeFormatsPacket is arbitrary and read as given.
TEST(AudinPdu, ServerFormatsExampleStart) {
  Bytes pdu = from_hex(
      "02150000000000008001000200"
      "44ac000010b10200040010000000");
  pdu[1] = 1;
  auto p = decode_formats(pdu);
  ASSERT_TRUE(p) << p.error().to_string();
  ASSERT_EQ(p->formats.size(), 1u);
  EXPECT_EQ(p->formats[0], kStereo);
  EXPECT_EQ(p->cb_size_formats_packet, 0x80000000u);
}

TEST(AudinPdu, GoldenEncodings) {
  struct Case {
    Bytes got;
    const char* hex;
  } cases[] = {
      {encode_version(SNDIN_VERSION_Version_1), "0101000000"},
      {encode_open_reply(0), "0400000000"},
      {encode_incoming_data(), "05"},
      {encode_data(from_hex("0102")), "060102"},
      {encode_format_change(1), "0701000000"},
      // Two formats, cbSizeFormatsPacket as the server sends it (36, the list's length).
      {*encode_formats({{kMono, kStereo}, 36}),
       "020200000024000000"
       "0100010044ac000088580100020010000000"
       "0100020044ac000010b10200040010000000"},
      // The client's value: the whole PDU without ExtraData.
      {*encode_formats({{kMono}, std::nullopt}),
       "02010000001b0000000100010044ac000088580100020010000000"},
      {*encode_open({441, 1, kStereo}), "03b9010000010000000100020044ac000010b10200040010000000"},
  };
  for (auto& c : cases) EXPECT_EQ(to_hex(c.got), c.hex);
}

TEST(AudinPdu, RoundTrips) {
  FormatsPdu formats{{kMono, AudioFormat{0xFFFE, 2, 48000, 192000, 4, 16, Bytes(22, 0x11)}}, 63};
  auto f = decode_formats(*encode_formats(formats));
  ASSERT_TRUE(f) << f.error().to_string();
  EXPECT_EQ(*f, formats);
  OpenPdu open{480, 1, formats.formats[1]};
  auto o = decode_open(*encode_open(open));
  ASSERT_TRUE(o) << o.error().to_string();
  EXPECT_EQ(*o, open);
  EXPECT_EQ(*decode_version(encode_version(2)), 2u);
  EXPECT_EQ(*decode_open_reply(encode_open_reply(0x80004005)), 0x80004005u);
  EXPECT_EQ(*decode_format_change(encode_format_change(3)), 3u);
  EXPECT_TRUE(decode_incoming_data(encode_incoming_data()));
  Bytes data = encode_data(from_hex("aabbcc"));
  EXPECT_EQ(to_hex(*decode_data(data)), "aabbcc");
  EXPECT_EQ(*message_id(data), MSG_SNDIN_DATA);
}

TEST(AudinPdu, MalformedInputIsRefused) {
  struct Case {
    const char* what;
    const char* hex;
  } formats[] = {
      {"empty", ""},
      {"wrong id", "0100000000"},
      {"no cbSizeFormatsPacket", "0201000000"},
      {"count over the cap", "02ffffffff00000000"},
      {"count past the PDU",
       "020200000000000000"
       "0100010044ac000088580100020010000000"},
      {"cbSize past the PDU",
       "020100000000000000"
       "0100010044ac0000885801000200100002"
       "00aa"},
  };
  for (auto& c : formats) EXPECT_FALSE(decode_formats(from_hex(c.hex))) << c.what;
  EXPECT_FALSE(message_id({}));
  EXPECT_FALSE(decode_version(from_hex("010100")));
  EXPECT_FALSE(
      decode_open(from_hex("03b901000001000000"
                           "01000200")));
  EXPECT_FALSE(decode_open_reply(from_hex("04")));
  EXPECT_FALSE(decode_format_change(from_hex("070100")));
  EXPECT_FALSE(decode_data(from_hex("05")));
  EXPECT_FALSE(decode_incoming_data(from_hex("06")));
}

}  // namespace
