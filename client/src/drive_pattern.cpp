#include "client/src/drive_pattern.hpp"

#include "client/src/drive_path.hpp"

namespace kx_rdp::drive {
namespace {

// The DOS forms of the wildcards ("<" for "*", ">" for "?", '"' for ".") are read as the plain
// ones.
char plain(char c) {
  switch (c) {
    case '<':
      return '*';
    case '>':
      return '?';
    case '"':
      return '.';
    default:
      return c;
  }
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool has_wildcards(std::string_view pattern) {
  for (char c : pattern)
    if (c == '*' || c == '?' || c == '<' || c == '>') return true;
  return false;
}

bool is_valid_pattern(std::string_view pattern) { return is_safe_component(pattern); }

bool matches_pattern(std::string_view pattern, std::string_view name) {
  // Greedy matching with one backtrack point for the last "*": linear in practice, never
  // exponential.
  size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    char pc = p < pattern.size() ? plain(pattern[p]) : '\0';
    if (p < pattern.size() && pc == '*') {
      star = p++;
      mark = n;
    } else if (p < pattern.size() && (pc == '?' || lower(pc) == lower(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && plain(pattern[p]) == '*') ++p;
  return p == pattern.size();
}

}  // namespace kx_rdp::drive
