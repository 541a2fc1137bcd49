#include "client/src/drive_backend.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "common/base/log.hpp"
#include "common/rdp/rdpdr/fscc.hpp"

namespace kx_rdp::drive {

namespace rd = rdp::rdpdr;
namespace fscc = rdp::rdpdr::fscc;

namespace {

constexpr std::string_view kTarget = "kx_rdp::drive_nix::backend";

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

void warn(std::string_view message, int err = 0) {
  if (err)
    base::log::log(base::log::Level::Warn, kTarget, message,
                   base::log::kv("error", std::string(strerror(err))));
  else
    base::log::log(base::log::Level::Warn, kTarget, message);
}

rd::DeviceIoResponse reply_header(const rd::DeviceIoRequest& io, rd::NtStatus status) {
  return rd::DeviceIoResponse{io.device_id, io.completion_id, status};
}

bool wants_write(std::uint32_t access) {
  return (access & (rd::FILE_WRITE_DATA | rd::FILE_APPEND_DATA | rd::GENERIC_WRITE |
                    rd::GENERIC_ALL | rd::MAXIMUM_ALLOWED)) != 0;
}

std::uint32_t fnv1a(std::uint64_t a, std::uint64_t b) {
  std::uint32_t h = 2166136261u;
  for (std::uint64_t v : {a, b})
    for (int i = 0; i < 8; ++i) {
      h ^= static_cast<std::uint8_t>(v >> (8 * i));
      h *= 16777619u;
    }
  return h;
}

// Only regular files and folders are served; a FIFO or device is never opened for real.
bool servable(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode); }

}  // namespace

std::uint32_t file_attributes(std::uint32_t st_mode, std::string_view name) {
  std::uint32_t a =
      S_ISDIR(st_mode) ? fscc::FILE_ATTRIBUTE_DIRECTORY : fscc::FILE_ATTRIBUTE_ARCHIVE;
  if (name.size() >= 2 && name[0] == '.' && name[1] != '.') a |= fscc::FILE_ATTRIBUTE_HIDDEN;
  if ((st_mode & 0222) == 0) a |= fscc::FILE_ATTRIBUTE_READONLY;
  return a;
}

base::Result<NixRdpdrBackend> NixRdpdrBackend::open(std::string folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Error::msg("cannot open the shared folder: {}", strerror(errno));
  Fd root(fd);
  struct stat st {};
  if (::fstat(root.get(), &st) != 0)
    return base::Error::msg("cannot stat the shared folder: {}", strerror(errno));
  return NixRdpdrBackend(
      std::move(folder), std::move(root),
      fnv1a(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)));
}

NixRdpdrBackend::Handle* NixRdpdrBackend::find(std::uint32_t file_id) {
  auto it = handles_.find(file_id);
  return it == handles_.end() ? nullptr : &it->second;
}

std::optional<rd::IoCompletion> NixRdpdrBackend::handle_drive_io_request(
    const rd::DriveIoRequest& request) {
  const auto& io = rd::io_header(request);
  base::log::log(base::log::Level::Debug, kTarget, "handle_drive_io_request",
                 base::log::kv("major", io.major_function),
                 base::log::kv("minor", io.minor_function), base::log::kv("file_id", io.file_id),
                 base::log::kv("completion_id", io.completion_id));
  return std::visit(
      Overload{
          [&](const rd::DeviceCreateRequest& r) -> std::optional<rd::IoCompletion> {
            return create(r);
          },
          [&](const rd::DeviceCloseRequest& r) -> std::optional<rd::IoCompletion> {
            return close(r);
          },
          [&](const rd::DeviceReadRequest& r) -> std::optional<rd::IoCompletion> {
            return read(r);
          },
          [&](const rd::DeviceWriteRequest& r) -> std::optional<rd::IoCompletion> {
            return write(r);
          },
          [&](const rd::DeviceControlRequest& r) -> std::optional<rd::IoCompletion> {
            return rd::DeviceControlResponse{reply_header(r.io, rd::STATUS_SUCCESS), {}};
          },
          [&](const rd::InformationRequest& r) -> std::optional<rd::IoCompletion> {
            switch (r.io.major_function) {
              case rd::IRP_MJ_QUERY_INFORMATION:
                return query_information(r);
              case rd::IRP_MJ_SET_INFORMATION:
                return set_information(r);
              case rd::IRP_MJ_QUERY_VOLUME_INFORMATION:
                return query_volume_information(r);
              default:
                return rd::BufferResponse{reply_header(r.io, rd::STATUS_NOT_SUPPORTED),
                                          rd::BufferReplyKind::SetVolumeInformation,
                                          0,
                                          {}};
            }
          },
          [&](const rd::QueryDirectoryRequest& r) -> std::optional<rd::IoCompletion> {
            return query_directory(r);
          },
          // Change notifications stay pending at the server: no reply.
          [&](const rd::NotifyChangeDirectoryRequest&) -> std::optional<rd::IoCompletion> {
            return std::nullopt;
          },
          [&](const rd::LockControlRequest& r) -> std::optional<rd::IoCompletion> {
            return lock(r);
          },
          // Flush, query and set security and anything unknown.
          [&](const rd::OtherIoRequest& r) -> std::optional<rd::IoCompletion> {
            if (r.io.major_function == rd::IRP_MJ_QUERY_SECURITY) {
              // DR_DRIVE_QUERY_SECURITY_RSP without a descriptor: the header and a Length of 0,
              // the layout of a device-control reply with an empty output buffer.
              return rd::DeviceControlResponse{reply_header(r.io, rd::STATUS_NOT_SUPPORTED), {}};
            }
            return rd::EmptyResponse{reply_header(r.io, rd::STATUS_NOT_SUPPORTED)};
          },
      },
      request);
}

base::Result<std::optional<base::Bytes>> NixRdpdrBackend::handle_encoded_request(
    base::ByteView after_header) {
  base::ByteReader r(after_header, "DR_DEVICE_IOREQUEST");
  auto req = KX_TRY(rd::decode_io_request(r));
  auto reply = handle_drive_io_request(req);
  if (!reply) return std::optional<base::Bytes>();
  return std::optional<base::Bytes>(KX_TRY(rd::encode_io_completion(*reply)));
}

// ---- create ----

rd::NtStatus NixRdpdrBackend::create_status(const rd::DeviceCreateRequest& r, Handle& h,
                                            std::uint8_t& information) {
  auto parsed = parse_request_path(r.path);
  if (!parsed) return static_cast<rd::NtStatus>(parsed.error().code());
  RequestPath path = std::move(*parsed);
  const std::uint32_t disp = r.create_disposition;
  if (disp > rd::FILE_OVERWRITE_IF) return rd::STATUS_INVALID_PARAMETER;
  const bool want_dir = (r.create_options & rd::FILE_DIRECTORY_FILE) != 0;
  const bool want_file = (r.create_options & rd::FILE_NON_DIRECTORY_FILE) != 0;
  const bool creates_dir = want_dir && (disp == rd::FILE_CREATE || disp == rd::FILE_OPEN_IF);

  ParentDir parent;
  rd::NtStatus st = open_parent(root_.get(), path, creates_dir, parent);
  if (st != rd::STATUS_SUCCESS) return st;

  information = disp == rd::FILE_OPEN_IF        ? rd::FILE_OPENED
                : disp == rd::FILE_OVERWRITE_IF ? rd::FILE_OVERWRITTEN
                                                : rd::FILE_SUPERSEDED;
  h.path = path;
  h.delete_on_close = (r.create_options & rd::FILE_DELETE_ON_CLOSE) != 0;

  // The drive root itself: a folder that is only ever opened.
  if (parent.leaf.empty()) {
    if (disp == rd::FILE_CREATE) return rd::STATUS_OBJECT_NAME_COLLISION;
    if (want_file) return rd::STATUS_FILE_IS_A_DIRECTORY;
    h.fd = std::move(parent.fd);
    h.is_dir = true;
    h.delete_on_close = false;
    return rd::STATUS_SUCCESS;
  }

  const char* leaf = parent.leaf.c_str();
  struct stat st_buf {};
  bool exists = ::fstatat(parent.fd.get(), leaf, &st_buf, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return status_from_errno(errno);
  if (exists && S_ISLNK(st_buf.st_mode)) {
    warn("Refused a symbolic link in the shared folder");
    return rd::STATUS_ACCESS_DENIED;
  }
  if (exists && !servable(st_buf)) return rd::STATUS_ACCESS_DENIED;

  if (!exists) {
    if (want_dir) {
      if (!creates_dir) return rd::STATUS_OBJECT_NAME_NOT_FOUND;
      if (::mkdirat(parent.fd.get(), leaf, 0777) != 0) {
        warn("Create directory error", errno);
        return status_from_errno(errno);
      }
      int fd = ::openat(parent.fd.get(), leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        warn("Open file dir error", errno);
        return status_from_errno(errno);
      }
      h.fd = Fd(fd);
      h.is_dir = true;
      return rd::STATUS_SUCCESS;
    }
    if (disp == rd::FILE_OPEN || disp == rd::FILE_OVERWRITE)
      return rd::STATUS_OBJECT_NAME_NOT_FOUND;
    int fd =
        ::openat(parent.fd.get(), leaf, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      warn("Open file error", errno);
      return status_from_errno(errno);
    }
    h.fd = Fd(fd);
    return rd::STATUS_SUCCESS;
  }

  if (S_ISDIR(st_buf.st_mode)) {
    if (disp == rd::FILE_CREATE) {
      warn("Attempt to create directory, but it exists");
      return rd::STATUS_OBJECT_NAME_COLLISION;
    }
    if (want_file) {
      warn("Attempt to create a file, but it is a directory");
      return rd::STATUS_FILE_IS_A_DIRECTORY;
    }
    if (disp != rd::FILE_OPEN && disp != rd::FILE_OPEN_IF) return rd::STATUS_FILE_IS_A_DIRECTORY;
    int fd = ::openat(parent.fd.get(), leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      warn("Open file dir error", errno);
      return status_from_errno(errno);
    }
    h.fd = Fd(fd);
    h.is_dir = true;
    return rd::STATUS_SUCCESS;
  }

  // An existing file.
  if (want_dir) {
    warn("Attempt to create a directory, but it is a file");
    return rd::STATUS_NOT_A_DIRECTORY;
  }
  if (disp == rd::FILE_CREATE) return rd::STATUS_OBJECT_NAME_COLLISION;
  const bool truncate =
      disp == rd::FILE_SUPERSEDE || disp == rd::FILE_OVERWRITE || disp == rd::FILE_OVERWRITE_IF;
  const bool writable = truncate || wants_write(r.desired_access);
  int flags = (writable ? O_RDWR : O_RDONLY) | (truncate ? O_TRUNC : 0) | O_NOFOLLOW | O_NONBLOCK |
              O_CLOEXEC;
  int fd = ::openat(parent.fd.get(), leaf, flags);
  // A read-only file asked for with MAXIMUM_ALLOWED is opened for reading.
  if (fd < 0 && errno == EACCES && writable && !truncate &&
      (r.desired_access & ~rd::MAXIMUM_ALLOWED &
       (rd::FILE_WRITE_DATA | rd::FILE_APPEND_DATA | rd::GENERIC_WRITE | rd::GENERIC_ALL)) == 0)
    fd = ::openat(parent.fd.get(), leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    warn("Open file error", errno);
    return status_from_errno(errno);
  }
  Fd file(fd);
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
    return rd::STATUS_ACCESS_DENIED;
  ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  h.fd = std::move(file);
  return rd::STATUS_SUCCESS;
}

rd::IoCompletion NixRdpdrBackend::create(const rd::DeviceCreateRequest& r) {
  std::uint32_t id = file_id_++;
  std::uint8_t information = 0;
  rd::NtStatus st;
  Handle h;
  if (handles_.size() >= kMaxOpenHandles) {
    st = STATUS_INSUFFICIENT_RESOURCES;
  } else {
    st = create_status(r, h, information);
  }
  if (st != rd::STATUS_SUCCESS) return rd::DeviceCreateResponse{reply_header(r.io, st), id, 0};
  base::log::log(base::log::Level::Debug, kTarget, "create drive", base::log::kv("file_id", id));
  handles_.insert_or_assign(id, std::move(h));
  return rd::DeviceCreateResponse{reply_header(r.io, rd::STATUS_SUCCESS), id, information};
}

// ---- close, read, write ----

rd::IoCompletion NixRdpdrBackend::close(const rd::DeviceCloseRequest& r) {
  auto it = handles_.find(r.io.file_id);
  if (it != handles_.end()) {
    if (it->second.delete_on_close) (void)remove(it->second);
    handles_.erase(it);
  }
  return rd::DeviceCloseResponse{reply_header(r.io, rd::STATUS_SUCCESS)};
}

rd::IoCompletion NixRdpdrBackend::read(const rd::DeviceReadRequest& r) {
  Handle* h = find(r.io.file_id);
  if (!h) return rd::DeviceReadResponse{reply_header(r.io, rd::STATUS_NO_SUCH_FILE), {}};
  if (h->is_dir)
    return rd::DeviceReadResponse{reply_header(r.io, rd::STATUS_FILE_IS_A_DIRECTORY), {}};
  if (r.offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return rd::DeviceReadResponse{reply_header(r.io, rd::STATUS_INVALID_PARAMETER), {}};
  base::Bytes data(std::min(r.length, kMaxReadLength));
  ssize_t n;
  do {
    n = ::pread(h->fd.get(), data.data(), data.size(), static_cast<off_t>(r.offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    warn("Read error", errno);
    return rd::DeviceReadResponse{reply_header(r.io, status_from_errno(errno)), {}};
  }
  data.resize(static_cast<size_t>(n));
  return rd::DeviceReadResponse{reply_header(r.io, rd::STATUS_SUCCESS), std::move(data)};
}

rd::IoCompletion NixRdpdrBackend::write(const rd::DeviceWriteRequest& r) {
  Handle* h = find(r.io.file_id);
  if (!h) return rd::DeviceWriteResponse{reply_header(r.io, rd::STATUS_NO_SUCH_FILE), 0};
  if (h->is_dir)
    return rd::DeviceWriteResponse{reply_header(r.io, rd::STATUS_FILE_IS_A_DIRECTORY), 0};
  const std::uint64_t max_off = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  if (r.offset > max_off || r.data.size() > max_off - r.offset)
    return rd::DeviceWriteResponse{reply_header(r.io, rd::STATUS_INVALID_PARAMETER), 0};
  size_t done = 0;
  while (done < r.data.size()) {
    ssize_t n = ::pwrite(h->fd.get(), r.data.data() + done, r.data.size() - done,
                         static_cast<off_t>(r.offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : ENOSPC;
      warn("Write error", err);
      if (done > 0) {
        // Part of the data is on disk: the write as a whole failed.
        warn(fmt::format("Written content len:{} is not equal to {}", done, r.data.size()));
        return rd::DeviceWriteResponse{reply_header(r.io, rd::STATUS_UNSUCCESSFUL), 0};
      }
      return rd::DeviceWriteResponse{reply_header(r.io, status_from_errno(err)), 0};
    }
    done += static_cast<size_t>(n);
  }
  return rd::DeviceWriteResponse{reply_header(r.io, rd::STATUS_SUCCESS),
                                 static_cast<std::uint32_t>(done)};
}

// ---- set information ----

rd::NtStatus NixRdpdrBackend::remove(Handle& h) {
  if (h.path.components.empty()) return rd::STATUS_ACCESS_DENIED;  // never the drive root
  ParentDir parent;
  rd::NtStatus st = open_parent(root_.get(), h.path, false, parent);
  if (st != rd::STATUS_SUCCESS) return st;
  if (::unlinkat(parent.fd.get(), parent.leaf.c_str(), h.is_dir ? AT_REMOVEDIR : 0) != 0) {
    warn("Remove file error", errno);
    // Linux reports a non-empty folder as EEXIST or ENOTEMPTY.
    if (h.is_dir && errno == EEXIST) return rd::STATUS_DIRECTORY_NOT_EMPTY;
    return status_from_errno(errno);
  }
  return rd::STATUS_SUCCESS;
}

rd::NtStatus NixRdpdrBackend::rename(Handle& h, const std::string& target, bool replace) {
  if (h.path.components.empty()) return rd::STATUS_ACCESS_DENIED;
  auto parsed = parse_request_path(target);
  if (!parsed) return static_cast<rd::NtStatus>(parsed.error().code());
  if (parsed->components.empty()) return rd::STATUS_ACCESS_DENIED;
  ParentDir from, to;
  rd::NtStatus st = open_parent(root_.get(), h.path, false, from);
  if (st != rd::STATUS_SUCCESS) return st;
  st = open_parent(root_.get(), *parsed, false, to);
  if (st != rd::STATUS_SUCCESS) return st;
  int rc;
#ifdef RENAME_NOREPLACE
  rc = ::renameat2(from.fd.get(), from.leaf.c_str(), to.fd.get(), to.leaf.c_str(),
                   replace ? 0 : RENAME_NOREPLACE);
#else
  struct stat existing {};
  if (!replace && ::fstatat(to.fd.get(), to.leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
    return rd::STATUS_OBJECT_NAME_COLLISION;
  rc = ::renameat(from.fd.get(), from.leaf.c_str(), to.fd.get(), to.leaf.c_str());
#endif
  if (rc != 0) {
    warn("Rename file error", errno);
    if (errno == EEXIST || errno == ENOTEMPTY) return rd::STATUS_OBJECT_NAME_COLLISION;
    return status_from_errno(errno);
  }
  h.path = std::move(*parsed);
  return rd::STATUS_SUCCESS;
}

rd::IoCompletion NixRdpdrBackend::set_information(const rd::InformationRequest& r) {
  const auto length = static_cast<std::uint32_t>(r.buffer.size());
  auto reply = [&](rd::NtStatus st) -> rd::IoCompletion {
    return rd::BufferResponse{
        reply_header(r.io, st), rd::BufferReplyKind::SetInformation, length, {}};
  };
  Handle* h = find(r.io.file_id);
  if (!h) {
    warn("no such file");
    return reply(rd::STATUS_NO_SUCH_FILE);
  }
  auto info = fscc::decode_file_information(r.fs_information_class, r.buffer);
  if (!info) return reply(rd::STATUS_INVALID_PARAMETER);
  return std::visit(
      Overload{
          [&](const fscc::EndOfFileInformation& e) {
            if (h->is_dir) return reply(rd::STATUS_FILE_IS_A_DIRECTORY);
            if (e.end_of_file < 0) return reply(rd::STATUS_INVALID_PARAMETER);
            if (::ftruncate(h->fd.get(), static_cast<off_t>(e.end_of_file)) != 0) {
              warn("Failed to set end of file", errno);
              return reply(status_from_errno(errno));
            }
            return reply(rd::STATUS_SUCCESS);
          },
          [&](const fscc::DispositionInformation& d) {
            if (!d.delete_pending) {
              h->delete_on_close = false;
              return reply(rd::STATUS_SUCCESS);
            }
            return reply(remove(*h));
          },
          [&](const fscc::RenameInformation& n) {
            return reply(rename(*h, n.file_name, n.replace_if_exists != 0));
          },
          // Times, attributes and allocation are accepted and left as the folder has them.
          [&](const auto&) { return reply(rd::STATUS_SUCCESS); },
      },
      *info);
}

// ---- lock control ----

rd::IoCompletion NixRdpdrBackend::lock(const rd::LockControlRequest& r) {
  auto reply = [&](rd::NtStatus st) -> rd::IoCompletion {
    return rd::DeviceLockResponse{reply_header(r.io, st)};
  };
  Handle* h = find(r.io.file_id);
  if (!h) return reply(rd::STATUS_NO_SUCH_FILE);
  if (h->is_dir) return reply(rd::STATUS_NOT_SUPPORTED);
  short type;
  switch (r.operation) {
    case rd::RDP_LOWIO_OP_SHAREDLOCK:
      type = F_RDLCK;
      break;
    case rd::RDP_LOWIO_OP_EXCLUSIVELOCK:
      type = F_WRLCK;
      break;
    case rd::RDP_LOWIO_OP_UNLOCK:
    case rd::RDP_LOWIO_OP_UNLOCK_MULTIPLE:
      type = F_UNLCK;
      break;
    default:
      return reply(rd::STATUS_NOT_SUPPORTED);
  }
  const std::uint64_t max_off = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  for (const auto& l : r.locks) {
    // A zero-length range locks nothing (POSIX would read 0 as "to the end").
    if (l.length == 0) continue;
    if (l.offset > max_off) return reply(rd::STATUS_INVALID_PARAMETER);
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(l.offset);
    fl.l_len = static_cast<off_t>(std::min(l.length, max_off - l.offset));
    // Never waits: a lock held elsewhere is reported at once, the session thread never blocks.
    if (::fcntl(h->fd.get(), F_SETLK, &fl) == 0) continue;
    if (errno == EBADF && type == F_WRLCK) {
      // An exclusive lock on a handle opened for reading: the read lock still keeps writers out.
      fl.l_type = F_RDLCK;
      if (::fcntl(h->fd.get(), F_SETLK, &fl) == 0) continue;
    }
    if (errno == EAGAIN || errno == EACCES) return reply(STATUS_LOCK_NOT_GRANTED);
    return reply(rd::STATUS_NOT_SUPPORTED);
  }
  return reply(rd::STATUS_SUCCESS);
}

}  // namespace kx_rdp::drive
