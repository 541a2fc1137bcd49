#include "server/src/sweep.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <limits>
#include <string>
#include <system_error>
#include <thread>

#include "common/base/env.hpp"
#include "common/base/log.hpp"
#include "common/base/utf16.hpp"
#include "server/src/rdpdr/mount.hpp"

namespace quorix {
namespace {

namespace fs = std::filesystem;

bool owned_directory(const fs::path& path, bool closed_to_others) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return !closed_to_others || (st.st_mode & 077) == 0;
}

std::optional<std::int64_t> parse_decimal_i32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1)
      return std::nullopt;
  }
  v = negative ? -v : v;
  if (v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return v;
}

void remove_tree(const fs::path& dir) {
  std::error_code ec;
  // remove_all deletes symbolic links themselves and never descends through them.
  fs::remove_all(dir, ec);
}

}  // namespace

ProcessState probe_process(pid_t pid) {
  if (::kill(pid, 0) == 0) return ProcessState::Alive;
  return errno == ESRCH ? ProcessState::Gone : ProcessState::Alive;
}

std::optional<pid_t> stale_entry_pid(std::string_view name, std::string_view prefix,
                                     bool whole_rest) {
  if (!base::is_valid_utf8(name) || name.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  if (!whole_rest) rest = rest.substr(0, rest.find('-'));
  auto v = parse_decimal_i32(rest);
  if (!v || *v <= 0) return std::nullopt;
  return static_cast<pid_t>(*v);
}

void sweep_stale_temp_dirs(const fs::path& dir, std::string_view prefix, bool whole_rest,
                           pid_t own_pid, const ReapAction& reap, const ProcessProbe& probe) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  for (const auto& name : names) {
    auto pid = stale_entry_pid(name, prefix, whole_rest);
    if (!pid || *pid == own_pid) continue;
    fs::path entry = dir / name;
    // Another user's entry, a file or a link is never ours to reap.
    if (!owned_directory(entry, false)) continue;
    if (probe(*pid) != ProcessState::Gone) continue;
    reap(entry);
  }
}

void reap_stale_mount_dir(const fs::path& dir) {
  // Forced unmounts first; the removal then stops at anything still mounted.
  rdpdr::surface::reap_stale_mount_dir(rdpdr::surface::system_mount_config(), dir);
}

void reap_eager_paste_dir(const fs::path& dir) {
  remove_tree(dir);
  KX_DEBUG("quorix::file_promise", "eager paste: reaped temp dir from a dead prior quorix process",
           kv("stale_dir", dir.string()));
}

void reap_lazy_paste_dir(const fs::path& dir) {
  remove_tree(dir);
  KX_DEBUG("quorix::file_promise_lazy",
           "lazy paste: reaped temp dir from a dead prior quorix process",
           kv("stale_dir", dir.string()));
}

std::vector<SweepRule> default_sweep_rules() {
  return {{"quorix-rdpdr-", true, reap_stale_mount_dir},
          {"quorix-paste-", false, reap_eager_paste_dir},
          {"quorix-lazy-paste-", false, reap_lazy_paste_dir}};
}

base::Status start_sweep_thread() {
  try {
    std::thread([] {
      pid_t own = ::getpid();
      for (const auto& rule : default_sweep_rules()) {
        sweep_stale_temp_dirs(user_temp_dir(), rule.prefix, rule.whole_rest, own, rule.reap);
      }
    }).detach();
  } catch (const std::system_error& e) {
    return base::Error(e.what()).context("spawn temp-dir sweep thread");
  }
  return {};
}

}  // namespace quorix
