#include "client/src/json_reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kx_rdp::json {
namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A floating-point number as the error texts show it: shortest round-trip digits, always with
// a decimal point or an exponent ("1.0", "1.5", "1e300").
std::string format_float(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  if (auto e = s.find('e'); e != std::string::npos) {
    std::string exp = s.substr(e + 1);
    bool minus = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.erase(0, 1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    s = s.substr(0, e) + "e" + (minus ? "-" : "") + exp;
  } else if (s.find('.') == std::string::npos && std::isfinite(d)) {
    s += ".0";
  }
  return s;
}

// A string in double quotes with quotes, backslashes and control characters escaped.
std::string quote_debug(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out += "\"";
  return out;
}

}  // namespace

std::string unexpected(const Value& v) {
  switch (v.kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return v.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::UInt:
      return fmt::format("integer `{}`", v.uint);
    case Kind::NegInt:
      return fmt::format("integer `{}`", v.neg);
    case Kind::Float:
      return fmt::format("floating point `{}`", format_float(v.number));
    case Kind::String:
      return "string " + quote_debug(v.str);
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

std::string position_suffix(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, offset - line_start);
}

bool Reader::fail(std::string message, std::size_t offset) {
  problem_.message = std::move(message);
  problem_.offset = offset;
  return false;
}

int Reader::peek_ws() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

bool Reader::expect_end() {
  if (peek_ws() >= 0) return fail("trailing characters", peek_offset());
  return true;
}

bool Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return fail("EOF while parsing a value", pos_);
    char c = text_[pos_++];
    if (c != expected) return fail("expected ident", pos_);
  }
  return true;
}

bool Reader::parse_hex4(std::uint32_t& out) {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail("EOF while parsing a string", pos_);
  }
  out = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hex_value(text_[pos_++]);
    if (h < 0) return fail("invalid escape", pos_);
    out = (out << 4) | static_cast<std::uint32_t>(h);
  }
  return true;
}

bool Reader::parse_string(std::string& out) {
  out.clear();
  ++pos_;  // opening quote
  const char* data = text_.data();
  const std::size_t n = text_.size();
  for (;;) {
    std::size_t run = pos_;
    while (run < n) {
      auto c = static_cast<unsigned char>(data[run]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++run;
    }
    out.append(data + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= n) return fail("EOF while parsing a string", n);
    char c = data[pos_++];
    if (c == '"') return true;
    if (c != '\\')
      return fail("control character (\\u0000-\\u001F) found while parsing a string", pos_);
    if (pos_ >= n) return fail("EOF while parsing a string", n);
    char e = data[pos_++];
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!parse_hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF)
          return fail("lone trailing surrogate in hex escape", pos_);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (n - pos_ < 2 || data[pos_] != '\\' || data[pos_ + 1] != 'u') {
            return fail("lone leading surrogate in hex escape", pos_);
          }
          pos_ += 2;
          std::uint32_t low = 0;
          if (!parse_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF)
            return fail("lone leading surrogate in hex escape", pos_);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return fail("invalid escape", pos_);
    }
  }
}

bool Reader::parse_number(Value& out) {
  const std::size_t start = pos_;
  const std::size_t n = text_.size();
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  std::uint64_t mag = 0;
  bool overflow = false;
  if (pos_ >= n) return fail("invalid number", pos_);
  char c = text_[pos_];
  if (c == '0') {
    ++pos_;
    if (pos_ < n && is_digit(text_[pos_])) return fail("invalid number", peek_offset());
  } else if (c >= '1' && c <= '9') {
    while (pos_ < n && is_digit(text_[pos_])) {
      auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
      if (mag > (UINT64_MAX - d) / 10)
        overflow = true;
      else
        mag = mag * 10 + d;
      ++pos_;
    }
  } else {
    ++pos_;
    return fail("invalid number", pos_);
  }
  bool is_float = false;
  if (pos_ < n && text_[pos_] == '.') {
    ++pos_;
    if (pos_ >= n) return fail("EOF while parsing a value", n);
    if (!is_digit(text_[pos_])) return fail("invalid number", peek_offset());
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    is_float = true;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= n) return fail("EOF while parsing a value", n);
    if (!is_digit(text_[pos_++])) return fail("invalid number", pos_);
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    is_float = true;
  }
  if (!is_float && !overflow) {
    if (!negative) {
      out.kind = Kind::UInt;
      out.uint = mag;
      return true;
    }
    if (mag != 0 && mag <= (std::uint64_t{1} << 63)) {
      out.kind = Kind::NegInt;
      out.neg = mag == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(mag);
      return true;
    }
    // "-0" and integers below the signed range are read as floating point.
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  double d = 0;
  auto r = std::from_chars(first, last, d);
  if (r.ec == std::errc::result_out_of_range) {
    std::string copy(first, last);
    d = std::strtod(copy.c_str(), nullptr);
  }
  if (!std::isfinite(d)) return fail("number out of range", pos_);
  out.kind = Kind::Float;
  out.number = d;
  return true;
}

int Reader::next_key(bool& first, std::string& key) {
  int c = peek_ws();
  if (c == '}') {
    ++pos_;
    return 0;
  }
  const char* problem = nullptr;
  if (c < 0) {
    problem = "EOF while parsing an object";
  } else if (!first && c != ',') {
    problem = "expected `,` or `}`";
  } else {
    if (!first) {
      ++pos_;
      c = peek_ws();
    }
    first = false;
    if (c == '"') return parse_string(key) ? 1 : -1;
    problem = c == '}' ? "trailing comma"
              : c < 0  ? "EOF while parsing a value"
                       : "key must be a string";
  }
  fail(problem, peek_offset());
  return -1;
}

bool Reader::parse_colon() {
  int c = peek_ws();
  if (c == ':') {
    ++pos_;
    return true;
  }
  if (c < 0) return fail("EOF while parsing an object", peek_offset());
  return fail("expected `:`", peek_offset());
}

bool Reader::parse_value(Value& out, int depth) {
  int c = peek_ws();
  if (c < 0) return fail("EOF while parsing a value", peek_offset());
  if (++values_ > kMaxValues) return fail("too many values", peek_offset());
  out.start = pos_;
  switch (c) {
    case 'n':
      ++pos_;
      if (!parse_ident("ull")) return false;
      out.kind = Kind::Null;
      break;
    case 't':
      ++pos_;
      if (!parse_ident("rue")) return false;
      out.kind = Kind::Bool;
      out.boolean = true;
      break;
    case 'f':
      ++pos_;
      if (!parse_ident("alse")) return false;
      out.kind = Kind::Bool;
      out.boolean = false;
      break;
    case '"':
      out.kind = Kind::String;
      if (!parse_string(out.str)) return false;
      break;
    case '[': {
      if (depth + 1 >= kMaxDepth) return fail("recursion limit exceeded", peek_offset());
      ++pos_;
      out.kind = Kind::Array;
      bool first = true;
      for (;;) {
        int d = peek_ws();
        if (d < 0) return fail("EOF while parsing a list", peek_offset());
        if (d == ']') {
          ++pos_;
          break;
        }
        if (!first) {
          if (d != ',') return fail("expected `,` or `]`", peek_offset());
          ++pos_;
          if (peek_ws() == ']') return fail("trailing comma", peek_offset());
        }
        first = false;
        out.items.emplace_back();
        if (!parse_value(out.items.back(), depth + 1)) return false;
      }
      break;
    }
    case '{': {
      if (depth + 1 >= kMaxDepth) return fail("recursion limit exceeded", peek_offset());
      ++pos_;
      out.kind = Kind::Object;
      bool first = true;
      for (;;) {
        Member m;
        int r = next_key(first, m.key);
        if (r < 0) return false;
        if (r == 0) break;
        m.key_end = pos_;
        if (!parse_colon()) return false;
        if (!parse_value(m.value, depth + 1)) return false;
        out.members.push_back(std::move(m));
      }
      break;
    }
    default:
      if (c == '-' || is_digit(c)) {
        if (!parse_number(out)) return false;
        break;
      }
      return fail("expected value", peek_offset());
  }
  out.end = pos_;
  return true;
}

}  // namespace kx_rdp::json
