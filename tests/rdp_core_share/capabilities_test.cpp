#include "common/rdp/core/capabilities.hpp"

#include <gtest/gtest.h>

namespace {

using namespace rdp::core;
using base::Bytes;

Bytes encode_one(const CapabilitySet& s) {
  base::ByteWriter w;
  EXPECT_TRUE(encode_capability_set(s, w));
  return w.take();
}

CapabilitySet decode_one(const Bytes& b) {
  base::ByteReader r(b);
  auto s = read_capability_set(r);
  EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
  EXPECT_TRUE(r.empty());
  return s ? *s : CapabilitySet{};
}

// Every modelled set with non-default values, and its encoded length (lengthCapability).
std::vector<std::pair<CapabilitySet, size_t>> all_sets() {
  GeneralCapability g{1, 3, 0x0200, 0, 0x041D, 0, 0, 0, 1, 1};
  BitmapCapability b;
  b.desktop_width = 1920;
  b.desktop_height = 1080;
  b.desktop_resize_flag = 1;
  b.high_color_flags = 0;
  b.drawing_flags = 0x0A;
  OrderCapability o;
  o.terminal_descriptor[3] = 7;
  o.order_support[0] = 1;
  o.order_support[31] = 1;
  o.order_flags = 0x2A;
  o.desktop_save_size = 0x38400;
  o.text_ansi_code_page = 1252;
  BitmapCacheCapability bc;
  bc.caches[0] = {200, 256};
  bc.caches[2] = {2, 4096};
  BitmapCacheRev2Capability r2;
  r2.cache_flags = 3;
  r2.num_cell_caches = 3;
  r2.cell_info[0] = {600, false};
  r2.cell_info[2] = {2048, true};
  InputCapability in;
  in.input_flags = 0x00BD;
  in.keyboard_layout = 0x409;
  in.keyboard_type = 4;
  in.keyboard_function_key = 12;
  in.ime_file_name[0] = 'a';
  GlyphCacheCapability gc;
  gc.glyph_cache[0] = {254, 4};
  gc.glyph_cache[9] = {64, 2048};
  gc.frag_cache = 0x01000100;
  gc.glyph_support_level = 3;
  return {
      {g, 24},
      {b, 28},
      {o, 88},
      {bc, 40},
      {r2, 40},
      {ControlCapability{0, 0, 2, 2}, 12},
      {WindowActivationCapability{1, 2, 3, 4}, 12},
      {PointerCapability{1, 25, std::uint16_t{25}}, 10},
      {PointerCapability{1, 20, std::nullopt}, 8},
      {ShareCapability{0x03EA}, 8},
      {ColorCacheCapability{6}, 8},
      {SoundCapability{1}, 8},
      {in, 88},
      {FontCapability{1}, 8},
      {BrushCapability{2}, 8},
      {gc, 52},
      {OffscreenCacheCapability{1, 7680, 100}, 12},
      {BitmapCacheHostSupportCapability{1}, 8},
      {VirtualChannelCapability{1, std::uint32_t{1600}}, 12},
      {VirtualChannelCapability{0, std::nullopt}, 8},
      {MultifragmentUpdateCapability{8388608}, 8},
      {LargePointerCapability{3}, 6},
      {SurfaceCommandsCapability{0x52}, 12},
      {FrameAcknowledgeCapability{2}, 8},
      {UnknownCapability{0x0017, {1, 2, 3, 4}}, 8},
  };
}

TEST(Capabilities, EverySetRoundTripsWithItsLength) {
  for (const auto& [set, length] : all_sets()) {
    SCOPED_TRACE(capability_name(set));
    Bytes b = encode_one(set);
    ASSERT_EQ(b.size(), length);
    EXPECT_EQ(b[0] | (b[1] << 8), capability_type(set));
    EXPECT_EQ(static_cast<size_t>(b[2] | (b[3] << 8)), length);
    EXPECT_EQ(capability_set_size(set), length);
    EXPECT_EQ(decode_one(b), set);
  }
}

TEST(Capabilities, ServerGeneralAndBitmapBytes) {
  // General as the server announces it: fast-path output supported, nothing else.
  GeneralCapability g;
  g.extra_flags = kExtraFastPathOutputSupported;
  EXPECT_EQ(base::to_hex(encode_one(g)), "010018000000000000020000000001000000000000000000");
  BitmapCapability b;
  b.desktop_width = 1920;
  b.desktop_height = 1080;
  b.desktop_resize_flag = 1;
  EXPECT_EQ(base::to_hex(encode_one(b)),
            "02001c00200001000100010080073804000001000100000001000000");
  // Multifragment update with 8 MiB, surface commands with every bit.
  EXPECT_EQ(base::to_hex(encode_one(MultifragmentUpdateCapability{8388608})), "1a00080000008000");
  EXPECT_EQ(base::to_hex(encode_one(SurfaceCommandsCapability{0xFFFFFFFF})),
            "1c000c00ffffffff00000000");
}

TEST(Capabilities, UnknownSetIsKeptByteForByte) {
  Bytes wire = base::from_hex("1700 0a00 0102 0304 0506");  // a set type we do not model
  auto s = decode_one(wire);
  ASSERT_TRUE(std::holds_alternative<UnknownCapability>(s));
  EXPECT_EQ(std::get<UnknownCapability>(s).type, 0x17);
  EXPECT_EQ(encode_one(s), wire);
  EXPECT_EQ(capability_name(s), "Unknown(0x0017)");
}

TEST(Capabilities, ShortFormsOfOlderPeersDecode) {
  // General without refreshRectSupport/suppressOutputSupport, Font with the header only.
  auto g = decode_one(base::from_hex("01001600 0100 0300 0002 0000 0000 0100 0000 0000 0000"));
  ASSERT_TRUE(std::holds_alternative<GeneralCapability>(g));
  EXPECT_EQ(std::get<GeneralCapability>(g).extra_flags, 1);
  auto f = decode_one(base::from_hex("0e000400"));
  ASSERT_TRUE(std::holds_alternative<FontCapability>(f));
}

TEST(Capabilities, MalformedSetsAreNamedErrors) {
  struct Case {
    const char* hex;
    const char* expect;
  } cases[] = {
      {"0100", "lengthCapability"},                    // header cut short
      {"01000300", "lengthCapability: 3 is shorter"},  // length below the header
      {"01001800 0000", "capabilityData"},             // length beyond the input
      {"02000a00 2000 0100 0100", "Bitmap capability set: receive8BitsPerPixel"},
      {"0d000800 bd000000", "Input capability set: keyboardLayout"},
      {"1d000500 01", "Bitmap Codecs capability set: codecGUID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    Bytes b = base::from_hex(c.hex);
    base::ByteReader r(b, "capabilitySets");
    auto s = read_capability_set(r);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().to_string().find(c.expect), std::string::npos) << s.error().to_string();
  }
}

TEST(Capabilities, ListDecodingIsBoundedByTheInput) {
  base::ByteWriter w;
  ASSERT_TRUE(
      encode_capability_sets(std::vector<CapabilitySet>{ShareCapability{1}, FontCapability{}}, w));
  auto two = decode_capability_sets(w.buffer(), 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  auto many = decode_capability_sets(w.buffer(), 65535);  // count far beyond the bytes
  ASSERT_FALSE(many);
  EXPECT_NE(many.error().to_string().find("capability set 3 of 65535"), std::string::npos);
}

TEST(Capabilities, FindCapability) {
  std::vector<CapabilitySet> sets{GeneralCapability{}, BitmapCapability{}, BitmapCapability{}};
  std::get<BitmapCapability>(sets[2]).desktop_width = 9;
  ASSERT_NE(find_capability<BitmapCapability>(sets), nullptr);
  EXPECT_EQ(find_capability<BitmapCapability>(sets)->desktop_width, 0);
  EXPECT_EQ(find_capability<InputCapability>(sets), nullptr);
  EXPECT_EQ(major_platform_name(1), "WINDOWS");
  EXPECT_EQ(minor_platform_name(3), "WINDOWS_NT");
  EXPECT_EQ(major_platform_name(42), "UNKNOWN");
}

TEST(BitmapCodecs, GuidWireBytes) {
  EXPECT_EQ(base::to_hex(kCodecGuidNsCodec), "b91b8dca0f004f15589fae2d1a87e2d6");
  EXPECT_EQ(base::to_hex(kCodecGuidRemoteFx), "122f777672bd6344afb3b73c9c6f7886");
}

TEST(BitmapCodecs, EveryPropertyKindRoundTrips) {
  RfxClientCapsContainer client;
  client.capture_flags = 1;
  client.icaps = {RfxIcap{0x0100, 0x40, 0, 1, 1, 0x01}, RfxIcap{0x0100, 0x40, 2, 1, 1, 0x04}};
  BitmapCodecsCapability cap;
  cap.codecs = {
      nscodec_codec(1, NsCodecProperties{1, 1, 3}),
      remotefx_codec(3, RemoteFxProperties{client, {}}),
      remotefx_codec(5, RemoteFxProperties{std::nullopt, {0, 0, 0, 0}}, true),
      raw_codec(kCodecGuidQoi, 0x0A),
      raw_codec(make_guid(1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}), 9, {0xAA, 0xBB}),
  };
  Bytes b = encode_one(cap);
  auto back = decode_one(b);
  ASSERT_TRUE(std::holds_alternative<BitmapCodecsCapability>(back));
  const auto& d = std::get<BitmapCodecsCapability>(back);
  EXPECT_EQ(d, cap);
  EXPECT_EQ(d.codecs[0].kind(), CodecKind::NsCodec);
  EXPECT_EQ(d.codecs[1].kind(), CodecKind::RemoteFx);
  ASSERT_TRUE(std::get<RemoteFxProperties>(d.codecs[1].properties).client);
  EXPECT_EQ(std::get<RemoteFxProperties>(d.codecs[1].properties).client->icaps.back().entropy_bits,
            0x04);
  EXPECT_EQ(d.codecs[2].kind(), CodecKind::ImageRemoteFx);
  EXPECT_FALSE(std::get<RemoteFxProperties>(d.codecs[2].properties).client);
  EXPECT_EQ(d.codecs[3].kind(), CodecKind::Qoi);
  EXPECT_EQ(d.codecs[4].kind(), CodecKind::Other);
  EXPECT_EQ(d.codecs[4].raw, (Bytes{0xAA, 0xBB}));
}

TEST(BitmapCodecs, RfxClientContainerLayout) {
  RfxClientCapsContainer c;
  c.capture_flags = 1;
  c.icaps = {RfxIcap{}};
  base::ByteWriter w;
  encode_rfx_client_container(c, w);
  // length 41, captureFlags, capsLength 29, TS_RFX_CAPS, TS_RFX_CAPSET with one 8-byte ICap.
  EXPECT_EQ(base::to_hex(w.buffer()),
            "29000000010000001d000000c0cb080000000100c1cb1500000001c0cf0100080000014000000101"
            "04");
  auto back = decode_rfx_client_container(w.buffer());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

TEST(BitmapCodecs, MalformedRemoteFxPropertiesAreKeptRaw) {
  // A RemoteFX codec whose properties are not a client container stays raw (server form).
  BitmapCodecsCapability cap;
  cap.codecs = {remotefx_codec(3, RemoteFxProperties{std::nullopt, {0x29, 0, 0, 0, 1}})};
  auto back = decode_one(encode_one(cap));
  EXPECT_EQ(std::get<BitmapCodecsCapability>(back), cap);
}

TEST(BitmapCodecs, TruncatedCodecListFails) {
  Bytes b = encode_one(BitmapCodecsCapability{{nscodec_codec(1, {})}});
  for (size_t cut = 5; cut < b.size(); ++cut) {
    Bytes body(b.begin() + 4, b.begin() + static_cast<long>(cut));
    EXPECT_FALSE(decode_bitmap_codecs(body)) << cut;
  }
}

}  // namespace
