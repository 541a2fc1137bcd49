// UTF-8 / UTF-16 conversion and UTF-8 validation.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.hpp"

namespace base {

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Unicode white space: tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_unicode_space(char32_t c);
// `s` without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view s);

// UTF-8 to UTF-16 code units; invalid sequences become U+FFFD.
std::u16string utf8_to_utf16(std::string_view utf8);
// Appends UTF-8 text as UTF-16LE bytes; invalid sequences become U+FFFD.
void append_utf16le(std::vector<std::uint8_t>& out, std::string_view utf8);
std::vector<std::uint8_t> utf8_to_utf16le(std::string_view utf8);

// UTF-16 code units to UTF-8; unpaired surrogates are an error.
Result<std::string> utf16_to_utf8(std::u16string_view utf16);
// UTF-16 code units to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view utf16);
// UTF-16LE bytes to UTF-8 (lossy). With stop_at_nul, the text ends at the first NUL unit.
// A trailing odd byte is ignored.
std::string utf16le_to_utf8_lossy(std::span<const std::uint8_t> bytes, bool stop_at_nul);

}  // namespace base
