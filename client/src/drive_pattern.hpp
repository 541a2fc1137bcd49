// Wildcard patterns of directory queries ("*", "*.txt", "a?c"): "*" matches any run of
// characters, "?" one character; letters compare without regard to ASCII case, as the server
// side of the drive expects of a Windows volume.
#pragma once

#include <string_view>

namespace kx_rdp::drive {

bool has_wildcards(std::string_view pattern);
// A pattern is one name: no separators, NUL or ":", and not "." or "..".
bool is_valid_pattern(std::string_view pattern);
bool matches_pattern(std::string_view pattern, std::string_view name);

}  // namespace kx_rdp::drive
