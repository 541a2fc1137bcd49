// Serving a redirected drive as a mounted volume: a mount point per drive (in /Volumes, else
// under this process's "quorix-rdpdr-<pid>" temporary directory), the drive's NFS server on
// 127.0.0.1, the mount a few seconds later through mount_nfs, and on the way out a forced
// unmount that is waited for before the NFS server stops (a kernel client whose server is gone
// can hang). A process-wide registry keeps the mounted volumes for the shutdown path, and the
// start-up sweep reaps the directories of dead earlier processes without following links or
// descending into anything still mounted. System tools run through CommandRunner by argv.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/platform/command_runner.hpp"
#include "server/src/rdpdr/io_handle.hpp"
#include "server/src/rdpdr/nfs/nfs_server.hpp"
#include "server/src/temp_dir.hpp"

namespace quorix::rdpdr::surface {

struct MountConfig {
  std::filesystem::path volumes = "/Volumes";
  // The folder the start-up sweep looks in, so fallback mount points left by a dead process are
  // found again.
  std::filesystem::path temp_dir = user_temp_dir();
  int pid = 0;  // 0: this process
  std::string mount_nfs = "/sbin/mount_nfs";
  std::string umount = "/sbin/umount";
  std::string open = "/usr/bin/open";
  std::chrono::milliseconds mount_delay{4000};
  std::chrono::milliseconds tool_timeout{60000};
  platform::CommandRunner* runner = nullptr;  // null: the system runner
  bool require_privileged_port = true;
};

// The tools of the running system: on macOS /sbin/mount_nfs, /sbin/umount and /usr/bin/open;
// on the stand-in platform (where these do not exist) the same names looked up on PATH, which is
// where tests put their recording fakes.
MountConfig system_mount_config();

// "nolocks,vers=3,tcp,rsize=262144,wsize=262144,readahead=4,port={port},mountport={port},actimeo=5"
std::string mount_options(std::uint16_t port);

// Creates the mount point of a drive: /Volumes/<label>, else <label>-1 … <label>-49 (an entry
// of that name, even a dangling link, is taken), else the same names under
// <temp>/quorix-rdpdr-<pid>/. Labels that are not a plain name are refused.
base::Result<std::filesystem::path> make_mount_point(const MountConfig& config,
                                                     const std::string& label);

// Forced unmount (umount -f), then the directory and its parent are removed if empty.
void unmount_volume(const MountConfig& config, const std::filesystem::path& mountpoint);
// The mounted volumes of this process, in mount order.
std::vector<std::filesystem::path> mounted_volumes();
// Unmounts every registered volume on the calling thread (shutdown), then ends the drives kept
// for it by a teardown that had no thread.
void unmount_all(const MountConfig& config);
// Reaps one stale drive directory: each subdirectory is force-unmounted, then the tree is
// removed without following links and without entering a directory on another device (a
// volume whose unmount failed), and the reaped-directory line is logged. A link is left alone.
void reap_stale_mount_dir(const MountConfig& config, const std::filesystem::path& dir);

class ServedDrive;
// Destroys the drives (unmount, then stop serving) on a background thread, so the caller does
// not wait for umount. Such teardowns are counted: unmount_all() and the end of the process
// wait for the ones still running, so none outlives the registry, the tools or the process.
// When no thread can be started the drives are kept serving, their volumes registered, until
// unmount_all() unmounts them.
void tear_down_in_background(std::vector<std::unique_ptr<ServedDrive>> drives);
// Waits until every teardown started by tear_down_in_background() has finished.
void wait_for_background_teardowns();

// One served drive.
class ServedDrive {
 public:
  static base::Result<std::unique_ptr<ServedDrive>> start(DriveIo io, std::uint32_t device_id,
                                                          const std::string& label,
                                                          MountConfig config);
  // Stops the pending mount, unmounts (waiting for it), then stops the NFS server and removes
  // the mount point.
  ~ServedDrive();
  ServedDrive(const ServedDrive&) = delete;
  ServedDrive& operator=(const ServedDrive&) = delete;

  const std::filesystem::path& mountpoint() const { return mountpoint_; }
  std::uint16_t port() const { return server_->port(); }
  // True once mount_nfs succeeded.
  bool mounted() const;
  // Waits until the mount attempt has run (or was cancelled).
  void wait_mount_attempt();
  // Stops a mount still waiting for its delay; does not wait for one under way.
  void cancel_mount();
  // After its volume was unmounted elsewhere (shutdown): destroying it only stops serving.
  void forget_mount();

 private:
  ServedDrive() = default;
  void mount_thread();

  MountConfig config_;
  std::filesystem::path mountpoint_;
  std::unique_ptr<nfs::NfsServer> server_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  bool attempted_ = false;
  bool mounted_ = false;
  std::thread mounter_;
};

}  // namespace quorix::rdpdr::surface
