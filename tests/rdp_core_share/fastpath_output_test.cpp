#include "common/rdp/core/fastpath_output.hpp"

#include <gtest/gtest.h>

#include "common/rdp/core/output_updates.hpp"

namespace {

using namespace rdp::core;
using base::Bytes;

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

struct Fragment {
  Fragmentation frag;
  size_t size;
};

std::vector<Bytes> fragment_all(std::uint8_t code, const Bytes& payload) {
  FastPathFragmenter f(code, payload);
  Bytes buf(f.buffer_size_needed());
  std::vector<Bytes> out;
  while (auto n = f.next(buf)) out.emplace_back(buf.begin(), buf.begin() + static_cast<long>(*n));
  EXPECT_TRUE(f.finished());
  return out;
}

TEST(FastPathOutput, FragmentationBoundaries) {
  const size_t M = kFastPathMaxFragmentPayload;
  struct Case {
    size_t payload;
    std::vector<Fragment> expect;
  } cases[] = {
      {0, {{Fragmentation::Single, 0}}},
      {1, {{Fragmentation::Single, 1}}},
      {M, {{Fragmentation::Single, M}}},
      {M + 1, {{Fragmentation::First, M}, {Fragmentation::Last, 1}}},
      {40000,
       {{Fragmentation::First, M}, {Fragmentation::Next, M}, {Fragmentation::Last, 40000 - 2 * M}}},
      {3 * M, {{Fragmentation::First, M}, {Fragmentation::Next, M}, {Fragmentation::Last, M}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    Bytes payload = pattern(c.payload);
    auto pdus = fragment_all(0x4, payload);
    ASSERT_EQ(pdus.size(), c.expect.size());
    FastPathReassembler reasm;
    std::optional<Bytes> joined;
    for (size_t i = 0; i < pdus.size(); ++i) {
      auto updates = decode_fastpath_output(pdus[i]);
      ASSERT_TRUE(updates) << updates.error().to_string();
      ASSERT_EQ(updates->size(), 1u);
      const auto& u = (*updates)[0];
      EXPECT_EQ(u.code, 0x4);
      EXPECT_EQ(u.fragmentation, c.expect[i].frag);
      EXPECT_EQ(u.data.size(), c.expect[i].size);
      EXPECT_FALSE(u.compression_flags);
      EXPECT_LE(pdus[i].size(), c.expect[i].size + kFastPathMaxFragmentHeader);
      auto done = reasm.push(u);
      ASSERT_TRUE(done) << done.error().to_string();
      if (i + 1 < pdus.size()) {
        EXPECT_FALSE(done->has_value());
      } else {
        ASSERT_TRUE(done->has_value());
        joined = Bytes((*done)->data.begin(), (*done)->data.end());
        EXPECT_EQ((*done)->code, 0x4);
      }
    }
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, payload);
    // The back-to-back encoder writes the same bytes.
    Bytes all(fastpath_fragments_size(c.payload));
    auto n = encode_fastpath_fragments(0x4, payload, all);
    ASSERT_TRUE(n);
    Bytes concat;
    for (const auto& p : pdus) concat.insert(concat.end(), p.begin(), p.end());
    EXPECT_EQ(*n, concat.size());
    EXPECT_EQ(all, concat);
  }
}

TEST(FastPathOutput, LengthFieldInOneOrTwoBytes) {
  // Header byte, length, updateHeader, size (2): total = 5 + n with a one-byte length.
  struct Case {
    size_t payload;
    size_t total;
    bool two_bytes;
  } cases[] = {{0, 5, false},
               {122, 127, false},
               {123, 129, true},
               {kFastPathMaxFragmentPayload, 16380, true}};
  for (const auto& c : cases) {
    auto pdus = fragment_all(0x1, pattern(c.payload));
    ASSERT_EQ(pdus.size(), 1u);
    EXPECT_EQ(pdus[0].size(), c.total);
    EXPECT_EQ((pdus[0][1] & 0x80) != 0, c.two_bytes);
  }
  // Empty hidden-pointer update: header 0, length 5, updateCode 5 SINGLE, size 0.
  EXPECT_EQ(base::to_hex(fragment_all(0x5, {})[0]), "0005050000");
}

TEST(FastPathOutput, FragmenterStopsQuietlyOnASmallBuffer) {
  Bytes payload = pattern(100);
  FastPathFragmenter f(0x1, payload);
  Bytes small(50);
  EXPECT_FALSE(f.next(small));
  EXPECT_EQ(f.fragments_written(), 0u);
  Bytes out(200);
  EXPECT_FALSE(encode_fastpath_fragments(0x1, payload, std::span(out).first(10)));
}

TEST(FastPathOutput, DecodesSeveralUpdatesAndCompressionFlags) {
  base::ByteWriter w;
  // One PDU carrying two updates, the second with a compressionFlags byte (not compressed).
  Bytes body = base::from_hex(
      "05 0000"
      "88 00 0400 01000200");
  w.u8(0);
  w.u8(static_cast<std::uint8_t>(2 + body.size()));
  w.bytes(body);
  auto updates = decode_fastpath_output(w.buffer());
  ASSERT_TRUE(updates) << updates.error().to_string();
  ASSERT_EQ(updates->size(), 2u);
  EXPECT_EQ((*updates)[0].code, 0x5);
  EXPECT_EQ((*updates)[1].code, 0x8);
  ASSERT_TRUE((*updates)[1].compression_flags);
  auto pos = decode_pointer_position((*updates)[1].data);
  ASSERT_TRUE(pos);
  EXPECT_EQ(*pos, (PointerPositionUpdate{1, 2}));
}

TEST(FastPathOutput, MalformedPdusAreRefused) {
  struct Case {
    const char* name;
    const char* hex;
    const char* expect;
  } cases[] = {
      {"empty", "", "fpOutputHeader"},
      {"length beyond input", "000a0500", "length: 10"},
      {"encrypted", "8005050000", "encrypted"},
      {"update size beyond pdu", "0006010500 00", "updateData"},
      {"size field cut", "000401 05", "size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_fastpath_output(base::from_hex(c.hex));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find(c.expect), std::string::npos) << r.error().to_string();
  }
}

TEST(FastPathOutput, ReassemblerRefusesBrokenSequences) {
  Bytes a = pattern(10);
  auto upd = [&](std::uint8_t code, Fragmentation f) {
    return FastPathUpdate{code, f, std::nullopt, a};
  };
  {
    FastPathReassembler r;
    EXPECT_FALSE(r.push(upd(1, Fragmentation::Next)));
    EXPECT_FALSE(r.push(upd(1, Fragmentation::Last)));
  }
  {
    FastPathReassembler r;
    ASSERT_TRUE(r.push(upd(1, Fragmentation::First)));
    EXPECT_FALSE(r.push(upd(1, Fragmentation::First)));
    EXPECT_FALSE(r.in_progress());
    // After an error the next update starts afresh.
    auto single = r.push(upd(1, Fragmentation::Single));
    ASSERT_TRUE(single);
    EXPECT_TRUE(single->has_value());
  }
  {
    FastPathReassembler r;
    ASSERT_TRUE(r.push(upd(1, Fragmentation::First)));
    EXPECT_FALSE(r.push(upd(4, Fragmentation::Last)));
  }
  {
    FastPathReassembler r(25);
    ASSERT_TRUE(r.push(upd(1, Fragmentation::First)));
    ASSERT_TRUE(r.push(upd(1, Fragmentation::Next)));
    auto over = r.push(upd(1, Fragmentation::Last));
    ASSERT_FALSE(over);
    EXPECT_NE(over.error().to_string().find("exceeds 25"), std::string::npos);
  }
  {
    FastPathReassembler r;
    FastPathUpdate compressed{1, Fragmentation::Single, std::uint8_t{kPacketCompressed}, a};
    EXPECT_FALSE(r.push(compressed));
  }
}

TEST(OutputUpdates, PayloadsRoundTrip) {
  BitmapUpdate bmp;
  BitmapData plain;
  plain.dest_right = 63;
  plain.dest_bottom = 63;
  plain.width = 64;
  plain.height = 64;
  plain.data = pattern(64 * 4);
  BitmapData compressed = plain;
  compressed.flags = kBitmapCompression;
  compressed.compressed_header = BitmapCompressedHeader{100, 256, 16384};
  compressed.data = pattern(100);
  bmp.rectangles = {plain, compressed};
  base::ByteWriter w;
  ASSERT_TRUE(encode_bitmap_update(bmp, w));
  auto b = decode_bitmap_update(w.buffer());
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(*b, bmp);

  PaletteUpdate pal;
  pal.entries = {{1, 2, 3}, {4, 5, 6}};
  base::ByteWriter pw;
  encode_palette_update(pal, pw);
  EXPECT_EQ(base::to_hex(pw.buffer()), "0200000002000000010203040506");
  EXPECT_EQ(*decode_palette_update(pw.buffer()), pal);

  std::vector<SurfaceCommand> cmds;
  cmds.emplace_back(FrameMarkerCommand{0, 7});
  SurfaceBitsCommand s;
  s.dest_right = 64;
  s.dest_bottom = 64;
  s.bitmap.codec_id = 3;
  s.bitmap.width = 64;
  s.bitmap.height = 64;
  s.bitmap.data = pattern(33);
  cmds.emplace_back(s);
  SurfaceBitsCommand stream = s;
  stream.stream = true;
  stream.bitmap.ex_header.emplace();
  stream.bitmap.ex_header->fill(9);
  cmds.emplace_back(stream);
  cmds.emplace_back(FrameMarkerCommand{1, 7});
  base::ByteWriter sw;
  for (const auto& c : cmds) encode_surface_command(c, sw);
  auto sc = decode_surface_commands(sw.buffer());
  ASSERT_TRUE(sc) << sc.error().to_string();
  EXPECT_EQ(*sc, cmds);

  ColorPointerUpdate color{3, 1, 2, 32, 32, pattern(32 * 32 * 3), pattern(128)};
  base::ByteWriter cw;
  ASSERT_TRUE(encode_color_pointer(color, cw));
  EXPECT_EQ(*decode_color_pointer(cw.buffer()), color);
  // lengthAndMask precedes lengthXorMask; the XOR mask's bytes come first.
  EXPECT_EQ(base::to_hex(base::ByteView(cw.buffer()).first(14)), "030001000200200020008000000c");

  NewPointerUpdate np{32, color};
  np.color.xor_mask = pattern(32 * 32 * 4);
  base::ByteWriter nw;
  ASSERT_TRUE(encode_new_pointer(np, nw));
  EXPECT_EQ(*decode_new_pointer(nw.buffer()), np);

  LargePointerUpdate large{32, 1, 10, 20, 256, 256, pattern(256 * 256 * 4), pattern(256 * 256 / 8)};
  base::ByteWriter lw;
  encode_large_pointer(large, lw);
  EXPECT_EQ(*decode_large_pointer(lw.buffer()), large);

  base::ByteWriter xw;
  encode_pointer_position({300, 400}, xw);
  encode_cached_pointer({5}, xw);
  EXPECT_EQ(base::to_hex(xw.buffer()), "2c0190010500");
}

TEST(OutputUpdates, TruncatedPayloadsFail) {
  BitmapUpdate bmp;
  BitmapData d;
  d.data = pattern(20);
  d.flags = kBitmapCompression;
  d.compressed_header = BitmapCompressedHeader{20, 8, 64};
  bmp.rectangles = {d};
  base::ByteWriter w;
  ASSERT_TRUE(encode_bitmap_update(bmp, w));
  for (size_t cut = 0; cut < w.size(); ++cut)
    EXPECT_FALSE(decode_bitmap_update(base::ByteView(w.buffer()).first(cut))) << cut;

  ColorPointerUpdate color{0, 0, 0, 2, 2, pattern(12), pattern(4)};
  base::ByteWriter cw;
  ASSERT_TRUE(encode_color_pointer(color, cw));
  for (size_t cut = 0; cut < cw.size(); ++cut)
    EXPECT_FALSE(decode_color_pointer(base::ByteView(cw.buffer()).first(cut))) << cut;

  EXPECT_FALSE(decode_surface_commands(base::from_hex("0900")));  // unknown command type
  EXPECT_FALSE(decode_palette_update(base::from_hex("0200 0000 01010000")));  // 257 colours
  EXPECT_FALSE(
      decode_large_pointer(base::from_hex("2000 0000 0000 0000 0001 0001 ffffffff ffffffff")));
}

}  // namespace

namespace {

TEST(OutputUpdates, SlowPathGraphicsMapToFastPathCodes) {
  base::ByteWriter bw;
  ASSERT_TRUE(encode_bitmap_update(BitmapUpdate{{BitmapData{}}}, bw));
  struct Case {
    std::uint8_t type2;
    const char* hex;
    std::optional<std::uint8_t> code;
    size_t data_size;
  } cases[] = {
      {0x1B, "0300 0000 2c01 9001", 0x8, 4},          // position
      {0x1B, "0100 0000 00000000", 0x5, 0},           // system: hidden
      {0x1B, "0100 0000 007f0000", 0x6, 0},           // system: default
      {0x1B, "0700 0000 0500", 0xA, 2},               // cached
      {0x1B, "0100 0000 05000000", std::nullopt, 0},  // another system pointer
      {0x02, "0300 0000", 0x3, 0},                    // synchronize
      {0x02, "0000 0000 0100", std::nullopt, 0},      // orders are not mapped
      {0x14, "0400 0000 00000000", std::nullopt, 0},  // not a graphics PDU
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto g = slow_path_graphics(c.type2, base::from_hex(c.hex));
    ASSERT_TRUE(g) << g.error().to_string();
    ASSERT_EQ(g->has_value(), c.code.has_value());
    if (!c.code) continue;
    EXPECT_EQ((*g)->code, *c.code);
    EXPECT_EQ((*g)->data.size(), c.data_size);
  }
  auto bitmap = slow_path_graphics(0x02, bw.buffer());
  ASSERT_TRUE(bitmap);
  ASSERT_TRUE(bitmap->has_value());
  EXPECT_EQ((*bitmap)->code, 0x1);
  EXPECT_TRUE(decode_bitmap_update((*bitmap)->data));
  EXPECT_FALSE(slow_path_graphics(0x1B, base::from_hex("03")));
  EXPECT_FALSE(slow_path_graphics(0x1B, base::from_hex("0100 0000 00")));
  EXPECT_FALSE(slow_path_graphics(0x02, base::from_hex("01")));
}

}  // namespace
