// The information, volume and directory queries of the shared-folder drive backend.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/src/drive_backend.hpp"
#include "client/src/drive_pattern.hpp"
#include "common/base/log.hpp"
#include "common/rdp/rdpdr/fscc.hpp"

namespace kx_rdp::drive {

namespace rd = rdp::rdpdr;
namespace fscc = rdp::rdpdr::fscc;

namespace {

constexpr std::string_view kTarget = "kx_rdp::drive_nix::backend";

void warn(std::string_view message) { base::log::log(base::log::Level::Warn, kTarget, message); }
void warn_errno(std::string_view message, int err) {
  base::log::log(base::log::Level::Warn, kTarget, message,
                 base::log::kv("error", std::string(std::strerror(err))));
}

rd::DeviceIoResponse reply_header(const rd::DeviceIoRequest& io, rd::NtStatus status) {
  return rd::DeviceIoResponse{io.device_id, io.completion_id, status};
}

std::int64_t filetime(const struct timespec& t) {
  return fscc::filetime_from_unix(static_cast<std::int64_t>(t.tv_sec));
}

#ifdef __APPLE__
const struct timespec& atime(const struct stat& st) { return st.st_atimespec; }
const struct timespec& mtime(const struct stat& st) { return st.st_mtimespec; }
const struct timespec& ctime_of(const struct stat& st) { return st.st_ctimespec; }
#else
const struct timespec& atime(const struct stat& st) { return st.st_atim; }
const struct timespec& mtime(const struct stat& st) { return st.st_mtim; }
const struct timespec& ctime_of(const struct stat& st) { return st.st_ctim; }
#endif

fscc::DirectoryEntry entry_of(const struct stat& st, const std::string& name) {
  fscc::DirectoryEntry e;
  e.creation_time = filetime(ctime_of(st));
  e.last_access_time = filetime(atime(st));
  e.last_write_time = filetime(mtime(st));
  e.change_time = filetime(ctime_of(st));
  e.end_of_file = static_cast<std::int64_t>(st.st_size);
  e.allocation_size = static_cast<std::int64_t>(st.st_size);
  e.file_attributes = file_attributes(st.st_mode, name);
  e.file_name = name;
  return e;
}

rd::IoCompletion buffer_reply(const rd::DeviceIoRequest& io, rd::BufferReplyKind kind,
                              rd::NtStatus st, base::Bytes buffer = {}) {
  auto n = static_cast<std::uint32_t>(buffer.size());
  return rd::BufferResponse{reply_header(io, st), kind, n, std::move(buffer)};
}

}  // namespace

rd::IoCompletion NixRdpdrBackend::query_information(const rd::InformationRequest& r) {
  constexpr auto kind = rd::BufferReplyKind::QueryInformation;
  Handle* h = find(r.io.file_id);
  if (!h) {
    warn("no such file");
    return buffer_reply(r.io, kind, rd::STATUS_NO_SUCH_FILE);
  }
  struct stat st {};
  if (::fstat(h->fd.get(), &st) != 0) {
    warn("Get file metadata error");
    return buffer_reply(r.io, kind, rd::STATUS_UNSUCCESSFUL);
  }
  std::string name = h->path.leaf();
  fscc::FileInformation info;
  switch (r.fs_information_class) {
    case fscc::FileBasicInformation:
      info =
          fscc::BasicInformation{filetime(ctime_of(st)), filetime(atime(st)), filetime(mtime(st)),
                                 filetime(ctime_of(st)), file_attributes(st.st_mode, name)};
      break;
    case fscc::FileStandardInformation:
      info = fscc::StandardInformation{static_cast<std::int64_t>(st.st_size),
                                       static_cast<std::int64_t>(st.st_size),
                                       static_cast<std::uint32_t>(st.st_nlink), 0,
                                       static_cast<std::uint8_t>(S_ISDIR(st.st_mode) ? 1 : 0)};
      break;
    case fscc::FileAttributeTagInformation:
      info = fscc::AttributeTagInformation{file_attributes(st.st_mode, name), 0};
      break;
    default:
      warn("unsupported file class");
      return buffer_reply(r.io, kind, rd::STATUS_UNSUCCESSFUL);
  }
  auto bytes = fscc::encode_file_information(info);
  if (!bytes) return buffer_reply(r.io, kind, rd::STATUS_UNSUCCESSFUL);
  return buffer_reply(r.io, kind, rd::STATUS_SUCCESS, std::move(*bytes));
}

rd::IoCompletion NixRdpdrBackend::query_volume_information(const rd::InformationRequest& r) {
  constexpr auto kind = rd::BufferReplyKind::QueryVolumeInformation;
  Handle* h = find(r.io.file_id);
  if (!h) {
    warn("no such file");
    return buffer_reply(r.io, kind, rd::STATUS_NO_SUCH_FILE);
  }
  struct statvfs vfs {};
  if (::fstatvfs(h->fd.get(), &vfs) != 0) {
    warn("no such file");
    return buffer_reply(r.io, kind, rd::STATUS_NO_SUCH_FILE);
  }
  const auto blocks = static_cast<std::int64_t>(vfs.f_blocks);
  const auto bfree = static_cast<std::int64_t>(vfs.f_bfree);
  const auto bavail = static_cast<std::int64_t>(vfs.f_bavail);
  const auto frsize = static_cast<std::uint32_t>(vfs.f_frsize);
  fscc::VolumeInformation info;
  switch (r.fs_information_class) {
    case fscc::FileFsVolumeInformation: {
      struct stat st {};
      if (::fstat(h->fd.get(), &st) != 0) return buffer_reply(r.io, kind, rd::STATUS_UNSUCCESSFUL);
      info =
          fscc::FsVolumeInformation{filetime(ctime_of(st)), serial_, 0, std::string(kVolumeLabel)};
      break;
    }
    case fscc::FileFsSizeInformation:
      info = fscc::FsSizeInformation{blocks, bfree, frsize, 1};
      break;
    case fscc::FileFsAttributeInformation:
      info = fscc::FsAttributeInformation{fscc::FILE_CASE_SENSITIVE_SEARCH |
                                              fscc::FILE_CASE_PRESERVED_NAMES |
                                              fscc::FILE_UNICODE_ON_DISK,
                                          260, "FAT32"};
      break;
    case fscc::FileFsFullSizeInformation:
      info = fscc::FsFullSizeInformation{blocks, bavail, bavail, frsize, 1};
      break;
    default:
      warn("unsupported volume class");
      return buffer_reply(r.io, kind, rd::STATUS_UNSUCCESSFUL);
  }
  auto bytes = fscc::encode_volume_information(info);
  if (!bytes) return buffer_reply(r.io, kind, rd::STATUS_UNSUCCESSFUL);
  return buffer_reply(r.io, kind, rd::STATUS_SUCCESS, std::move(*bytes));
}

rd::IoCompletion NixRdpdrBackend::query_directory(const rd::QueryDirectoryRequest& r) {
  constexpr auto kind = rd::BufferReplyKind::QueryDirectory;
  const rd::NtStatus no_entry =
      r.initial_query ? rd::STATUS_NO_SUCH_FILE : rd::STATUS_NO_MORE_FILES;
  Handle* h = find(r.io.file_id);
  if (!h) {
    warn("no file to query directory");
    return buffer_reply(r.io, kind, rd::STATUS_NO_SUCH_FILE);
  }
  const bool served_class = r.fs_information_class == fscc::FileDirectoryInformation ||
                            r.fs_information_class == fscc::FileBothDirectoryInformation;

  if (r.initial_query && r.path.empty()) {
    // An empty path is a query for one name, the shared folder itself; nothing is listed.
    h->listing.reset();
    struct stat st {};
    if (::fstat(root_.get(), &st) != 0) {
      warn_errno("Get metadata error", errno);
      return buffer_reply(r.io, kind, no_entry);
    }
    if (!served_class) {
      warn("unsupported file class for query directory");
      return buffer_reply(r.io, kind, rd::STATUS_NOT_SUPPORTED);
    }
    std::string name = file_base_;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    name = name.substr(name.rfind('/') + 1);
    auto bytes = fscc::encode_directory_entry(r.fs_information_class, entry_of(st, name));
    if (!bytes) return buffer_reply(r.io, kind, rd::STATUS_UNSUCCESSFUL);
    return buffer_reply(r.io, kind, rd::STATUS_SUCCESS, std::move(*bytes));
  }
  if (r.initial_query) {
    h->listing.reset();
    // The path names the folder to list and, in its last component, the pattern; an empty path
    // lists the handle's own folder.
    std::string_view path = r.path;
    size_t cut = path.rfind('\\');
    std::string_view pattern_view = cut == std::string_view::npos ? path : path.substr(cut + 1);
    std::string_view dir_view =
        cut == std::string_view::npos ? std::string_view() : path.substr(0, cut);
    const std::string pattern(pattern_view.empty() ? std::string_view("*") : pattern_view);
    const std::string dir_part(dir_view);
    auto dir_path =
        path.empty() ? base::Result<RequestPath>(h->path) : parse_request_path(dir_part);
    if (!dir_path || !is_valid_pattern(pattern)) return buffer_reply(r.io, kind, no_entry);
    Fd dir;
    if (open_dir(root_.get(), *dir_path, dir) != rd::STATUS_SUCCESS)
      return buffer_reply(r.io, kind, no_entry);
    Enumeration listing;
    if (!has_wildcards(pattern)) {
      // A query for one name: that entry, if it is there.
      listing.names.push_back(pattern);
    } else {
      int list_fd = ::dup(dir.get());
      DIR* d = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
      if (!d) {
        if (list_fd >= 0) ::close(list_fd);
        return buffer_reply(r.io, kind, no_entry);
      }
      ::rewinddir(d);
      while (struct dirent* ent = ::readdir(d)) {
        std::string name = ent->d_name;
        if (name == "." || name == "..") continue;
        if (matches_pattern(pattern, name)) listing.names.push_back(std::move(name));
      }
      ::closedir(d);
    }
    listing.dir = std::move(dir);
    h->listing = std::move(listing);
  }

  if (!h->listing) return buffer_reply(r.io, kind, no_entry);
  Enumeration& e = *h->listing;
  while (e.next < e.names.size()) {
    const std::string& name = e.names[e.next++];
    struct stat st {};
    if (!is_safe_component(name)) continue;
    if (::fstatat(e.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry without a status (removed since the listing began) ends the listing here.
      warn_errno("Get metadata error", errno);
      return buffer_reply(r.io, kind, no_entry);
    }
    // Links are not listed: what they point to may be outside the folder.
    if (S_ISLNK(st.st_mode)) continue;
    if (!served_class) {
      warn("unsupported file class for query directory");
      return buffer_reply(r.io, kind, rd::STATUS_NOT_SUPPORTED);
    }
    auto bytes = fscc::encode_directory_entry(r.fs_information_class, entry_of(st, name));
    if (!bytes) return buffer_reply(r.io, kind, rd::STATUS_UNSUCCESSFUL);
    return buffer_reply(r.io, kind, rd::STATUS_SUCCESS, std::move(*bytes));
  }
  return buffer_reply(r.io, kind, no_entry);
}

}  // namespace kx_rdp::drive
