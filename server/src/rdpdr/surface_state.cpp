#include "server/src/rdpdr/surface_state.hpp"

#include <algorithm>

#include "common/base/utf16.hpp"

namespace quorix::rdpdr::surface {

SurfaceState::SurfaceState() {
  by_id_.emplace(kRootId, SurfaceEntry{"\\", 0, kRootId, true, {}, {}});
  by_path_.emplace("\\", kRootId);
}

std::uint64_t SurfaceState::intern(std::uint64_t parent, const std::string& path, bool is_dir,
                                   std::uint64_t size) {
  if (auto it = by_path_.find(path); it != by_path_.end()) {
    if (auto e = by_id_.find(it->second); e != by_id_.end()) {
      e->second.is_dir = is_dir;
      e->second.size = size;
    }
    return it->second;
  }
  std::uint64_t id = next_id_++;
  by_id_.emplace(id, SurfaceEntry{path, size, parent, is_dir, {}, {}});
  by_path_.emplace(path, id);
  return id;
}

void SurfaceState::forget(std::uint64_t id) {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  by_path_.erase(it->second.path);
  by_id_.erase(it);
}

namespace {
bool is_below(const std::string& path, const std::string& dir) {
  if (dir == "\\") return path.size() > 1 && path[0] == '\\';
  return path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '\\';
}
}  // namespace

void SurfaceState::move(const std::string& from, const std::string& to) {
  if (from == to || from == "\\") return;
  if (auto it = by_path_.find(to); it != by_path_.end()) forget(it->second);
  forget_tree(to);
  std::vector<std::uint64_t> moved;
  for (auto& [id, e] : by_id_)
    if (e.path == from || is_below(e.path, from)) moved.push_back(id);
  for (auto id : moved) {
    SurfaceEntry& e = by_id_.at(id);
    by_path_.erase(e.path);
    e.path = to + e.path.substr(from.size());
    by_path_[e.path] = id;
  }
}

void SurfaceState::forget_tree(const std::string& path) {
  std::vector<std::uint64_t> gone;
  for (auto& [id, e] : by_id_)
    if (id != kRootId && (e.path == path || is_below(e.path, path))) gone.push_back(id);
  for (auto id : gone) forget(id);
}

const SurfaceEntry* SurfaceState::find(std::uint64_t id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &it->second;
}

SurfaceEntry* SurfaceState::find(std::uint64_t id) {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &it->second;
}

const std::uint64_t* SurfaceState::find_path(const std::string& path) const {
  auto it = by_path_.find(path);
  return it == by_path_.end() ? nullptr : &it->second;
}

base::Result<std::string> SurfaceState::dir_path(std::uint64_t id) const {
  const SurfaceEntry* e = find(id);
  if (!e) return base::Error("no such file id", static_cast<int>(nfs::NFS3ERR_NOENT));
  if (!e->is_dir) return base::Error("not a directory", static_cast<int>(nfs::NFS3ERR_NOTDIR));
  return e->path;
}

std::string child_path(std::string_view dir_path, std::string_view name) {
  std::string text = base::utf16_to_utf8_lossy(base::utf8_to_utf16(name));
  if (dir_path == "\\") return "\\" + text;
  return std::string(dir_path) + "\\" + text;
}

nfs::Fattr3 entry_attributes(std::uint64_t id, bool is_dir, std::uint64_t size,
                             std::uint32_t created_secs) {
  nfs::Fattr3 a;
  a.type = is_dir ? nfs::NF3DIR : nfs::NF3REG;
  a.mode = is_dir ? 0755 : 0644;
  a.nlink = is_dir ? 2 : 1;
  a.size = is_dir ? 4096 : size;
  a.used = a.size;
  a.fileid = id;
  a.atime = a.mtime = a.ctime = nfs::NfsTime{created_secs, 0};
  return a;
}

nfs::Fattr3 entry_attributes(std::uint64_t id, const SurfaceEntry& e, std::uint32_t created_secs) {
  nfs::Fattr3 a = entry_attributes(id, e.is_dir, e.size, created_secs);
  auto secs = [](std::int64_t t) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(t, 0, 0xFFFFFFFFll));
  };
  if (e.mtime) a.mtime = a.atime = nfs::NfsTime{secs(*e.mtime), 0};
  if (e.ctime) a.ctime = nfs::NfsTime{secs(*e.ctime), 0};
  return a;
}

ReaddirWindow readdir_window(std::vector<ChildEntry> children, std::uint64_t start_after,
                             size_t max_count) {
  std::sort(children.begin(), children.end(),
            [](const ChildEntry& a, const ChildEntry& b) { return a.id < b.id; });
  size_t start = 0;
  if (start_after != 0) {
    auto it = std::find_if(children.begin(), children.end(),
                           [&](const ChildEntry& c) { return c.id == start_after; });
    if (it != children.end()) start = static_cast<size_t>(it - children.begin()) + 1;
  }
  ReaddirWindow w;
  size_t end =
      start + std::min(max_count, children.size() - start);  // no overflow for a huge max_count
  w.entries.assign(children.begin() + static_cast<std::ptrdiff_t>(start),
                   children.begin() + static_cast<std::ptrdiff_t>(end));
  w.eof = end >= children.size();
  return w;
}

}  // namespace quorix::rdpdr::surface
