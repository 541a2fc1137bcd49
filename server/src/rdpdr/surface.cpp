#include "server/src/rdpdr/surface.hpp"

#include <algorithm>
#include <chrono>

#include "common/base/log.hpp"

namespace quorix::rdpdr::surface {
namespace {

constexpr std::string_view kTarget = "quorix::rdpdr::surface";
using base::log::Level;

base::Error nfs_error(std::uint32_t status, std::string_view what) {
  return base::Error(std::string(what), static_cast<int>(status));
}
base::Error mapped(std::string_view context, const base::Error& e) {
  return nfs_error(map_error(context, e), context);
}
// Names NFS may not pass to the drive ("." and ".." are answered by lookup itself).
base::Status check_name(std::string_view name) {
  if (!nfs::is_valid_nfs_name(name)) return nfs_error(nfs::NFS3ERR_INVAL, "name refused");
  if (name.size() > 255) return nfs_error(nfs::NFS3ERR_NAMETOOLONG, "name too long");
  return {};
}

}  // namespace

std::uint32_t map_error(std::string_view context, const base::Error& e) {
  KX_LOG(Level::Debug, kTarget, fmt::format("rdpdr nfs: {}", context), kv("error", e.to_string()));
  if (auto st = rdpdr_status_of(e)) return nfs::nfsstat_from_nt(st->status);
  return nfs::NFS3ERR_IO;
}

DriveSurface::DriveSurface(DriveIo io, std::uint32_t device_id)
    : io_(std::move(io)), device_id_(device_id) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  created_secs_ = secs.count() < 0 ? 0 : static_cast<std::uint32_t>(secs.count());
}

bool DriveSurface::known(std::uint64_t id) const {
  std::lock_guard l(mutex_);
  return state_.find(id) != nullptr;
}

nfs::Fattr3 DriveSurface::attributes_locked(std::uint64_t id) const {
  const SurfaceEntry* e = state_.find(id);
  if (!e) return entry_attributes(id, false, 0, created_secs_);
  return entry_attributes(id, *e, created_secs_);
}

void DriveSurface::touch_dir_locked(std::uint64_t id) {
  SurfaceEntry* e = state_.find(id);
  if (!e || !e->is_dir) return;
  refreshed_for_readdir_.erase(id);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  std::int64_t t = std::max<std::int64_t>(
      {now, e->mtime.value_or(created_secs_) + 1, e->ctime.value_or(created_secs_) + 1});
  e->mtime = e->ctime = t;
}

base::Result<std::string> DriveSurface::dir_path(std::uint64_t id) const {
  std::lock_guard l(mutex_);
  return state_.dir_path(id);
}

base::Result<std::vector<ChildEntry>> DriveSurface::list_children(std::uint64_t dir) {
  std::string path = KX_TRY(dir_path(dir));
  auto listed = io_.list_dir(device_id_, path);
  if (!listed) return mapped("list_dir failed", listed.error());
  std::vector<ChildEntry> out;
  std::lock_guard l(mutex_);
  std::uint64_t hash = 1469598103934665603ull;
  auto mix = [&](std::string_view bytes) {
    for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
  };
  for (const auto& e : *listed) {
    mix(e.name);
    mix(fmt::format("/{}/{}/{};", e.size, e.is_dir, e.mtime.value_or(0)));
  }
  listed_at_[dir] = std::chrono::steady_clock::now();
  if (auto it = listing_hash_.find(dir); it == listing_hash_.end() || it->second != hash) {
    if (it != listing_hash_.end()) touch_dir_locked(dir);
    listing_hash_[dir] = hash;
  }
  for (const auto& e : *listed) {
    std::string child = child_path(path, e.name);
    std::uint64_t id = state_.intern(dir, child, e.is_dir, e.size);
    if (SurfaceEntry* s = state_.find(id)) {
      auto newer = [](std::optional<std::int64_t> a, std::optional<std::int64_t> b) {
        if (!a) return b;
        if (!b) return a;
        return std::optional<std::int64_t>(std::max(*a, *b));
      };
      s->mtime = e.is_dir ? newer(s->mtime, e.mtime) : e.mtime;
      s->ctime = e.is_dir ? newer(s->ctime, e.ctime) : e.ctime;
    }
    out.push_back(ChildEntry{id, e.name, e.size, e.is_dir});
  }
  last_listing_[dir] = out;
  return out;
}

base::Result<std::uint64_t> DriveSurface::lookup(std::uint64_t dir, std::string_view name) {
  if (name == ".") {
    std::lock_guard l(mutex_);
    if (!state_.find(dir)) return nfs_error(nfs::NFS3ERR_STALE, "unknown id");
    return dir;
  }
  if (name == "..") {
    std::lock_guard l(mutex_);
    const SurfaceEntry* e = state_.find(dir);
    if (!e) return nfs_error(nfs::NFS3ERR_STALE, "unknown id");
    return e->parent;
  }
  KX_TRY(check_name(name));
  std::string child;
  {
    std::lock_guard l(mutex_);
    std::string path = KX_TRY(state_.dir_path(dir));
    child = child_path(path, name);
    if (const std::uint64_t* id = state_.find_path(child)) return *id;
  }
  KX_TRY(list_children(dir));
  std::lock_guard l(mutex_);
  if (const std::uint64_t* id = state_.find_path(child)) return *id;
  return nfs_error(nfs::NFS3ERR_NOENT, "no such name");
}

base::Result<nfs::Fattr3> DriveSurface::getattr(std::uint64_t id) {
  bool refresh = false;
  {
    std::lock_guard l(mutex_);
    const SurfaceEntry* e = state_.find(id);
    if (!e) return nfs_error(nfs::NFS3ERR_STALE, "unknown id");
    if (e->is_dir) {
      auto it = listed_at_.find(id);
      refresh = it == listed_at_.end() ||
                std::chrono::steady_clock::now() - it->second >= std::chrono::seconds(1);
    }
  }
  // A failure leaves the attributes as they were.
  const bool refreshed = refresh && list_children(id).ok();
  std::lock_guard l(mutex_);
  if (refreshed) refreshed_for_readdir_.insert(id);
  if (!state_.find(id)) return nfs_error(nfs::NFS3ERR_STALE, "unknown id");
  return attributes_locked(id);
}

base::Result<nfs::Fattr3> DriveSurface::setattr(std::uint64_t id, const nfs::Sattr3& attr) {
  std::string path;
  bool is_dir = false;
  {
    std::lock_guard l(mutex_);
    const SurfaceEntry* e = state_.find(id);
    if (!e) return nfs_error(nfs::NFS3ERR_STALE, "unknown id");
    path = e->path;
    is_dir = e->is_dir;
  }
  if (attr.size && !is_dir) {
    if (auto st = io_.set_len(device_id_, path, *attr.size); !st)
      return mapped("set_len failed", st.error());
    std::lock_guard l(mutex_);
    if (SurfaceEntry* e = state_.find(id)) e->size = *attr.size;
  }
  std::lock_guard l(mutex_);
  return attributes_locked(id);
}

base::Result<ReadResult> DriveSurface::read(std::uint64_t id, std::uint64_t offset,
                                            std::uint32_t count) {
  std::string path;
  {
    std::lock_guard l(mutex_);
    const SurfaceEntry* e = state_.find(id);
    if (!e) return nfs_error(nfs::NFS3ERR_STALE, "unknown id");
    if (e->is_dir) return nfs_error(nfs::NFS3ERR_ISDIR, "is a directory");
    path = e->path;
  }
  // The client's file is read whatever size was last learnt: it may have grown meanwhile.
  ReadResult out;
  if (count > 0) {
    auto data = io_.read_file(device_id_, path, offset, count);
    if (!data) return mapped("read_file failed", data.error());
    out.data = std::move(*data);
  }
  out.eof = out.data.size() < count;
  std::lock_guard l(mutex_);
  if (SurfaceEntry* e = state_.find(id)) {
    const std::uint64_t end = offset + out.data.size();
    if (out.eof && !out.data.empty())
      e->size = end;  // the file ends there
    else
      e->size = std::max(e->size, end);
  }
  return out;
}

base::Result<WriteResult> DriveSurface::write(std::uint64_t id, std::uint64_t offset,
                                              base::ByteView data) {
  std::string path;
  {
    std::lock_guard l(mutex_);
    const SurfaceEntry* e = state_.find(id);
    if (!e) return nfs_error(nfs::NFS3ERR_STALE, "unknown id");
    if (e->is_dir) return nfs_error(nfs::NFS3ERR_ISDIR, "is a directory");
    path = e->path;
  }
  auto written = io_.write_file(device_id_, path, offset, data);
  if (!written) return mapped("write_file failed", written.error());
  // The client's count is the truth: a short write grows the file only by what was written.
  const std::uint32_t n =
      std::min<std::uint32_t>(*written, static_cast<std::uint32_t>(data.size()));
  std::lock_guard l(mutex_);
  WriteResult out{n, {}};
  if (SurfaceEntry* e = state_.find(id)) {
    e->size = std::max(e->size, offset + n);
    out.attr = attributes_locked(id);
  } else {
    out.attr = entry_attributes(id, false, offset + n, created_secs_);
  }
  return out;
}

base::Result<Created> DriveSurface::create_common(std::uint64_t dir, std::string_view name,
                                                  bool exclusive, const nfs::Sattr3* attr) {
  KX_TRY(check_name(name));
  std::string path = child_path(KX_TRY(dir_path(dir)), name);
  if (auto st = io_.create_file(device_id_, path, exclusive); !st)
    return mapped(exclusive ? "create_exclusive failed" : "create_file failed", st.error());
  std::optional<std::uint64_t> size;
  if (attr && attr->size) {
    if (auto st = io_.set_len(device_id_, path, *attr->size); !st)
      return mapped("set_len failed", st.error());
    size = *attr->size;
  }
  if (!size && !exclusive) {
    // An existing file opened by a non-exclusive create keeps its size: learn it.
    bool known_path = false;
    {
      std::lock_guard l(mutex_);
      known_path = state_.find_path(path) != nullptr;
    }
    if (!known_path) (void)list_children(dir);
  }
  std::lock_guard l(mutex_);
  std::uint64_t id;
  if (const std::uint64_t* known_id = state_.find_path(path)) {
    id = *known_id;
    SurfaceEntry* e = state_.find(id);
    e->is_dir = false;
    if (size) e->size = *size;
  } else {
    id = state_.intern(dir, path, false, size.value_or(0));
    touch_dir_locked(dir);
  }
  return Created{id, attributes_locked(id)};
}

base::Result<Created> DriveSurface::create(std::uint64_t dir, std::string_view name,
                                           const nfs::Sattr3& attr) {
  return create_common(dir, name, false, &attr);
}
base::Result<Created> DriveSurface::create_exclusive(std::uint64_t dir, std::string_view name) {
  return create_common(dir, name, true, nullptr);
}

base::Result<Created> DriveSurface::mkdir(std::uint64_t dir, std::string_view name) {
  KX_TRY(check_name(name));
  std::string path = child_path(KX_TRY(dir_path(dir)), name);
  if (auto st = io_.create_dir(device_id_, path); !st)
    return mapped("create_dir failed", st.error());
  std::lock_guard l(mutex_);
  state_.forget_tree(path);  // anything once known below a directory of that name is gone
  std::uint64_t id = state_.intern(dir, path, true, 0);
  touch_dir_locked(dir);
  return Created{id, attributes_locked(id)};
}

base::Status DriveSurface::remove(std::uint64_t dir, std::string_view name,
                                  std::optional<bool> want_dir) {
  KX_TRY(check_name(name));
  std::string path = child_path(KX_TRY(dir_path(dir)), name);
  auto find = [&]() -> std::optional<bool> {
    std::lock_guard l(mutex_);
    const std::uint64_t* id = state_.find_path(path);
    if (!id) return std::nullopt;
    const SurfaceEntry* e = state_.find(*id);
    return e ? std::optional<bool>(e->is_dir) : std::nullopt;
  };
  auto is_dir = find();
  if (!is_dir) {
    KX_TRY(list_children(dir));
    is_dir = find();
    if (!is_dir) return nfs_error(nfs::NFS3ERR_NOENT, "no such name");
  }
  if (want_dir && *want_dir != *is_dir)
    return nfs_error(*want_dir ? nfs::NFS3ERR_NOTDIR : nfs::NFS3ERR_ISDIR, "wrong kind");
  if (auto st = io_.remove(device_id_, path, *is_dir); !st)
    return mapped("remove failed", st.error());
  std::lock_guard l(mutex_);
  state_.forget_tree(path);
  touch_dir_locked(dir);
  return {};
}

bool DriveSurface::rename_took_place(const std::string& from_dir, std::string_view from_name,
                                     const std::string& to_dir, std::string_view to_name) {
  auto has = [&](const std::string& dir, std::string_view name) -> std::optional<bool> {
    auto listed = io_.list_dir(device_id_, dir);
    if (!listed) return std::nullopt;
    for (const auto& e : *listed)
      if (e.name == name) return true;
    return false;
  };
  auto source = has(from_dir, from_name);
  auto target = has(to_dir, to_name);
  return source && target && !*source && *target;
}

base::Status DriveSurface::rename(std::uint64_t from_dir, std::string_view from_name,
                                  std::uint64_t to_dir, std::string_view to_name) {
  KX_TRY(check_name(from_name));
  KX_TRY(check_name(to_name));
  std::string from_path = KX_TRY(dir_path(from_dir));
  std::string to_path = KX_TRY(dir_path(to_dir));
  std::string from = child_path(from_path, from_name);
  std::string to = child_path(to_path, to_name);
  auto known_source = [&] {
    std::lock_guard l(mutex_);
    return state_.find_path(from) != nullptr;
  };
  if (!known_source()) {
    KX_TRY(list_children(from_dir));
    if (!known_source()) return nfs_error(nfs::NFS3ERR_NOENT, "no such name");
  }
  if (from == to) return {};
  if (auto st = io_.rename(device_id_, from, to); !st) {
    // xfreerdp's drive moves a non-empty directory and still answers
    // STATUS_DIRECTORY_NOT_EMPTY; what the folder shows afterwards decides.
    if (!rename_took_place(from_path, from_name, to_path, to_name))
      return mapped("rename failed", st.error());
    KX_DEBUG(kTarget, "rdpdr nfs: rename reported failure but took place");
  }
  std::lock_guard l(mutex_);
  state_.move(from, to);
  if (const std::uint64_t* id = state_.find_path(to))
    if (SurfaceEntry* e = state_.find(*id)) e->parent = to_dir;
  touch_dir_locked(from_dir);
  touch_dir_locked(to_dir);
  return {};
}

base::Result<ReaddirResult> DriveSurface::readdir(std::uint64_t dir, std::uint64_t start_after,
                                                  size_t max_count) {
  std::optional<std::vector<ChildEntry>> cached;
  if (start_after == 0) {
    // NFS clients send GETATTR of a directory, then READDIR from its start. A listing that
    // GETATTR's refresh made less than a second ago, with no change through the surface since,
    // serves that first page once instead of listing the client again: one listing of the
    // client's directory per client listing, not two.
    std::lock_guard l(mutex_);
    auto at = listed_at_.find(dir);
    auto it = last_listing_.find(dir);
    if (refreshed_for_readdir_.erase(dir) && at != listed_at_.end() &&
        it != last_listing_.end() &&
        std::chrono::steady_clock::now() - at->second < std::chrono::seconds(1)) {
      cached = it->second;
      std::erase_if(*cached, [&](const ChildEntry& c) { return !state_.find(c.id); });
    }
  } else {
    // A continuation within a few seconds of the listing that handed out its cookie.
    std::lock_guard l(mutex_);
    auto at = listed_at_.find(dir);
    auto it = last_listing_.find(dir);
    if (at != listed_at_.end() && it != last_listing_.end() &&
        std::chrono::steady_clock::now() - at->second < std::chrono::seconds(5) &&
        std::any_of(it->second.begin(), it->second.end(),
                    [&](const ChildEntry& c) { return c.id == start_after; })) {
      cached = it->second;
      for (auto& c : *cached)  // entries removed or renamed since drop out
        if (!state_.find(c.id)) c.id = 0;
      std::erase_if(*cached, [](const ChildEntry& c) { return c.id == 0; });
    }
  }
  auto children = cached ? std::move(*cached) : KX_TRY(list_children(dir));
  auto window = readdir_window(std::move(children), start_after, max_count);
  ReaddirResult out;
  out.eof = window.eof;
  std::lock_guard l(mutex_);
  for (auto& c : window.entries)
    out.entries.push_back(ReaddirItem{c.id, c.name, attributes_locked(c.id)});
  return out;
}

}  // namespace quorix::rdpdr::surface
