// Small text helpers of the client: Unicode white-space trimming and cutting text to a number
// of Unicode scalar values. Inputs are valid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kx_rdp::text {

// Offset of the first byte that is not part of well-formed UTF-8 (no overlongs, surrogates or
// values past U+10FFFF), or npos when all of `s` is well-formed.
std::size_t first_invalid_utf8(std::string_view s);

// True for the code points with the Unicode White_Space property.
bool is_white_space(char32_t c);

// `s` without White_Space characters at either end. `s` must be valid UTF-8.
std::string_view trim(std::string_view s);

// The first `n` Unicode scalar values of `s` (all of it when shorter). `s` must be valid UTF-8.
std::string truncate_chars(std::string_view s, std::size_t n);

// The longest prefix of `s` whose UTF-16 form has at most `n` code units (a character outside
// the Basic Multilingual Plane counts two and is never split). `s` must be valid UTF-8.
std::string truncate_utf16_units(std::string_view s, std::size_t n);

}  // namespace kx_rdp::text
