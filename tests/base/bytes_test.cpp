#include "common/base/bytes.hpp"

#include <gtest/gtest.h>

namespace {

using base::ByteReader;
using base::ByteWriter;
using base::Bytes;

TEST(Bytes, RoundTripBothEndians) {
  ByteWriter w;
  w.u8(0x01);
  w.u16le(0x0203);
  w.u16be(0x0405);
  w.u24be(0x060708);
  w.u32le(0x090a0b0c);
  w.u32be(0x0d0e0f10);
  w.u64le(0x1112131415161718ULL);
  w.u64be(0x191a1b1c1d1e1f20ULL);
  EXPECT_EQ(base::to_hex(w.buffer()),
            "01030204050607080c0b0a090d0e0f101817161514131211191a1b1c1d1e1f20");
  ByteReader r(w.buffer(), "test");
  EXPECT_EQ(r.u8("a"), 0x01);
  EXPECT_EQ(r.u16le("b"), 0x0203);
  EXPECT_EQ(r.u16be("c"), 0x0405);
  EXPECT_EQ(r.u24be("d"), 0x060708u);
  EXPECT_EQ(r.u32le("e"), 0x090a0b0cu);
  EXPECT_EQ(r.u32be("f"), 0x0d0e0f10u);
  EXPECT_EQ(r.u64le("g"), 0x1112131415161718ULL);
  EXPECT_EQ(r.u64be("h"), 0x191a1b1c1d1e1f20ULL);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.empty());
}

TEST(Bytes, ShortReadIsStickyAndNamed) {
  Bytes data = {1, 2, 3};
  ByteReader r(data, "X.224 CR");
  EXPECT_EQ(r.u16le("length"), 0x0201);
  EXPECT_EQ(r.u32le("flags"), 0u);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.u8("next"), 0);  // stays failed even though one byte is left
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(r.error().message(), "X.224 CR: flags: not enough bytes (need 4, have 1)");
  EXPECT_FALSE(r.status());
}

TEST(Bytes, SubReaderAndHugeLength) {
  Bytes data = {5, 6, 7, 8};
  ByteReader r(data, "pdu");
  auto s = r.sub(3, "body");
  EXPECT_EQ(s.remaining(), 3u);
  EXPECT_EQ(r.remaining(), 1u);
  EXPECT_TRUE(r.bytes(SIZE_MAX, "huge").empty());  // no overflow in the bounds check
  EXPECT_FALSE(r.ok());
}

TEST(Bytes, Utf16) {
  ByteWriter w;
  EXPECT_EQ(w.utf16le("hé😀", true), 10u);
  EXPECT_EQ(base::to_hex(w.buffer()), "6800e9003dd800de0000");
  ByteReader r(w.buffer());
  EXPECT_EQ(r.utf16le(10, "name"), "hé😀");
  ByteReader odd(w.buffer());
  odd.utf16le(3, "name");
  EXPECT_FALSE(odd.ok());
}

TEST(Bytes, PatchAndHex) {
  ByteWriter w;
  w.u16le(0);
  w.u32be(0);
  w.patch_u16le(0, 0xBEEF);
  w.patch_u32be(2, 0x01020304);
  EXPECT_EQ(base::to_hex(w.buffer()), "efbe01020304");
  EXPECT_EQ(base::from_hex("ef be 01"), (Bytes{0xef, 0xbe, 0x01}));
}

TEST(Bytes, Wipe) {
  std::string s = "secret-password";
  base::wipe(s);
  EXPECT_TRUE(s.empty());
  Bytes b = {1, 2, 3};
  base::wipe(b);
  EXPECT_TRUE(b.empty());
}

}  // namespace
