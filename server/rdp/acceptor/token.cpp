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
  std::string_view t = base::trim_unicode_space(text);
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
