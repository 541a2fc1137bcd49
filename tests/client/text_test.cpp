// Unicode white-space trimming, cutting to characters, and UTF-8 checking.
#include "client/src/text.hpp"

#include <gtest/gtest.h>

namespace {

using namespace kx_rdp::text;

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\xc2\x85\xc2\xa0x\xe1\x9a\x80", "x"},  // U+0085, U+00A0, U+1680
      {"\xe2\x80\x80\xe2\x80\x8a a b \xe2\x80\xa8\xe2\x80\xa9",
       "a b"},                                                     // U+2000, U+200A, U+2028, U+2029
      {"\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80z\xe3\x80\x80", "z"},  // U+202F, U+205F, U+3000
      {"\xe2\x80\x8bz\xe2\x80\x8b", "\xe2\x80\x8bz\xe2\x80\x8b"},  // U+200B is not White_Space
      {"\xe4\xb8\xad", "\xe4\xb8\xad"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.want);
}

TEST(Text, TruncatesByCharacters) {
  EXPECT_EQ(truncate_chars("abc", 5), "abc");
  EXPECT_EQ(truncate_chars("abc", 2), "ab");
  EXPECT_EQ(truncate_chars("中文字", 2), "中文");
  EXPECT_EQ(truncate_chars("😀😀", 1), "😀");
  EXPECT_EQ(truncate_chars("", 0), "");
}

TEST(Text, FindsFirstInvalidUtf8) {
  EXPECT_EQ(first_invalid_utf8("plain ascii text, long enough for words"), std::string_view::npos);
  EXPECT_EQ(first_invalid_utf8("中文 😀"), std::string_view::npos);
  EXPECT_EQ(first_invalid_utf8("abcdefghij\xff"), 10u);
  EXPECT_EQ(first_invalid_utf8("\xc0\x80"), 0u);          // overlong
  EXPECT_EQ(first_invalid_utf8("a\xed\xa0\x80"), 1u);     // surrogate
  EXPECT_EQ(first_invalid_utf8("\xf4\x90\x80\x80"), 0u);  // past U+10FFFF
  EXPECT_EQ(first_invalid_utf8("ab\xe4\xb8"), 2u);        // cut short
}

}  // namespace
