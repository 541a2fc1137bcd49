#include "client/src/drive_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kx_rdp::drive {

namespace rd = rdp::rdpdr;

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string RequestPath::joined() const {
  std::string out;
  for (const auto& c : components) {
    if (!out.empty()) out.push_back('/');
    out += c;
  }
  return out;
}

bool is_safe_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '\0' || c == '/' || c == '\\' || c == ':') return false;
  return true;
}

base::Result<RequestPath> parse_request_path(std::string_view path) {
  auto invalid = [] {
    return base::Error("invalid request path", static_cast<int>(rd::STATUS_OBJECT_NAME_INVALID));
  };
  if (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  if (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  RequestPath out;
  if (path.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t end = path.find('\\', start);
    std::string_view comp =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!is_safe_component(comp)) return invalid();
    out.components.emplace_back(comp);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

rd::NtStatus status_from_errno(int err) {
  switch (err) {
    case ENOENT:
      return rd::STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR:
      return rd::STATUS_OBJECT_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EBADF:
    case ELOOP:
      return rd::STATUS_ACCESS_DENIED;
    case EEXIST:
      return rd::STATUS_OBJECT_NAME_COLLISION;
    case ENOSPC:
    case EDQUOT:
      return rd::STATUS_DISK_FULL;
    case ENOTEMPTY:
      return rd::STATUS_DIRECTORY_NOT_EMPTY;
    case EISDIR:
      return rd::STATUS_FILE_IS_A_DIRECTORY;
    case ENAMETOOLONG:
      return rd::STATUS_OBJECT_NAME_INVALID;
    case EINVAL:
      return rd::STATUS_INVALID_PARAMETER;
    default:
      return rd::STATUS_UNSUCCESSFUL;
  }
}

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens `name` below `dir` as a folder, never through a link; creates it first when asked.
rd::NtStatus step(int dir, const std::string& name, bool create_missing, Fd& out) {
  int fd = ::openat(dir, name.c_str(), kDirFlags);
  if (fd < 0 && errno == ENOENT && create_missing) {
    if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) return status_from_errno(errno);
    fd = ::openat(dir, name.c_str(), kDirFlags);
  }
  if (fd < 0) {
    // A link or a file where a folder should be: the path does not lead to a folder here.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
      return rd::STATUS_OBJECT_PATH_NOT_FOUND;
    return status_from_errno(errno);
  }
  out = Fd(fd);
  return rd::STATUS_SUCCESS;
}

}  // namespace

rd::NtStatus open_parent(int root, const RequestPath& path, bool create_missing, ParentDir& out) {
  // A fresh open of the root (not a dup), so listings never share a directory offset.
  Fd cur(::openat(root, ".", kDirFlags));
  if (!cur.valid()) return status_from_errno(errno);
  size_t n = path.components.size();
  for (size_t i = 0; i + 1 < n; ++i) {
    Fd next;
    rd::NtStatus st = step(cur.get(), path.components[i], create_missing, next);
    if (st != rd::STATUS_SUCCESS) return st;
    cur = std::move(next);
  }
  out.fd = std::move(cur);
  out.leaf = path.leaf();
  return rd::STATUS_SUCCESS;
}

rd::NtStatus open_dir(int root, const RequestPath& path, Fd& out) {
  ParentDir parent;
  rd::NtStatus st = open_parent(root, path, false, parent);
  if (st != rd::STATUS_SUCCESS) return st;
  if (parent.leaf.empty()) {
    out = std::move(parent.fd);
    return rd::STATUS_SUCCESS;
  }
  st = step(parent.fd.get(), parent.leaf, false, out);
  return st;
}

}  // namespace kx_rdp::drive
