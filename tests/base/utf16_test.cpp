#include "common/base/utf16.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, Validation) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"h\xc3\xa9", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xc3", false},              // truncated
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xff", false},
  };
  for (auto& c : cases) EXPECT_EQ(base::is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf16, Conversions) {
  EXPECT_EQ(base::utf8_to_utf16("a😀"), (std::u16string{u'a', 0xD83D, 0xDE00}));
  EXPECT_EQ(*base::utf16_to_utf8(u"a\U0001F600"), "a😀");
  std::u16string lone = {u'a', 0xD800};
  EXPECT_FALSE(base::utf16_to_utf8(lone));
  EXPECT_EQ(base::utf16_to_utf8_lossy(lone), "a\xef\xbf\xbd");
  std::vector<std::uint8_t> le = {'h', 0, 'i', 0, 0, 0, 'x', 0};
  EXPECT_EQ(base::utf16le_to_utf8_lossy(le, true), "hi");
  EXPECT_EQ(base::utf16le_to_utf8_lossy(le, false), std::string("hi\0x", 4));
}

}  // namespace

namespace {

TEST(UnicodeSpace, TrimTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xc2\x85\xc2\xa0x\xe2\x80\xa8\xe3\x80\x80", "x"},  // U+0085, U+00A0 … U+2028, U+3000
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},                  // U+200B is not white space
      {"\xe2\x80\x8ax\xe2\x80\xaf", "x"},                  // U+200A and U+202F are
      {"x\xc3", "x\xc3"},                                  // a truncated sequence stays
      {"   ", ""},
  };
  for (auto& c : cases) EXPECT_EQ(base::trim_unicode_space(c.in), c.out) << c.in;
  EXPECT_TRUE(base::is_unicode_space(0x1680));
  EXPECT_FALSE(base::is_unicode_space(0x200B));
}

}  // namespace
