#include "server/rdp/acceptor/token.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "common/base/log.hpp"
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

// The last problem warned about, so that a file left in a bad state is reported once, not at
// every authentication (a peer could otherwise fill the log).
struct LastWarning {
  std::mutex mutex;
  std::string text;
};
LastWarning& last_warning() {
  static LastWarning w;
  return w;
}

void warn_once(const std::string& path, const std::string& problem) {
  std::string text = fmt::format("token file {} {}", path, problem);
  auto& w = last_warning();
  {
    std::lock_guard lock(w.mutex);
    if (w.text == text) return;
    w.text = text;
  }
  KX_WARN("tessel_acceptor", text);
}

void forget_warning(const std::string& path) {
  auto& w = last_warning();
  std::lock_guard lock(w.mutex);
  if (w.text.rfind("token file " + path + " ", 0) == 0) w.text.clear();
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
  // Opened without blocking (a FIFO in its place must not hold the engine thread) and only
  // used when it is a regular file of a sensible size that only its owner can read or write.
  int fd = ::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT)
      warn_once(*path, fmt::format("cannot be opened: {}", std::strerror(errno)));
    return std::nullopt;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    warn_once(*path, "is not a regular file; ignoring it");
    return std::nullopt;
  }
  if ((st.st_mode & 0077) != 0) {
    warn_once(
        *path,
        fmt::format(
            "is group/world-accessible (mode {:o}); refusing to use it. Fix with: chmod 600 {}",
            st.st_mode & 0777, *path));
    return std::nullopt;
  }
  std::string text(kMaxTokenFileSize + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::wipe(text);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::optional<security::Secret> out;
  if (got > kMaxTokenFileSize) {
    base::wipe(text);
    warn_once(*path, fmt::format("is larger than {} bytes; ignoring it", kMaxTokenFileSize));
    return out;
  }
  text.resize(got);
  forget_warning(*path);
  if (!base::is_valid_utf8(text)) {
    base::wipe(text);
    return out;
  }
  std::string_view t = base::trim_unicode_space(text);
  if (t.size() >= kMinTokenLength) out.emplace(t);
  base::wipe(text);
  return out;
}

base::Result<std::vector<security::Secret>> auth_data_candidates_by_user(
    std::string_view presented_user, std::string_view configured_user,
    const security::Secret& configured_password) {
  if (account_name(presented_user) != account_name(configured_user))
    return base::Error("invalid username");
  std::vector<security::Secret> out;
  out.push_back(configured_password);
  if (auto t = read_token()) out.push_back(std::move(*t));
  return out;
}

}  // namespace tessel::acceptor::token
