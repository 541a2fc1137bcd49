#include <gtest/gtest.h>

#include "common/rdp/core/ber.hpp"
#include "common/rdp/core/per.hpp"

namespace rdp::core {
namespace {

using base::Bytes;
using base::from_hex;
using base::to_hex;

TEST(Ber, LengthForms) {
  struct Case {
    std::size_t length;
    const char* hex;
  };
  const Case cases[] = {{0, "00"},          {0x7F, "7f"},         {0x80, "8180"},
                        {0xFF, "81ff"},     {0x100, "820100"},    {0x194, "820194"},
                        {0xFFFF, "82ffff"}, {0x10000, "83010000"}};
  for (const auto& c : cases) {
    base::ByteWriter w;
    ber::write_length(w, c.length);
    EXPECT_EQ(to_hex(w.buffer()), c.hex) << c.length;
    EXPECT_EQ(ber::length_size(c.length), w.size());
    Bytes data = w.take();
    data.resize(data.size() + c.length);  // the content the length announces
    base::ByteReader r(data, "ber");
    EXPECT_EQ(ber::read_length(r, "len"), c.length);
    EXPECT_TRUE(r.ok());
  }
}

TEST(Ber, LengthErrors) {
  const char* cases[] = {
      "80",             // indefinite form
      "85 0000000001",  // five length bytes
      "82 01",          // truncated long form
      "05 0102",        // longer than the data left
      "81 80 00",       // long form past the data
  };
  for (const char* hex : cases) {
    Bytes data = from_hex(hex);
    base::ByteReader r(data, "ber");
    ber::read_length(r, "len");
    EXPECT_FALSE(r.ok()) << hex;
    EXPECT_NE(r.error().to_string().find("len"), std::string::npos);
  }
}

TEST(Ber, IntegersAsPeersWriteThem) {
  struct Case {
    std::uint32_t v;
    const char* hex;
  };
  const Case cases[] = {{0, "020100"},
                        {34, "020122"},
                        {0xFF, "0201ff"},
                        {1056, "02020420"},
                        {0xFFFF, "0202ffff"},
                        {0x10000, "0203010000"},
                        {0xFFFFFFFF, "0204ffffffff"}};
  for (const auto& c : cases) {
    base::ByteWriter w;
    ber::write_integer(w, c.v);
    EXPECT_EQ(to_hex(w.buffer()), c.hex);
    base::ByteReader r(w.buffer(), "ber");
    EXPECT_EQ(ber::read_integer(r, "int"), c.v);
    EXPECT_TRUE(r.ok());
  }
  // A DER-style sign octet in front of a 32-bit value is accepted.
  Bytes signed_form = from_hex("020500ffffffff");
  base::ByteReader r(signed_form, "ber");
  EXPECT_EQ(ber::read_integer(r, "int"), 0xFFFFFFFFu);
  for (const char* hex : {"0200", "020601020304050607", "0401ff", "0201"}) {
    Bytes d = from_hex(hex);
    base::ByteReader bad(d, "ber");
    ber::read_integer(bad, "int");
    EXPECT_FALSE(bad.ok()) << hex;
  }
}

TEST(Ber, TagsBooleansEnumerated) {
  base::ByteWriter w;
  ber::write_application_tag(w, 101, 0x194);
  EXPECT_EQ(to_hex(w.buffer()), "7f65820194");
  base::ByteWriter b;
  ber::write_boolean(b, true);
  ber::write_enumerated(b, 14);
  EXPECT_EQ(to_hex(b.buffer()), "0101ff0a010e");
  base::ByteReader r(b.buffer(), "ber");
  EXPECT_TRUE(ber::read_boolean(r, "flag"));
  EXPECT_EQ(ber::read_enumerated(r, "result"), 14);
  EXPECT_TRUE(r.ok());
  Bytes wrong = from_hex("7f66 00");
  base::ByteReader t(wrong, "ber");
  ber::read_application_tag(t, 101, "tag");
  EXPECT_FALSE(t.ok());
}

TEST(Per, LengthDeterminantTable) {
  struct Case {
    std::size_t length;
    const char* hex;  // nullptr: cannot be written
  };
  const Case cases[] = {{0, "00"},        {0x7F, "7f"},     {0x80, "8080"},   {0x12A, "812a"},
                        {0x3FFF, "bfff"}, {0x4000, "c000"}, {0x7FFF, "ffff"}, {0x8000, nullptr}};
  for (const auto& c : cases) {
    base::ByteWriter w;
    auto st = per::write_length(w, c.length);
    if (!c.hex) {
      EXPECT_FALSE(st.ok());
      continue;
    }
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(to_hex(w.buffer()), c.hex) << c.length;
    EXPECT_EQ(per::length_size(c.length), w.size());
    base::ByteReader r(w.buffer(), "per");
    EXPECT_EQ(per::read_length(r, "len"), c.length);
    EXPECT_TRUE(r.ok());
  }
  Bytes truncated = from_hex("81");
  base::ByteReader r(truncated, "per");
  per::read_length(r, "len");
  EXPECT_FALSE(r.ok());
}

TEST(Per, Primitives) {
  base::ByteWriter w;
  per::write_integer16(w, 1007, 1001);
  per::write_integer(w, 0);
  per::write_integer(w, 0x1234);
  per::write_integer(w, 0x12345678);
  static constexpr std::uint8_t kOid[6] = {0, 0, 20, 124, 0, 1};
  per::write_object_identifier(w, kOid);
  ASSERT_TRUE(per::write_numeric_string(w, "1", 1).ok());
  ASSERT_TRUE(per::write_numeric_string(w, "0123", 1).ok());
  static constexpr std::uint8_t kKey[] = {'D', 'u', 'c', 'a'};
  ASSERT_TRUE(per::write_octet_string(w, kKey, 4).ok());
  EXPECT_EQ(to_hex(w.buffer()),
            "0006"
            "0100"
            "021234"
            "0412345678"
            "0500147c0001"
            "0010"
            "030123"
            "0044756361");

  base::ByteReader r(w.buffer(), "per");
  EXPECT_EQ(per::read_integer16(r, 1001, "a"), 1007);
  EXPECT_EQ(per::read_integer(r, "b"), 0u);
  EXPECT_EQ(per::read_integer(r, "c"), 0x1234u);
  EXPECT_EQ(per::read_integer(r, "d"), 0x12345678u);
  EXPECT_TRUE(per::read_object_identifier(r, kOid, "oid"));
  EXPECT_EQ(per::read_numeric_string(r, 1, "name"), "1");
  EXPECT_EQ(per::read_numeric_string(r, 1, "name"), "0123");
  auto key = per::read_octet_string(r, 4, "key");
  EXPECT_EQ(Bytes(key.begin(), key.end()), Bytes(std::begin(kKey), std::end(kKey)));
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.empty());

  EXPECT_FALSE(per::write_numeric_string(w, "12a", 1).ok());
  EXPECT_FALSE(per::write_numeric_string(w, "", 1).ok());
  Bytes bad_digit = from_hex("00 a0");
  base::ByteReader bd(bad_digit, "per");
  per::read_numeric_string(bd, 1, "name");
  EXPECT_FALSE(bd.ok());
  Bytes other_oid = from_hex("0500147c0002");
  base::ByteReader bo(other_oid, "per");
  EXPECT_FALSE(per::read_object_identifier(bo, kOid, "oid"));
  Bytes int3 = from_hex("03010203");
  base::ByteReader bi(int3, "per");
  per::read_integer(bi, "int");
  EXPECT_FALSE(bi.ok());
  Bytes over = from_hex("ffff");  // integer16 with min 1001 overflowing 16 bits
  base::ByteReader bv(over, "per");
  per::read_integer16(bv, 1001, "initiator");
  EXPECT_FALSE(bv.ok());
}

}  // namespace
}  // namespace rdp::core
