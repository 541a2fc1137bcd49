#include "server/src/temp_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/base/env.hpp"

namespace quorix {

std::filesystem::path user_temp_dir() {
  if (auto tmp = base::env::get_raw("TMPDIR"); tmp && !tmp->empty())
    return std::filesystem::path(*tmp);
  std::filesystem::path mine =
      std::filesystem::path("/tmp") / ("quorix-" + std::to_string(::geteuid()));
  if (::mkdir(mine.c_str(), 0700) != 0 && errno != EEXIST) return "/tmp";
  // A link, another user's directory or one open to others is not ours to use.
  struct stat st {};
  if (::lstat(mine.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) == 0)
    return mine;
  return "/tmp";
}

}  // namespace quorix
