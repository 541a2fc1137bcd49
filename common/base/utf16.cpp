#include "common/base/utf16.hpp"

namespace base {
namespace {

// Decodes one code point at s[i]; returns false (and advances by one) on a malformed sequence.
bool next_code_point(std::string_view s, size_t& i, char32_t& cp) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    i += 1;
    return true;
  }
  int len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2; cp = b0 & 0x1F; min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3; cp = b0 & 0x0F; min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4; cp = b0 & 0x07; min = 0x10000;
  } else {
    i += 1;
    return false;
  }
  if (i + len > s.size()) {
    i += 1;
    return false;
  }
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      i += 1;
      return false;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    i += 1;
    return false;
  }
  i += len;
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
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

template <class Emit>
void for_each_utf16_unit(std::string_view utf8, Emit emit) {
  size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp;
    if (!next_code_point(utf8, i, cp)) cp = 0xFFFD;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      emit(static_cast<char16_t>(0xD800 + (cp >> 10)));
      emit(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      emit(static_cast<char16_t>(cp));
    }
  }
}

template <class Get>
bool utf16_to_utf8_impl(size_t n, Get get, std::string& out, bool lossy) {
  out.reserve(out.size() + n);
  for (size_t i = 0; i < n; ++i) {
    char32_t u = get(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      char32_t lo = get(i + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      if (!lossy) return false;
      u = 0xFFFD;
    }
    append_utf8(out, u);
  }
  return true;
}

}  // namespace

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t i = begin;
    char32_t cp;
    if (!next_code_point(s, i, cp) || !is_unicode_space(cp)) break;
    begin = i;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t i = start;
    char32_t cp;
    if (!next_code_point(s, i, cp) || i != end || !is_unicode_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    if (!next_code_point(s, i, cp)) return false;
  }
  return true;
}

std::u16string utf8_to_utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for_each_utf16_unit(utf8, [&](char16_t u) { out.push_back(u); });
  return out;
}

void append_utf16le(std::vector<std::uint8_t>& out, std::string_view utf8) {
  out.reserve(out.size() + utf8.size() * 2);
  for_each_utf16_unit(utf8, [&](char16_t u) {
    out.push_back(static_cast<std::uint8_t>(u));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  });
}

std::vector<std::uint8_t> utf8_to_utf16le(std::string_view utf8) {
  std::vector<std::uint8_t> out;
  append_utf16le(out, utf8);
  return out;
}

Result<std::string> utf16_to_utf8(std::u16string_view utf16) {
  std::string out;
  if (!utf16_to_utf8_impl(utf16.size(), [&](size_t i) { return char32_t(utf16[i]); }, out, false))
    return Error("invalid UTF-16: unpaired surrogate");
  return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view utf16) {
  std::string out;
  utf16_to_utf8_impl(utf16.size(), [&](size_t i) { return char32_t(utf16[i]); }, out, true);
  return out;
}

std::string utf16le_to_utf8_lossy(std::span<const std::uint8_t> bytes, bool stop_at_nul) {
  size_t n = bytes.size() / 2;
  if (stop_at_nul) {
    for (size_t i = 0; i < n; ++i) {
      if (bytes[2 * i] == 0 && bytes[2 * i + 1] == 0) {
        n = i;
        break;
      }
    }
  }
  std::string out;
  utf16_to_utf8_impl(
      n, [&](size_t i) { return char32_t(bytes[2 * i] | (bytes[2 * i + 1] << 8)); }, out, true);
  return out;
}

}  // namespace base
