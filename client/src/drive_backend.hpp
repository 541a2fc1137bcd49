// The shared-folder drive backend: serves the server's device I/O requests (MS-RDPEFS IRPs) on
// one local folder with POSIX calls relative to a descriptor of that folder. Every path is
// walked with O_NOFOLLOW, so nothing outside the folder is read, written or listed; a failing
// request is answered with an NTSTATUS and the next one is served normally. Names and data are
// never logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/src/drive_path.hpp"
#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "common/rdp/rdpdr/client.hpp"
#include "common/rdp/rdpdr/io.hpp"

namespace kx_rdp::drive {

// The most one read request returns (a longer Length from the wire is cut to this before any
// buffer is allocated).
inline constexpr std::uint32_t kMaxReadLength = 1024 * 1024;
// The most handles open at once; a create past it answers STATUS_INSUFFICIENT_RESOURCES.
inline constexpr size_t kMaxOpenHandles = 256;
inline constexpr rdp::rdpdr::NtStatus STATUS_INSUFFICIENT_RESOURCES = 0xC000009A;
inline constexpr rdp::rdpdr::NtStatus STATUS_LOCK_NOT_GRANTED = 0xC0000055;
// The label every volume query reports.
inline constexpr std::string_view kVolumeLabel = "TESSEL";

class NixRdpdrBackend final : public rdp::rdpdr::DeviceRedirectionBackend {
 public:
  // Opens the shared folder (symbolic links to it are followed once, here).
  static base::Result<NixRdpdrBackend> open(std::string folder);

  NixRdpdrBackend(NixRdpdrBackend&&) = default;
  NixRdpdrBackend& operator=(NixRdpdrBackend&&) = default;

  // Serves one request. The reply carries the request's DeviceId and CompletionId; nullopt
  // when the request stays pending (change notification).
  std::optional<rdp::rdpdr::IoCompletion> handle_drive_io_request(
      const rdp::rdpdr::DriveIoRequest& request) override;
  // Concerns only printers, which are never announced.
  void handle_server_device_announce_response(std::uint32_t, rdp::rdpdr::NtStatus) override {}

  // Decodes one DR_DEVICE_IOREQUEST (after the shared header) and serves it: the encoded reply,
  // nothing for a pending request, or the decode error.
  base::Result<std::optional<base::Bytes>> handle_encoded_request(base::ByteView after_header);

  const std::string& folder() const { return file_base_; }
  size_t open_handles() const { return handles_.size(); }
  std::uint32_t next_file_id() const { return file_id_; }
  // The volume serial number: derived from the shared folder's device and inode, so it is the
  // same for the folder in every session.
  std::uint32_t volume_serial() const { return serial_; }

 private:
  struct Enumeration {
    Fd dir;
    std::vector<std::string> names;  // matching entries, in the order the folder gave them
    size_t next = 0;
  };
  struct Handle {
    Fd fd;
    RequestPath path;  // follows renames
    bool is_dir = false;
    bool delete_on_close = false;
    std::optional<Enumeration> listing;
  };

  NixRdpdrBackend(std::string folder, Fd root, std::uint32_t serial)
      : file_base_(std::move(folder)), root_(std::move(root)), serial_(serial) {}

  rdp::rdpdr::IoCompletion create(const rdp::rdpdr::DeviceCreateRequest& r);
  rdp::rdpdr::IoCompletion close(const rdp::rdpdr::DeviceCloseRequest& r);
  rdp::rdpdr::IoCompletion read(const rdp::rdpdr::DeviceReadRequest& r);
  rdp::rdpdr::IoCompletion write(const rdp::rdpdr::DeviceWriteRequest& r);
  rdp::rdpdr::IoCompletion set_information(const rdp::rdpdr::InformationRequest& r);
  rdp::rdpdr::IoCompletion lock(const rdp::rdpdr::LockControlRequest& r);
  // drive_queries.cpp
  rdp::rdpdr::IoCompletion query_information(const rdp::rdpdr::InformationRequest& r);
  rdp::rdpdr::IoCompletion query_volume_information(const rdp::rdpdr::InformationRequest& r);
  rdp::rdpdr::IoCompletion query_directory(const rdp::rdpdr::QueryDirectoryRequest& r);

  rdp::rdpdr::NtStatus create_status(const rdp::rdpdr::DeviceCreateRequest& r, Handle& h,
                                     std::uint8_t& information);
  rdp::rdpdr::NtStatus remove(Handle& h);
  rdp::rdpdr::NtStatus rename(Handle& h, const std::string& target, bool replace);
  Handle* find(std::uint32_t file_id);

  std::uint32_t file_id_ = 0;
  std::string file_base_;
  Fd root_;
  std::uint32_t serial_ = 0;
  std::unordered_map<std::uint32_t, Handle> handles_;
};

// The FILE_ATTRIBUTE_* bits of an entry: DIRECTORY or ARCHIVE, HIDDEN for a name that starts
// with one "." (".profile", not ".." or "..data"), READONLY when no write bit is set.
std::uint32_t file_attributes(std::uint32_t st_mode, std::string_view name);

}  // namespace kx_rdp::drive
