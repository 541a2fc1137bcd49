// The id ↔ path cache of one drive's NFS view: 64-bit file ids handed out once per client
// path (1 is the root "\"), the NFS attributes the view shows for an entry, and the window of a
// directory listing. The drive surface keeps one behind a mutex; nothing here does I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/base/result.hpp"
#include "server/src/rdpdr/nfs/nfs3_results.hpp"

namespace quorix::rdpdr::surface {

inline constexpr std::uint64_t kRootId = 1;

struct SurfaceEntry {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t parent = kRootId;
  bool is_dir = false;
  // The client's modification and change times (Unix seconds), when it reported them.
  std::optional<std::int64_t> mtime, ctime;
};

struct ChildEntry {
  std::uint64_t id = 0;
  std::string name;
  std::uint64_t size = 0;
  bool is_dir = false;
  bool operator==(const ChildEntry&) const = default;
};

class SurfaceState {
 public:
  SurfaceState();
  // The id of `path`, updating its kind and size; a new id when the path is not known yet.
  std::uint64_t intern(std::uint64_t parent, const std::string& path, bool is_dir,
                       std::uint64_t size);
  void forget(std::uint64_t id);
  // After a rename of `from` to `to`: the id of `from` now names `to` (an entry that named `to`
  // before is dropped), and every entry below `from` moves below `to` with its id.
  void move(const std::string& from, const std::string& to);
  // After a removal: drops `path` and every entry below it.
  void forget_tree(const std::string& path);
  const SurfaceEntry* find(std::uint64_t id) const;
  SurfaceEntry* find(std::uint64_t id);
  const std::uint64_t* find_path(const std::string& path) const;
  // The path of a directory; the error code is NFS3ERR_NOENT or NFS3ERR_NOTDIR.
  base::Result<std::string> dir_path(std::uint64_t id) const;
  size_t size() const { return by_id_.size(); }

 private:
  std::unordered_map<std::uint64_t, SurfaceEntry> by_id_;
  std::unordered_map<std::string, std::uint64_t> by_path_;
  std::uint64_t next_id_ = 2;
};

// The client path of `name` in the directory at `dir_path` ("\" + name below the root). Name
// bytes from NFS are read as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string child_path(std::string_view dir_path, std::string_view name);
// The attributes shown for an entry: 0755/2 links/size 4096 for a directory, 0644/1 link/its
// size for a file, owner 0:0, every time `created_secs`.
nfs::Fattr3 entry_attributes(std::uint64_t id, bool is_dir, std::uint64_t size,
                             std::uint32_t created_secs);
// The same with the client's modification and change times where the entry has them.
nfs::Fattr3 entry_attributes(std::uint64_t id, const SurfaceEntry& e, std::uint32_t created_secs);

// One READDIR window: children sorted by id, starting after `start_after` (from the first
// child when it is 0 or not among them), at most `max_count`; `eof` when the window reaches
// the end.
struct ReaddirWindow {
  std::vector<ChildEntry> entries;
  bool eof = true;
};
ReaddirWindow readdir_window(std::vector<ChildEntry> children, std::uint64_t start_after,
                             size_t max_count);

}  // namespace quorix::rdpdr::surface
