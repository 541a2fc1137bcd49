// The start-up sweep of stale temporary directories: entries named after a server process
// that no longer exists ("quorix-rdpdr-<pid>", "quorix-paste-<pid>-<n>",
// "quorix-lazy-paste-<pid>-<n>") are handed to the feature that made them for removal.
// Only directories owned by this user are touched; links are never followed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "common/base/result.hpp"
#include "server/src/temp_dir.hpp"

namespace quorix {

// Takes the full path of one stale directory; does its own logging, ignores its own failures.
using ReapAction = std::function<void(const std::filesystem::path&)>;

// Whether a process exists: kill(pid, 0) succeeds or fails with anything but ESRCH.
enum class ProcessState { Alive, Gone };
using ProcessProbe = std::function<ProcessState(pid_t)>;
ProcessState probe_process(pid_t pid);

// The process id text of an entry name, or nothing when the name does not qualify: the name
// starts with `prefix`; the rest (whole, or up to its first "-") is a decimal number > 0
// (optional sign) that fits in 32 bits.
std::optional<pid_t> stale_entry_pid(std::string_view name, std::string_view prefix,
                                     bool whole_rest);

// One sweep over `dir`: every qualifying entry that is a directory (lstat) owned by this user,
// not named after `own_pid`, whose process is gone, goes to `reap`.
void sweep_stale_temp_dirs(const std::filesystem::path& dir, std::string_view prefix,
                           bool whole_rest, pid_t own_pid, const ReapAction& reap,
                           const ProcessProbe& probe = probe_process);

struct SweepRule {
  std::string_view prefix;
  bool whole_rest = false;
  ReapAction reap;
};

// The three sweeps in their order, with the reap actions of drive redirection, eager paste and
// lazy paste.
std::vector<SweepRule> default_sweep_rules();

// The reap actions. A drive directory goes through the drive feature's reaper: every
// subdirectory is force-unmounted first, then the tree is removed without entering a volume
// still mounted there. Paste folders are removed with their contents. Links inside are removed,
// never followed.
void reap_stale_mount_dir(const std::filesystem::path& dir);
void reap_eager_paste_dir(const std::filesystem::path& dir);
void reap_lazy_paste_dir(const std::filesystem::path& dir);

// Runs the three sweeps on an unnamed background thread that ends when they are done; the
// caller does not wait. Fails only when the thread cannot be started.
base::Status start_sweep_thread();

}  // namespace quorix
