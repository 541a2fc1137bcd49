// One redirected drive as an NFSv3 file system: every NFS operation becomes drive requests on
// the connection's DriveIo, 64-bit file ids map to client paths (1 is the root), attributes
// are synthesised, and request failures map to nfsstat3. A failed operation's error carries the
// nfsstat3 as its code. Operations block their thread (they wait for the client).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/base/result.hpp"
#include "server/src/rdpdr/io_handle.hpp"
#include "server/src/rdpdr/nfs/nfs3_args.hpp"
#include "server/src/rdpdr/nfs/nfs3_results.hpp"
#include "server/src/rdpdr/surface_state.hpp"

namespace quorix::rdpdr::surface {

// The nfsstat3 for a failed drive request: the client's status through the map, a request the
// client did not answer in time NFS3ERR_IO, anything else NFS3ERR_IO. Logged at debug level as
// "rdpdr nfs: {context}".
std::uint32_t map_error(std::string_view context, const base::Error& e);
// The nfsstat3 of a surface error.
inline std::uint32_t status_of(const base::Error& e) {
  return e.code() == 0 ? nfs::NFS3ERR_IO : static_cast<std::uint32_t>(e.code());
}

struct ReadResult {
  base::Bytes data;
  bool eof = false;
};
struct WriteResult {
  std::uint32_t count = 0;  // what the client reports written (may be short)
  nfs::Fattr3 attr;
};
struct Created {
  std::uint64_t id = 0;
  nfs::Fattr3 attr;
};
struct ReaddirItem {
  std::uint64_t id = 0;
  std::string name;
  nfs::Fattr3 attr;
};
struct ReaddirResult {
  std::vector<ReaddirItem> entries;
  bool eof = true;
};

class DriveSurface {
 public:
  DriveSurface(DriveIo io, std::uint32_t device_id);

  std::uint64_t root() const { return kRootId; }
  base::Result<std::uint64_t> lookup(std::uint64_t dir, std::string_view name);
  // Of a directory not listed for a second, the client's directory is listed first so that
  // changes made on the client show as a new modification time.
  base::Result<nfs::Fattr3> getattr(std::uint64_t id);
  base::Result<nfs::Fattr3> setattr(std::uint64_t id, const nfs::Sattr3& attr);
  base::Result<ReadResult> read(std::uint64_t id, std::uint64_t offset, std::uint32_t count);
  base::Result<WriteResult> write(std::uint64_t id, std::uint64_t offset, base::ByteView data);
  base::Result<Created> create(std::uint64_t dir, std::string_view name, const nfs::Sattr3& attr);
  base::Result<Created> create_exclusive(std::uint64_t dir, std::string_view name);
  base::Result<Created> mkdir(std::uint64_t dir, std::string_view name);
  base::Status remove(std::uint64_t dir, std::string_view name,
                      std::optional<bool> want_dir = std::nullopt);
  base::Status rename(std::uint64_t from_dir, std::string_view from_name, std::uint64_t to_dir,
                      std::string_view to_name);
  base::Result<ReaddirResult> readdir(std::uint64_t dir, std::uint64_t start_after,
                                      size_t max_count);

  // Whether the id is known (anything else is answered NFS3ERR_STALE by the NFS program).
  bool known(std::uint64_t id) const;
  std::uint32_t created_secs() const { return created_secs_; }
  const DriveIo& io() const { return io_; }

  base::Result<std::string> dir_path(std::uint64_t id) const;
  base::Result<std::vector<ChildEntry>> list_children(std::uint64_t dir);

 private:
  // After a failed rename: true when the source name is gone and the target name is there.
  bool rename_took_place(const std::string& from_dir, std::string_view from_name,
                         const std::string& to_dir, std::string_view to_name);
  base::Result<Created> create_common(std::uint64_t dir, std::string_view name, bool exclusive,
                                      const nfs::Sattr3* attr);
  nfs::Fattr3 attributes_locked(std::uint64_t id) const;
  // A directory whose contents changed (seen in a listing, or changed through this surface)
  // gets a new modification and change time, so NFS clients drop their cached listing.
  void touch_dir_locked(std::uint64_t id);

  DriveIo io_;
  std::uint32_t device_id_;
  std::uint32_t created_secs_;
  mutable std::mutex mutex_;
  SurfaceState state_;
  std::unordered_map<std::uint64_t, std::uint64_t> listing_hash_;
  std::unordered_map<std::uint64_t, std::chrono::steady_clock::time_point> listed_at_;
  // The last listing of each directory, so the later pages of one READDIR sequence do not list
  // the whole directory on the client again.
  std::unordered_map<std::uint64_t, std::vector<ChildEntry>> last_listing_;
  // Directories whose last listing came from GETATTR's refresh and has not yet served a READDIR.
  std::unordered_set<std::uint64_t> refreshed_for_readdir_;
};

}  // namespace quorix::rdpdr::surface
