// Paths of the shared folder: the checks on a request path and the descriptor walk that opens
// every folder on the way with O_NOFOLLOW, so that nothing outside the shared folder is ever
// reached (no "..", no symbolic link followed, no absolute path).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.hpp"
#include "common/rdp/rdpdr/pdu.hpp"

namespace kx_rdp::drive {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset();

 private:
  int fd_ = -1;
};

// A request path split into its components. The drive root is the empty list.
struct RequestPath {
  std::vector<std::string> components;
  std::string leaf() const { return components.empty() ? std::string() : components.back(); }
  // The components joined with "/" (for the handle's record, never for a system call).
  std::string joined() const;
};

// Splits a request path (backslash-separated, relative to the drive root). One leading and one
// trailing backslash are allowed; every component must be non-empty and not "." or "..", and the
// path must hold no NUL, "/" or ":" (no absolute path, no alternate stream, no drive letter).
// Fails with STATUS_OBJECT_NAME_INVALID.
base::Result<RequestPath> parse_request_path(std::string_view path);
// The same check for one name (a wildcard pattern or a directory entry).
bool is_safe_component(std::string_view name);

// The NTSTATUS for an errno of a file-system call.
rdp::rdpdr::NtStatus status_from_errno(int err);

// The folder that holds the last component of a path, opened by walking from `root` one
// component at a time with O_DIRECTORY | O_NOFOLLOW. With `create_missing`, missing folders on
// the way are created (mode 0777 before the umask). A missing folder answers
// STATUS_OBJECT_PATH_NOT_FOUND; a symbolic link or non-folder on the way answers
// STATUS_OBJECT_PATH_NOT_FOUND as well, so nothing behind a link is ever reached.
struct ParentDir {
  Fd fd;
  std::string leaf;  // empty: the path names the root itself
};
rdp::rdpdr::NtStatus open_parent(int root, const RequestPath& path, bool create_missing,
                                 ParentDir& out);
// Opens the folder a path names (the root for the empty path), refusing links.
rdp::rdpdr::NtStatus open_dir(int root, const RequestPath& path, Fd& out);

}  // namespace kx_rdp::drive
