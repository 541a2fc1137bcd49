// A strict JSON reader for the client's line protocol: reads one value with exact syntax
// messages and byte positions, keeps every object member (duplicates included) in order, and
// describes values the way the protocol's error texts name them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kx_rdp::json {

enum class Kind : std::uint8_t { Null, Bool, UInt, NegInt, Float, String, Array, Object };

struct Member;

// One parsed value. Offsets are byte offsets into the text the reader was given.
struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t uint = 0;  // Kind::UInt
  std::int64_t neg = 0;    // Kind::NegInt (always < 0)
  double number = 0;       // Kind::Float
  std::string str;         // Kind::String, unescaped
  std::vector<Value> items;
  std::vector<Member> members;  // Kind::Object, in text order, duplicates kept
  std::size_t start = 0;        // offset of the value's first byte
  std::size_t end = 0;          // offset just past its last byte
};

struct Member {
  std::string key;
  std::size_t key_end = 0;  // offset just past the key's closing quote
  Value value;
};

// A problem and the offset its position refers to (bytes read before it on its line give the
// column).
struct Problem {
  std::string message;
  std::size_t offset = 0;
};

// How a value is named in a type error: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string unexpected(const Value& v);

// " at line {} column {}" for `offset` in `text`.
std::string position_suffix(std::string_view text, std::size_t offset);

// Nesting deeper than this many arrays and objects is refused.
inline constexpr int kMaxDepth = 128;
// One text may hold at most this many values, which bounds the memory a line can take once read
// (every protocol message needs far fewer).
inline constexpr std::size_t kMaxValues = std::size_t{1} << 21;

// Cursor over one text. Every parse function returns false on a problem, which problem() then
// holds; the reader must not be used further after that.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }
  std::size_t pos() const { return pos_; }
  // Skips JSON white space and returns the next byte, or -1 at the end of the text.
  int peek_ws();
  void advance() { ++pos_; }
  // The offset of the byte about to be read (counted as read), capped at the end.
  std::size_t peek_offset() const { return pos_ < text_.size() ? pos_ + 1 : text_.size(); }

  // One value at the current position; `depth` is the nesting of its container.
  bool parse_value(Value& out, int depth = 0);
  // A string; the current byte must be the opening quote.
  bool parse_string(std::string& out);
  // Object members, after the opening brace: returns 1 with a key read (the reader stands after
  // it), 0 at the closing brace (consumed), -1 on a problem. `first` starts true.
  int next_key(bool& first, std::string& key);
  // The colon after a key.
  bool parse_colon();
  // Nothing but white space is left.
  bool expect_end();

  bool fail(std::string message, std::size_t offset);
  const Problem& problem() const { return problem_; }

 private:
  bool parse_number(Value& out);
  bool parse_ident(std::string_view rest);
  bool parse_hex4(std::uint32_t& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t values_ = 0;
  Problem problem_;
};

}  // namespace kx_rdp::json
