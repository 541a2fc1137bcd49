// The JSON reader: value kinds and their names in type errors, positions on several lines,
// duplicate members kept for the caller to judge.
#include "client/src/json_reader.hpp"

#include <gtest/gtest.h>

namespace {

using namespace kx_rdp::json;

Value parse(std::string_view text) {
  Reader r(text);
  Value v;
  EXPECT_TRUE(r.parse_value(v)) << text << ": " << r.problem().message;
  EXPECT_TRUE(r.expect_end());
  return v;
}

TEST(JsonReader, ValueNames) {
  struct Case {
    const char* text;
    const char* name;
  };
  const Case cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"0", "integer `0`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"-9223372036854775809", "floating point `-9223372036854775808.0`"},
      {"1.25", "floating point `1.25`"},
      {"2E3", "floating point `2000.0`"},
      {"1e-7", "floating point `1e-7`"},
      {R"("a\"b\\c\nd")", R"(string "a\"b\\c\nd")"},
      {"[]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(unexpected(parse(c.text)), c.name) << c.text;
}

TEST(JsonReader, KeepsDuplicateMembersInOrder) {
  Value v = parse(R"({"a":1,"a":[true],"b":{}})");
  ASSERT_EQ(v.kind, Kind::Object);
  ASSERT_EQ(v.members.size(), 3u);
  EXPECT_EQ(v.members[0].key, "a");
  EXPECT_EQ(v.members[1].key, "a");
  EXPECT_EQ(v.members[1].value.kind, Kind::Array);
  EXPECT_EQ(v.members[0].key_end, 4u);
  EXPECT_EQ(v.members[1].value.start, 11u);
  EXPECT_EQ(v.members[1].value.end, 17u);
}

TEST(JsonReader, PositionsCountLines) {
  EXPECT_EQ(position_suffix("abc", 0), " at line 1 column 0");
  EXPECT_EQ(position_suffix("abc", 3), " at line 1 column 3");
  EXPECT_EQ(position_suffix("ab\ncd\nef", 7), " at line 3 column 1");
  Reader r("[1,\n 2,\n x]");
  Value v;
  ASSERT_FALSE(r.parse_value(v));
  EXPECT_EQ(r.problem().message, "expected value");
  EXPECT_EQ(position_suffix(r.text(), r.problem().offset), " at line 3 column 2");
}

TEST(JsonReader, SyntaxProblems) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"[1,]", "trailing comma"},
      {"[1 2]", "expected `,` or `]`"},
      {"[1", "EOF while parsing a list"},
      {"{\"a\" 1}", "expected `:`"},
      {"{\"a\"", "EOF while parsing an object"},
      {"\"\\u12\"", "EOF while parsing a string"},
      {"\"\\u12x4\"", "invalid escape"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape"},
      {"tx", "expected ident"},
      {"01", "invalid number"},
      {"-", "invalid number"},
      {"1e", "EOF while parsing a value"},
      {"1e+x", "invalid number"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    Value v;
    EXPECT_FALSE(r.parse_value(v)) << c.text;
    EXPECT_EQ(r.problem().message, c.message) << c.text;
  }
}

}  // namespace
