#include "server/src/rdpdr/mount.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/base/log.hpp"

namespace quorix::rdpdr::surface {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "quorix::rdpdr::surface";
using base::log::Level;

std::mutex g_registry_mutex;
std::vector<fs::path> g_registry;

// Drives whose teardown thread could not start: they keep serving, and their volumes stay in
// the registry, until the shutdown path has unmounted the registry (declared after it, so
// destroyed before it).
std::mutex g_parked_mutex;
std::vector<std::unique_ptr<ServedDrive>> g_parked;

// The background teardowns still running. Made on the first teardown, i.e. after the registry
// and the command runner, so it is destroyed before them and its destructor's wait keeps a
// teardown from touching either after they are gone at process exit.
class Teardowns {
 public:
  ~Teardowns() { wait(); }
  void started() {
    std::lock_guard l(mutex_);
    ++pending_;
  }
  void finished() {
    std::lock_guard l(mutex_);
    if (--pending_ == 0) cv_.notify_all();
  }
  // Woken by the last finished(); each teardown is bounded by the tool time-out and the NFS
  // server's stop.
  void wait() {
    std::unique_lock l(mutex_);
    cv_.wait(l, [&] { return pending_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int pending_ = 0;
};

Teardowns& teardowns() {
  static Teardowns t;
  return t;
}

platform::CommandRunner& runner_of(const MountConfig& c) {
  return c.runner ? *c.runner : platform::system_command_runner();
}
int pid_of(const MountConfig& c) { return c.pid ? c.pid : static_cast<int>(::getpid()); }

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Creates the first free name of label, label-1 … label-49 in `dir`.
base::Result<fs::path> make_numbered(const fs::path& dir, const std::string& label) {
  for (int n = 0; n < 50; ++n) {
    fs::path candidate = dir / (n == 0 ? label : label + "-" + std::to_string(n));
    if (entry_exists(candidate)) continue;
    if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
    if (errno == EEXIST) continue;  // taken meanwhile
    return base::Error::msg("cannot create {}: {}", candidate.string(), std::strerror(errno));
  }
  return base::Error::msg("no free mount point for the label in {}", dir.string());
}

// Removes `dir`'s tree without following links and without entering a directory on another
// device (a volume still mounted there).
void remove_tree_same_device(const fs::path& dir, dev_t dev) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(dir.c_str());
    return;
  }
  if (st.st_dev != dev) return;  // a mount point: left alone
  std::error_code ec;
  std::vector<fs::path> children;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    children.push_back(it->path());
  for (auto& c : children) remove_tree_same_device(c, dev);
  ::rmdir(dir.c_str());
}

// Removes the mount point if empty, and its parent when that is this process's fallback
// directory and now empty (never /Volumes itself).
void remove_mount_dirs(const fs::path& mountpoint) {
  ::rmdir(mountpoint.c_str());
  if (mountpoint.parent_path().filename().string().starts_with("quorix-rdpdr-"))
    ::rmdir(mountpoint.parent_path().c_str());
}

}  // namespace

MountConfig system_mount_config() {
  MountConfig c;
#if !defined(__APPLE__)
  c.mount_nfs = "mount_nfs";
  c.umount = "umount";
  c.open = "open";
#endif
  return c;
}

std::string mount_options(std::uint16_t port) {
  return fmt::format(
      "nolocks,vers=3,tcp,rsize=262144,wsize=262144,readahead=4,port={},mountport={},actimeo=5",
      port, port);
}

base::Result<fs::path> make_mount_point(const MountConfig& config, const std::string& label) {
  if (label.empty() || label == "." || label == ".." || label.find('/') != std::string::npos ||
      label.find('\0') != std::string::npos)
    return base::Error("the drive label is not a plain name");
  auto in_volumes = make_numbered(config.volumes, label);
  if (in_volumes) return in_volumes;
  fs::path base = config.temp_dir / ("quorix-rdpdr-" + std::to_string(pid_of(config)));
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) {
    KX_LOG(Level::Warn, kTarget, "rdpdr nfs: could not create mountpoint",
           kv("error", ec.message()));
    return base::Error::msg("cannot create {}: {}", base.string(), ec.message());
  }
  auto fallback = make_numbered(base, label);
  if (!fallback)
    KX_LOG(Level::Warn, kTarget, "rdpdr nfs: could not create mountpoint",
           kv("error", fallback.error().to_string()));
  return fallback;
}

void unmount_volume(const MountConfig& config, const fs::path& mountpoint) {
  platform::CommandOptions o;
  o.timeout = config.tool_timeout;
  auto r = runner_of(config).run({config.umount, "-f", mountpoint.string()}, o);
  if (!r || !r->success())
    KX_LOG(Level::Debug, kTarget, "rdpdr nfs: umount returned nonzero",
           kv("mountpoint", mountpoint.string()),
           kv("status", r ? std::to_string(r->exit_code) : r.error().to_string()));
  remove_mount_dirs(mountpoint);
  KX_LOG(Level::Debug, kTarget, "rdpdr nfs: cleaned up mount",
         kv("mountpoint", mountpoint.string()));
}

std::vector<fs::path> mounted_volumes() {
  std::lock_guard l(g_registry_mutex);
  return g_registry;
}

void tear_down_in_background(std::vector<std::unique_ptr<ServedDrive>> drives) {
  if (drives.empty()) return;
  auto& t = teardowns();
  t.started();
  auto shared = std::make_shared<std::vector<std::unique_ptr<ServedDrive>>>(std::move(drives));
  try {
    std::thread([&t, shared]() mutable {
      shared->clear();
      t.finished();
    }).detach();
  } catch (const std::system_error& e) {
    // No thread to spare: the caller (the session engine) must not wait for umount, so the
    // volumes stay mounted and registered and are unmounted at shutdown; until then each
    // drive's server keeps answering the kernel (a client whose server is gone can hang).
    KX_LOG(Level::Warn, kTarget,
           "rdpdr nfs: no thread for the unmounts — volumes left mounted until shutdown",
           kv("error", e.what()), kv("count", static_cast<std::int64_t>(shared->size())));
    {
      std::lock_guard l(g_parked_mutex);
      for (auto& d : *shared) {
        d->cancel_mount();
        g_parked.push_back(std::move(d));
      }
    }
    t.finished();
  }
}

void wait_for_background_teardowns() { teardowns().wait(); }

void unmount_all(const MountConfig& config) {
  // Teardowns in flight unmount their own volumes; let them finish rather than race them.
  wait_for_background_teardowns();
  std::vector<std::unique_ptr<ServedDrive>> parked;
  {
    std::lock_guard l(g_parked_mutex);
    parked.swap(g_parked);
  }
  // A kept drive's mount under way registers its volume before the registry is taken.
  for (auto& d : parked) d->wait_mount_attempt();
  std::vector<fs::path> taken;
  {
    std::lock_guard l(g_registry_mutex);
    taken.swap(g_registry);
  }
  if (!taken.empty()) {
    KX_LOG(Level::Info, kTarget, "rdpdr nfs: unmounting volumes on shutdown",
           kv("count", static_cast<std::int64_t>(taken.size())));
    for (auto& p : taken) unmount_volume(config, p);
  }
  // Their volumes were among those just unmounted: they only stop serving now.
  for (auto& d : parked) d->forget_mount();
  parked.clear();
}

void reap_stale_mount_dir(const MountConfig& config, const fs::path& dir) {
  struct stat top {};
  if (::lstat(dir.c_str(), &top) == 0 && S_ISDIR(top.st_mode)) {  // never a link
    std::error_code ec;
    for (fs::directory_iterator d(dir, ec), dend; !ec && d != dend; d.increment(ec)) {
      struct stat st {};
      if (::lstat(d->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        platform::CommandOptions o;
        o.timeout = config.tool_timeout;
        auto r = runner_of(config).run({config.umount, "-f", d->path().string()}, o);
        if (!r || !r->success())
          KX_LOG(Level::Debug, kTarget, "rdpdr nfs: umount returned nonzero",
                 kv("mountpoint", d->path().string()),
                 kv("status", r ? std::to_string(r->exit_code) : r.error().to_string()));
      }
    }
    // A volume whose unmount failed is still mounted below: the removal stays on this device.
    remove_tree_same_device(dir, top.st_dev);
  }
  KX_LOG(Level::Info, kTarget, "rdpdr nfs: reaped mount dir from a dead prior quorix process",
         kv("stale_dir", dir.string()));
}

base::Result<std::unique_ptr<ServedDrive>> ServedDrive::start(DriveIo io, std::uint32_t device_id,
                                                              const std::string& label,
                                                              MountConfig config) {
  auto mountpoint = KX_TRY(make_mount_point(config, label));
  auto surface = std::make_shared<DriveSurface>(std::move(io), device_id);
  auto server = nfs::NfsServer::start(surface, {0, config.require_privileged_port});
  if (!server) {
    KX_LOG(Level::Warn, kTarget, "rdpdr nfs: failed to bind NFS server",
           kv("error", server.error().to_string()));
    ::rmdir(mountpoint.c_str());
    return std::move(server).take_error();
  }
  std::unique_ptr<ServedDrive> d(new ServedDrive());
  d->config_ = std::move(config);
  d->mountpoint_ = std::move(mountpoint);
  d->server_ = std::move(*server);
  KX_LOG(Level::Info, kTarget, "rdpdr nfs: server listening",
         kv("port", static_cast<std::int64_t>(d->port())),
         kv("mountpoint", d->mountpoint_.string()));
  try {
    d->mounter_ = std::thread([p = d.get()] { p->mount_thread(); });
  } catch (const std::system_error& e) {
    // Never mounted: the drive goes again (its server stops, its mount point is removed).
    return base::Error::msg("rdpdr nfs: mount thread: {}", e.what());
  }
  return d;
}

void ServedDrive::mount_thread() {
  {
    std::unique_lock l(mutex_);
    if (cv_.wait_for(l, config_.mount_delay, [&] { return cancelled_; })) {
      attempted_ = true;
      cv_.notify_all();
      return;
    }
  }
  platform::CommandOptions o;
  o.timeout = config_.tool_timeout;
  // The target names the loopback address itself: "localhost" may resolve to ::1, where
  // nothing listens.
  auto r = runner_of(config_).run(
      {config_.mount_nfs, "-o", mount_options(port()), "127.0.0.1:/", mountpoint_.string()}, o);
  bool ok = r && r->success();
  if (!r)
    KX_LOG(Level::Warn, kTarget, "rdpdr nfs: could not spawn mount_nfs",
           kv("error", r.error().to_string()));
  if (r && !r->success())
    KX_LOG(Level::Warn, kTarget, "rdpdr nfs: mount_nfs exited nonzero",
           kv("code", static_cast<std::int64_t>(r->exit_code)));
  if (!ok)
    KX_LOG(Level::Warn, kTarget, "rdpdr nfs: mount_nfs failed",
           kv("mountpoint", mountpoint_.string()));
  if (ok) {
    {
      std::lock_guard l(g_registry_mutex);
      g_registry.push_back(mountpoint_);
    }
    KX_LOG(Level::Info, kTarget, "rdpdr nfs: drive mounted — opening in Finder (background)",
           kv("mountpoint", mountpoint_.string()));
    if (auto child = runner_of(config_).spawn({config_.open, "-g", mountpoint_.string()}); child) {
      // Reaped when the handle goes; `open -g` returns at once.
      for (int i = 0; i < 100 && (*child)->running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::lock_guard l(mutex_);
  mounted_ = ok;
  attempted_ = true;
  cv_.notify_all();
}

void ServedDrive::cancel_mount() {
  std::lock_guard l(mutex_);
  cancelled_ = true;
  cv_.notify_all();
}

void ServedDrive::forget_mount() {
  std::lock_guard l(mutex_);
  mounted_ = false;
}

bool ServedDrive::mounted() const {
  std::lock_guard l(mutex_);
  return mounted_;
}

void ServedDrive::wait_mount_attempt() {
  std::unique_lock l(mutex_);
  cv_.wait(l, [&] { return attempted_; });
}

ServedDrive::~ServedDrive() {
  {
    std::lock_guard l(mutex_);
    cancelled_ = true;
    cv_.notify_all();
  }
  if (mounter_.joinable()) mounter_.join();
  // Unmount first and wait for it, then stop serving.
  bool was_mounted = mounted();
  if (was_mounted) {
    unmount_volume(config_, mountpoint_);
    std::lock_guard l(g_registry_mutex);
    std::erase(g_registry, mountpoint_);
  }
  if (server_) server_->stop();
  if (!was_mounted) remove_mount_dirs(mountpoint_);
}

}  // namespace quorix::rdpdr::surface
