#include "client/src/text.hpp"

#include "common/base/utf16.hpp"

#include <cstdint>
#include <cstring>

namespace kx_rdp::text {
namespace {

// Length of the UTF-8 sequence that starts with `lead`.
std::size_t seq_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

}  // namespace

std::size_t first_invalid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    auto cont = [&](std::size_t k) { return i + k < n && (p[i + k] & 0xC0) == 0x80; };
    std::size_t len = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = cont(1) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (cont(1) && cont(2) && !(c == 0xE0 && p[i + 1] < 0xA0) && !(c == 0xED && p[i + 1] >= 0xA0))
        len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (cont(1) && cont(2) && cont(3) && !(c == 0xF0 && p[i + 1] < 0x90) &&
          !(c == 0xF4 && p[i + 1] >= 0x90))
        len = 4;
    }
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

bool is_white_space(char32_t c) { return base::is_unicode_space(c); }

std::string_view trim(std::string_view s) { return base::trim_unicode_space(s); }

std::string truncate_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count)
    i += seq_len(static_cast<unsigned char>(s[i]));
  if (i > s.size()) i = s.size();
  return std::string(s.substr(0, i));
}

std::string truncate_utf16_units(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  std::size_t units = 0;
  while (i < s.size()) {
    std::size_t len = seq_len(static_cast<unsigned char>(s[i]));
    std::size_t need = len == 4 ? 2 : 1;  // four UTF-8 bytes: a surrogate pair
    if (units + need > n) break;
    units += need;
    i += len;
  }
  if (i > s.size()) i = s.size();
  return std::string(s.substr(0, i));
}

}  // namespace kx_rdp::text
