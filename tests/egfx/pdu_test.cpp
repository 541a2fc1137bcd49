#include <gtest/gtest.h>

#include "common/rdp/core/pdu_error.hpp"
#include "common/rdp/egfx/avc.hpp"
#include "common/rdp/egfx/egfx.hpp"
#include "common/rdp/egfx/segmented.hpp"

namespace {

using namespace rdp::egfx;
using base::Bytes;
using base::from_hex;
using base::to_hex;

Bytes enc(const Pdu& p) {
  auto r = encode_pdu(p);
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? *r : Bytes{};
}

// Byte layouts worked out field by field from MS-RDPEGFX 2.2.1 and 2.2.2 (little-endian,
// RDPGFX_HEADER = cmdId, flags, pduLength).
TEST(EgfxPdu, GoldenEncodings) {
  struct Case {
    const char* name;
    Pdu pdu;
    const char* hex;
  } cases[] = {
      {"CreateSurface 1024x768 XRGB", CreateSurface{1, 1024, 768, GFX_PIXEL_FORMAT_XRGB_8888},
       "090000000f000000"
       "0100"
       "0004"
       "0003"
       "20"},
      {"DeleteSurface", DeleteSurface{7},
       "0a0000000a000000"
       "0700"},
      {"MapSurfaceToOutput", MapSurfaceToOutput{1, 0x10, 0x20},
       "0f00000014000000"
       "0100"
       "0000"
       "10000000"
       "20000000"},
      {"StartFrame", StartFrame{make_timestamp(13, 45, 30, 500), 42},
       "0b00000010000000"
       "f4796d03"
       "2a000000"},
      {"EndFrame", EndFrame{42},
       "0c0000000c000000"
       "2a000000"},
      {"FrameAcknowledge", FrameAcknowledge{0, 42, 100},
       "0d00000014000000"
       "00000000"
       "2a000000"
       "64000000"},
      {"FrameAcknowledge suspend", FrameAcknowledge{SUSPEND_FRAME_ACKNOWLEDGEMENT, 1, 1},
       "0d00000014000000"
       "ffffffff"
       "01000000"
       "01000000"},
      {"QoeFrameAcknowledge", QoeFrameAcknowledge{42, 0x01020304, 5, 0},
       "1600000014000000"
       "2a000000"
       "04030201"
       "0500"
       "0000"},
      {"EvictCacheEntry", EvictCacheEntry{9},
       "080000000a000000"
       "0900"},
      {"DeleteEncodingContext", DeleteEncodingContext{1, 3},
       "030000000e000000"
       "0100"
       "03000000"},
      {"SolidFill red, one rect", SolidFill{1, {0, 0, 255, 255}, {{0, 0, 64, 32}}},
       "0400000018000000"
       "0100"
       "0000ffff"
       "0100"
       "0000"
       "0000"
       "4000"
       "2000"},
      {"SurfaceToSurface, a negative point", SurfaceToSurface{1, 2, {0, 0, 16, 16}, {{-8, 4}}},
       "050000001a000000"
       "0100"
       "0200"
       "0000000010001000"
       "0100"
       "f8ff"
       "0400"},
      {"SurfaceToCache", SurfaceToCache{1, 0x0102030405060708ull, 3, {1, 2, 3, 4}},
       "060000001c000000"
       "0100"
       "0807060504030201"
       "0300"
       "0100020003000400"},
      {"CacheToSurface", CacheToSurface{3, 1, {{10, 20}, {30, 40}}},
       "0700000016000000"
       "0300"
       "0100"
       "0200"
       "0a001400"
       "1e002800"},
      {"CacheImportReply", CacheImportReply{{1, 2, 3}}, "110000001000000003000100020003 00"},
      {"CacheImportOffer", CacheImportOffer{{{0x1122334455667788ull, 4096}}},
       "100000001600000001008877665544332211"
       "00100000"},
      // The advertise our client sends: 8.1 with SMALL_CACHE | AVC420_ENABLED, then 8.
      {"CapsAdvertise 8.1 + 8",
       CapsAdvertise{{{RDPGFX_CAPVERSION_81, 0x12, {}}, {RDPGFX_CAPVERSION_8, 0x02, {}}}},
       "1200000022000000"
       "0200"
       "05010800"
       "04000000"
       "12000000"
       "04000800"
       "04000000"
       "02000000"},
      {"CapsConfirm 10.7 AVC_DISABLED", CapsConfirm{{RDPGFX_CAPVERSION_107, 0x20, {}}},
       "130000001400000001070a000400000020000000"},
      {"CapsConfirm 10.1 (16 reserved bytes)", CapsConfirm{{RDPGFX_CAPVERSION_101, 0, {}}},
       "1300000020000000"
       "00010a00"
       "10000000"
       "00000000000000000000000000000000"},
      {"WireToSurface1 planar",
       WireToSurface1{
           1, RDPGFX_CODECID_PLANAR, GFX_PIXEL_FORMAT_XRGB_8888, {0, 0, 2, 2}, from_hex("aabb")},
       "010000001b000000"
       "0100"
       "0a00"
       "20"
       "0000000002000200"
       "02000000"
       "aabb"},
      {"WireToSurface2 progressive",
       WireToSurface2{1, RDPGFX_CODECID_CAPROGRESSIVE, 5, GFX_PIXEL_FORMAT_ARGB_8888,
                      from_hex("cc")},
       "0200000016000000"
       "0100"
       "0900"
       "05000000"
       "21"
       "01000000"
       "cc"},
  };
  for (auto& c : cases) {
    std::string want = c.hex;
    std::erase(want, ' ');
    EXPECT_EQ(to_hex(enc(c.pdu)), want) << c.name;
    auto back = decode_pdu(from_hex(want));
    ASSERT_TRUE(back) << c.name << ": " << back.error().to_string();
    EXPECT_EQ(*back, c.pdu) << c.name;
  }
}

TEST(EgfxPdu, ResetGraphicsIsPaddedTo340Bytes) {
  ResetGraphics p{1920, 1080, {{0, 0, 1919, 1079, 1}}};
  Bytes b = enc(p);
  ASSERT_EQ(b.size(), 340u);
  EXPECT_EQ(to_hex(base::ByteView(b).first(40)),
            "0e00000054010000"
            "80070000"
            "38040000"
            "01000000"
            "00000000"
            "00000000"
            "7f070000"
            "37040000"
            "01000000");
  for (size_t i = 40; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << i;
  auto back = decode_pdu(b);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(std::get<ResetGraphics>(*back), p);
}

TEST(EgfxPdu, EveryPduRoundTripsInOneMessage) {
  std::vector<Pdu> pdus = {
      CapsAdvertise{
          {{RDPGFX_CAPVERSION_8, 0x3, {}},
           {RDPGFX_CAPVERSION_81, RDPGFX_CAPS_FLAG_AVC420_ENABLED | kCapsFlagHevcWish, {}},
           {RDPGFX_CAPVERSION_10, RDPGFX_CAPS_FLAG_AVC_DISABLED, {}},
           {RDPGFX_CAPVERSION_101, 0, {}},
           {RDPGFX_CAPVERSION_102, 2, {}},
           {RDPGFX_CAPVERSION_103, RDPGFX_CAPS_FLAG_AVC_THINCLIENT, {}},
           {RDPGFX_CAPVERSION_104, 0, {}},
           {RDPGFX_CAPVERSION_105, 0, {}},
           {RDPGFX_CAPVERSION_106, 0, {}},
           {RDPGFX_CAPVERSION_107, RDPGFX_CAPS_FLAG_SCALEDMAP_DISABLE, {}},
           {0x000B0000, 0, Bytes{1, 2, 3}}}},
      CapsConfirm{{RDPGFX_CAPVERSION_81, 0x12, {}}},
      ResetGraphics{800, 600, {{0, 0, 399, 599, 1}, {400, 0, 799, 599, 0}}},
      CreateSurface{3, 800, 600, GFX_PIXEL_FORMAT_ARGB_8888},
      MapSurfaceToOutput{3, 0, 0},
      MapSurfaceToScaledOutput{3, 1, 2, 1600, 1200},
      MapSurfaceToWindow{3, 0xDEADBEEFull, 800, 600},
      MapSurfaceToScaledWindow{3, 7, 800, 600, 400, 300},
      StartFrame{1, 2},
      WireToSurface1{3,
                     RDPGFX_CODECID_AVC420,
                     GFX_PIXEL_FORMAT_XRGB_8888,
                     {0, 0, 800, 600},
                     Bytes(3000, 0x5A)},
      WireToSurface2{3, RDPGFX_CODECID_CAPROGRESSIVE, 9, GFX_PIXEL_FORMAT_XRGB_8888, {}},
      DeleteEncodingContext{3, 9},
      SolidFill{3, {1, 2, 3, 4}, {{0, 0, 1, 1}, {5, 5, 10, 10}}},
      SurfaceToSurface{3, 3, {0, 0, 10, 10}, {{100, 100}, {-1, -1}}},
      SurfaceToCache{3, 77, 1, {0, 0, 64, 64}},
      CacheToSurface{1, 3, {{0, 0}}},
      EvictCacheEntry{1},
      CacheImportOffer{{{1, 2}, {3, 4}}},
      CacheImportReply{{}},
      EndFrame{2},
      FrameAcknowledge{1, 2, 3},
      QoeFrameAcknowledge{2, 3, 4, 5},
      DeleteSurface{3},
  };
  Bytes all;
  for (const auto& p : pdus) {
    Bytes b = enc(p);
    all.insert(all.end(), b.begin(), b.end());
  }
  auto back = decode_pdus(all);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, pdus);
}

TEST(EgfxPdu, MalformedInputIsRefused) {
  struct Case {
    const char* what;
    const char* hex;
    const char* error;  // a phrase the error must contain
  } cases[] = {
      {"one byte", "09", "not enough bytes"},
      {"short header", "0900000f00", "not enough bytes"},
      {"pduLength under the header", "0a00000004000000", "shorter than the header"},
      {"pduLength past the data", "0a0000000b0000000700", "pduLength"},
      {"unknown cmdId", "99000000080000000000", "cmdId"},
      {"truncated body", "0a000000090000000700", "not enough bytes"},
      {"CreateSurface bad pixel format", "090000000f0000000100000400031f", "pixelFormat"},
      {"CreateSurface over 32766", "090000000f0000000100ff7f000320", "32766"},
      {"ResetGraphics not 340 bytes", "0e00000014000000800700003804000000000000", "340"},
      {"SolidFill count past the PDU",
       "040000000e000000010000000000"
       "0200",
       "fillRectCount"},
      {"SolidFill inverted rect", "040000001800000001000000000001001000000008000000", "inverted"},
      {"SurfaceToSurface count past the PDU", "05000000160000000100020000000000100010000500",
       "destPtsCount"},
      {"CacheImportOffer over 5462 entries",
       "100000000a000000"
       "5715",
       "5462"},
      {"CacheImportReply count past the PDU",
       "110000000c000000"
       "0300"
       "0100",
       "importedEntriesCount"},
      {"CapsAdvertise count past the PDU",
       "120000000a000000"
       "0500",
       "capsSetCount"},
      {"CapsAdvertise huge capsDataLength",
       "1200000012000000"
       "0100"
       "04000800"
       "ffffff00",
       "capsDataLength"},
      {"CapsConfirm capsData truncated",
       "1300000010000000"
       "04000800"
       "04000000",
       "not enough bytes"},
      {"WireToSurface1 bitmapDataLength past the PDU",
       "0100000019000000"
       "0100"
       "0b00"
       "20"
       "0000000010001000"
       "ffffff00",
       "bitmapData"},
      {"WireToSurface1 inverted destRect",
       "0100000019000000"
       "0100"
       "0b00"
       "20"
       "1000000000001000"
       "00000000",
       "inverted"},
      {"WireToSurface2 bitmapDataLength past the PDU",
       "0200000013000000"
       "0100"
       "0900"
       "01000000"
       "20"
       "05000000",
       "bitmapData"},
  };
  for (auto& c : cases) {
    auto r = decode_pdus(from_hex(c.hex));
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos)
        << c.what << ": " << r.error().to_string();
  }
  // Trailing bytes that do not make a whole PDU after a good one.
  Bytes two = enc(EndFrame{1});
  two.push_back(0x0c);
  EXPECT_FALSE(decode_pdus(two));
  // decode_pdu needs exactly one PDU.
  Bytes one = enc(EndFrame{1});
  one.push_back(0);
  EXPECT_FALSE(decode_pdu(one));
}

TEST(EgfxPdu, EncoderRefusesWhatTheWireCannotCarry) {
  struct Case {
    const char* what;
    Pdu pdu;
  } cases[] = {
      {"ResetGraphics 17 monitors", ResetGraphics{800, 600, std::vector<MonitorDef>(17)}},
      {"ResetGraphics zero width", ResetGraphics{0, 600, {}}},
      {"ResetGraphics over 32766", ResetGraphics{32767, 600, {}}},
      {"CreateSurface pixel format", CreateSurface{1, 1, 1, 0x99}},
      {"CacheImportReply 5463 slots", CacheImportReply{std::vector<std::uint16_t>(5463)}},
      {"SolidFill inverted", SolidFill{1, {}, {{10, 0, 0, 10}}}},
  };
  for (auto& c : cases) {
    base::ByteWriter w;
    w.u8(0xAA);
    EXPECT_FALSE(write_pdu(w, c.pdu)) << c.what;
    EXPECT_EQ(w.size(), 1u) << c.what << ": nothing appended";
  }
}

TEST(EgfxCaps, SetsKeepUnknownLayoutsAndNameFlags) {
  // A known version with an unexpected data length, and an unknown version: kept raw.
  Bytes pdu = from_hex(
      "1200000024000000"
      "0200"
      "02000a00"
      "08000000"
      "2000000000000000"
      "00000c00"
      "02000000"
      "abcd");
  auto r = decode_pdu(pdu);
  ASSERT_TRUE(r) << r.error().to_string();
  auto& adv = std::get<CapsAdvertise>(*r);
  ASSERT_EQ(adv.sets.size(), 2u);
  EXPECT_EQ(adv.sets[0].raw, from_hex("2000000000000000"));
  EXPECT_EQ(adv.sets[1].raw, from_hex("abcd"));
  EXPECT_EQ(enc(adv), pdu);
  EXPECT_EQ(capability_flags_of(RDPGFX_CAPVERSION_81) & RDPGFX_CAPS_FLAG_AVC420_ENABLED,
            RDPGFX_CAPS_FLAG_AVC420_ENABLED);
  EXPECT_EQ(capability_flags_of(RDPGFX_CAPVERSION_8) & RDPGFX_CAPS_FLAG_AVC420_ENABLED, 0u);
  EXPECT_EQ(capability_flags_of(RDPGFX_CAPVERSION_107) & RDPGFX_CAPS_FLAG_SCALEDMAP_DISABLE,
            RDPGFX_CAPS_FLAG_SCALEDMAP_DISABLE);
  EXPECT_EQ(version_name(RDPGFX_CAPVERSION_105), "10.5");
  EXPECT_EQ(version_name(0x000B0000), "0x000b0000");
}

TEST(EgfxAvc, Avc420StreamLayoutAndRoundTrip) {
  Avc420Metablock meta{{{0, 0, 64, 64}, {64, 0, 128, 16}}, {{22, false, 100}, {30, true, 90}}};
  Bytes bits = from_hex("0000000167");
  auto b = encode_avc420_stream(meta, bits);
  ASSERT_TRUE(b);
  EXPECT_EQ(to_hex(*b),
            "02000000"
            "0000000040004000"
            "4000000080001000"
            "1664"
            "9e5a"
            "0000000167");
  auto s = decode_avc420_stream(*b);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->meta, meta);
  EXPECT_EQ(to_hex(s->bitstream), "0000000167");

  // The one-copy WireToSurface1 writer gives what the generic encoder gives.
  base::ByteWriter w;
  ASSERT_TRUE(
      write_avc420_wire_to_surface(w, 1, GFX_PIXEL_FORMAT_XRGB_8888, {0, 0, 128, 64}, meta, bits));
  EXPECT_EQ(w.buffer(),
            enc(WireToSurface1{
                1, RDPGFX_CODECID_AVC420, GFX_PIXEL_FORMAT_XRGB_8888, {0, 0, 128, 64}, *b}));

  EXPECT_FALSE(encode_avc420_stream({{{0, 0, 1, 1}}, {}}, bits)) << "lists of different length";
  EXPECT_FALSE(encode_avc420_stream({{{0, 0, 1, 1}}, {{64, false, 100}}}, bits)) << "qp over 63";
}

TEST(EgfxAvc, MalformedStreamsAreRefused) {
  struct Case {
    const char* what;
    const char* hex;
    bool avc444;
  } cases[] = {
      {"420: empty", "", false},
      {"420: region count past the data",
       "05000000"
       "0000000010001000"
       "1664",
       false},
      {"420: count over the cap", "ffffffff", false},
      {"420: inverted region",
       "01000000"
       "1000000000001000"
       "1664",
       false},
      {"444: empty", "", true},
      {"444: LC 3", "000000c0", true},
      {"444: first size past the data",
       "10000000"
       "00000000",
       true},
      {"444: LC 0 without a second stream",
       "04000000"
       "00000000",
       true},
      {"444: LC 1 with bytes after",
       "04000040"
       "00000000"
       "ff",
       true},
      {"444: bad embedded stream",
       "04000000"
       "01000000"
       "00000000",
       true},
  };
  for (auto& c : cases) {
    Bytes in = from_hex(c.hex);
    bool ok = c.avc444 ? bool(decode_avc444_stream(in)) : bool(decode_avc420_stream(in));
    EXPECT_FALSE(ok) << c.what;
  }
}

TEST(EgfxAvc, Avc444HeaderCarriesOneOrTwoStreams) {
  Bytes luma = *encode_avc420_stream({{{0, 0, 16, 16}}, {{20, false, 100}}}, from_hex("01"));
  Bytes chroma = *encode_avc420_stream({}, from_hex("0203"));
  struct Case {
    std::uint8_t lc;
    Bytes s2;
  } cases[] = {{kAvc444LumaAndChroma, chroma}, {kAvc444LumaOnly, {}}, {kAvc444ChromaOnly, {}}};
  for (auto& c : cases) {
    base::ByteWriter w;
    ASSERT_TRUE(write_avc444_stream(w, c.lc, luma, c.s2));
    EXPECT_EQ(w.buffer()[3] >> 6, c.lc);
    auto s = decode_avc444_stream(w.buffer());
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(s->lc, c.lc);
    EXPECT_EQ(to_hex(s->stream1.bitstream), "01");
    EXPECT_EQ(s->stream2.has_value(), c.lc == kAvc444LumaAndChroma);
    if (s->stream2) {
      EXPECT_EQ(to_hex(s->stream2->bitstream), "0203");
    }
  }
  base::ByteWriter w;
  EXPECT_FALSE(write_avc444_stream(w, kAvc444LumaOnly, luma, chroma));
}

TEST(EgfxSegmented, SingleAndMultipartRoundTrip) {
  EXPECT_EQ(to_hex(wrap_segmented(from_hex("0c0000000c0000002a000000"))),
            "e004"
            "0c0000000c0000002a000000");
  for (size_t n :
       {size_t{0}, size_t{1}, kMaxSegmentData, kMaxSegmentData + 1, 2 * kMaxSegmentData + 10}) {
    Bytes payload(n);
    for (size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    Bytes wrapped = wrap_segmented(payload);
    EXPECT_EQ(wrapped[0], n <= kMaxSegmentData ? DEBLOCK_SINGLE : DEBLOCK_MULTIPART) << n;
    auto back = unwrap_segmented(wrapped);
    ASSERT_TRUE(back) << n << ": " << back.error().to_string();
    EXPECT_EQ(*back, payload) << n;
  }
  // The multipart layout: count, total, then (size, header 0x04, data) per segment.
  Bytes big(kMaxSegmentData + 2, 0x11);
  Bytes w = wrap_segmented(big);
  EXPECT_EQ(to_hex(base::ByteView(w).first(12)),
            "e1"
            "0200"
            "01000100"
            "00000100"
            "04");
  EXPECT_EQ(w.size(), 7u + 2 * 5 + big.size());
}

TEST(EgfxSegmented, MalformedInputIsRefused) {
  struct Case {
    const char* what;
    const char* hex;
    const char* error;
  } cases[] = {
      {"empty", "", "not enough bytes"},
      {"unknown descriptor", "e204", "descriptor"},
      {"single without a bulk header", "e0", "not enough bytes"},
      {"single compressed, no decompressor", "e024aabb", "compressed"},
      {"multipart no segments",
       "e1"
       "0000"
       "00000000",
       "no segments"},
      {"multipart total over the cap",
       "e1"
       "0100"
       "01008000"
       "02000000"
       "04aa",
       "cap"},
      {"multipart segment past the data",
       "e1"
       "0100"
       "01000000"
       "09000000"
       "04aa",
       "segment 0"},
      {"multipart total smaller",
       "e1"
       "0100"
       "01000000"
       "03000000"
       "04aabb",
       "uncompressedSize"},
      {"multipart total larger",
       "e1"
       "0100"
       "05000000"
       "02000000"
       "04aa",
       "uncompressedSize"},
      {"multipart count past the data",
       "e1"
       "0300"
       "01000000"
       "02000000"
       "04aa",
       "segmentArray"},
      {"multipart trailing bytes",
       "e1"
       "0100"
       "01000000"
       "02000000"
       "04aa"
       "ff",
       "after"},
      {"multipart empty segment",
       "e1"
       "0100"
       "00000000"
       "00000000"
       "00",
       "not enough bytes"},
  };
  for (auto& c : cases) {
    auto r = unwrap_segmented(from_hex(c.hex));
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos)
        << c.what << ": " << r.error().to_string();
  }
}

}  // namespace
