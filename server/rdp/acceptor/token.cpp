#include "server/rdp/acceptor/token.hpp"

#include <fstream>
#include <iterator>
#include <mutex>
#include <shared_mutex>

#include "common/base/utf16.hpp"

namespace tessel::acceptor::token {
namespace {

struct TokenPath {
  std::shared_mutex mutex;
  std::optional<std::string> path;
};

TokenPath& token_path() {
  static TokenPath p;
  return p;
}

// Unicode white space, as UTF-8 sequences, trimmed from both ends of the token.
bool white_space_at(std::string_view s, size_t i, size_t& len) {
  static constexpr std::string_view kMulti[] = {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
                                                "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85",
                                                "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89",
                                                "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
                                                "\xe2\x81\x9f", "\xe3\x80\x80"};
  char c = s[i];
  if (c == ' ' || (c >= '\t' && c <= '\r')) {
    len = 1;
    return true;
  }
  for (auto m : kMulti) {
    if (s.substr(i, m.size()) == m) {
      len = m.size();
      return true;
    }
  }
  return false;
}

std::string_view trim(std::string_view s) {
  size_t len = 0;
  while (!s.empty() && white_space_at(s, 0, len)) s.remove_prefix(len);
  // Trailing: test each possible sequence length ending at the back.
  bool trimmed = true;
  while (!s.empty() && trimmed) {
    trimmed = false;
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (white_space_at(s, s.size() - n, len) && len == n) {
        s.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
  }
  return s;
}

}  // namespace

void set_token_file(std::optional<std::string> path) {
  auto& p = token_path();
  std::unique_lock lock(p.mutex);
  p.path = std::move(path);
}

std::optional<std::string> token_file() {
  auto& p = token_path();
  std::shared_lock lock(p.mutex);
  return p.path;
}

std::string_view account_name(std::string_view user) {
  if (auto bs = user.find('\\'); bs != std::string_view::npos) return user.substr(bs + 1);
  if (auto at = user.find('@'); at != std::string_view::npos) return user.substr(0, at);
  return user;
}

std::optional<security::Secret> read_token() {
  auto path = token_file();
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::optional<security::Secret> out;
  if (in.bad() || !base::is_valid_utf8(text)) {
    base::wipe(text);
    return out;
  }
  std::string_view t = trim(text);
  if (t.size() >= kMinTokenLength) out.emplace(t);
  base::wipe(text);
  return out;
}

base::Result<std::vector<security::Secret>> auth_data_candidates_by_user(std::string_view presented_user,
                                                                        std::string_view configured_user,
                                                                        const security::Secret& configured_password) {
  if (account_name(presented_user) != account_name(configured_user)) return base::Error("invalid username");
  std::vector<security::Secret> out;
  out.push_back(configured_password);
  if (auto t = read_token()) out.push_back(std::move(*t));
  return out;
}

}  // namespace tessel::acceptor::token
