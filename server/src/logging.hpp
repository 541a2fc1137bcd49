// The server's logging subscriber: the filter, the human-readable output (rotating
// "quorix.log" or standard output, colour rules), the JSON audit file for `quorix::audit`, and
// fatal errors and fatal signals routed into the log. Installed once by start-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/log.hpp"
#include "common/base/result.hpp"

namespace quorix::logging {

// Events with this target also go to the JSON audit file.
inline constexpr std::string_view kAuditTarget = "quorix::audit";
// The TLS stack's own log target (common/security logs TLS under it); errors only by default.
inline constexpr std::string_view kTlsTarget = "security::tls";
// The filter variable: comma-separated directives, each a level ("debug") or
// target=level ("quorix::capture=trace"); levels trace, debug, info, warn, error, off.
inline constexpr std::string_view kFilterVar = "QUORIX_LOG";
inline constexpr std::string_view kMainLogName = "quorix.log";
inline constexpr std::string_view kAuditLogName = "quorix-audit.log";

// A size-rotated file: the live file plus archives name.1 (newest) .. name.k (oldest).
// Unbuffered: every write goes straight to the file. Shared by the writers that use it:
// writers reserve their bytes in the live file and append side by side (O_APPEND keeps each
// event whole); the one event that does not fit rotates, and only the events that do not fit
// either wait for that rotation. No caller waits behind a lock that others can keep taking.
class RotatingFile {
 public:
  // Opens (creating with mode 0666 before umask) dir/name for appending; the current size
  // starts at the file's size. The directory must exist.
  static base::Result<std::shared_ptr<RotatingFile>> open(const std::filesystem::path& dir,
                                                          std::string name, std::uint64_t max_bytes,
                                                          std::uint64_t max_files);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes all of one formatted event, rotating first when it would pass the limit.
  base::Status write(std::string_view bytes);

  std::uint64_t size() const;
  const std::filesystem::path& dir() const { return dir_; }
  const std::string& name() const { return name_; }
  // The live file's descriptor, for the fatal-signal path only.
  int raw_fd() const { return fd_.load(std::memory_order_acquire); }

 private:
  RotatingFile(std::filesystem::path dir, std::string name, std::uint64_t max_bytes,
               std::uint64_t max_files, int fd, std::uint64_t size);
  // One open file and the bytes reserved in it. There are two, used in turn: the live one and
  // the one rotated away, which stays open until the writers still in it have left. A writer
  // announces itself in `writers` before it uses the file and checks it is still live, so
  // neither writing nor rotating takes a lock.
  struct Generation {
    alignas(64) std::atomic<int> fd{-1};
    alignas(64) std::atomic<std::uint64_t> size{0};
    alignas(64) std::atomic<std::uint32_t> writers{0};
  };
  // Enters the live generation (the caller must leave() it).
  Generation* enter();
  static void leave(Generation* g) { g->writers.fetch_sub(1, std::memory_order_release); }
  // Closes a generation's file once no writer is in it (waiting for those that are).
  static void retire(Generation& g);

  // Renames the files and opens a new live file. Returns it, or an error text on failure
  // (the remaining steps are then skipped and the current file stays in use). The archive that
  // falls off the end is left open in `held` (or -1): freeing a large file takes milliseconds,
  // which the caller spends after the callers waiting on the rotation have been let go.
  base::Result<int> rotate(int& held);
  // Writes an event that did not fit in `gen`: rotates (one caller) or waits for the caller
  // rotating, then writes.
  base::Status write_after_rotation(Generation* gen, std::string_view bytes);

  std::filesystem::path dir_;
  std::string name_;
  std::uint64_t max_bytes_;
  std::uint64_t max_files_;
  Generation gens_[2];
  std::atomic<Generation*> live_;
  // Set while one caller rotates; rotations_ counts finished attempts (callers that did not
  // fit sleep on it).
  std::atomic<bool> rotating_{false};
  std::atomic<std::uint32_t> rotations_{0};
  std::atomic<int> fd_;  // the live descriptor, for the fatal-signal path
};

// Opens "quorix.log" in `dir` with the limits QUORIX_LOG_MAX_BYTES and QUORIX_LOG_MAX_FILES.
base::Result<std::shared_ptr<RotatingFile>> open_main_log(const std::filesystem::path& dir);

// Which events pass to the human-readable output.
class Filter {
 public:
  struct Directive {
    std::string target;  // empty: the default for every target
    int level;           // minimum base::log::Level, or kOff
  };
  static constexpr int kOff = 5;

  // Parses directives; nullopt when any item is malformed or the text holds no directive.
  static std::optional<Filter> parse(std::string_view text);
  // Info and above, with the TLS stack and the engine's encoder and server modules at error;
  // with verbose, everything at debug and above.
  static Filter built_in(bool verbose);
  // The filter variable when set and valid, else built_in(verbose).
  static Filter from_env(bool verbose);

  bool enabled(base::log::Level level, std::string_view target) const;

 private:
  std::vector<Directive> directives_;  // longest target first
  int default_level_ = kOff;
};

struct Options {
  bool verbose = false;
  std::optional<std::filesystem::path> log_dir;
  std::optional<std::string> audit_file;
};

// What init learns from the process; tests supply their own.
struct Environment {
  bool stdout_is_terminal = false;
  std::optional<std::string> home;  // HOME
  bool no_color = false;            // NO_COLOR set to a non-empty UTF-8 value
  int stdout_fd = 1;
  int stderr_fd = 2;
  static Environment current();
};

// Where an audit path puts the file: (directory, file name).
std::pair<std::filesystem::path, std::string> audit_location(const std::string& path);
// The audit path in force, if any (explicit path, else the QUORIX_AUDIT_JSON switch).
std::optional<std::string> resolve_audit_path(const Options& options, const Environment& env);
// The log directory in force, if any.
std::optional<std::filesystem::path> resolve_log_dir(const Options& options,
                                                     const Environment& env);

class Subscriber final : public base::log::Sink {
 public:
  bool enabled(base::log::Level level, std::string_view target) const override;
  void write(const base::log::Event& event) override;

  // The human-readable output's file, or null when it goes to standard output.
  const std::shared_ptr<RotatingFile>& main_file() const { return main_; }
  const std::shared_ptr<RotatingFile>& audit_file() const { return audit_; }
  bool colour() const { return colour_; }

 private:
  friend std::unique_ptr<Subscriber> build(const Options&, const Environment&);
  Filter filter_ = Filter::built_in(false);
  std::shared_ptr<RotatingFile> main_;
  std::shared_ptr<RotatingFile> audit_;
  bool colour_ = false;
  int stdout_fd_ = 1;
  int stderr_fd_ = 2;
  std::mutex stdout_mutex_;
};

// Steps 1-5 of the set-up: filter, audit file, log directory and file, with the fallbacks
// (reported on env.stderr_fd as "quorix: ..." lines). Does not install anything.
std::unique_ptr<Subscriber> build(const Options& options, const Environment& env);

// Builds the subscriber from the process environment, installs it process-wide (replacing a
// previous one, which stays alive), installs the fatal-error hooks and logs where it writes.
// Start-up calls it once; it never fails.
void init(const Options& options);

// Installs the terminate handler (logs the uncaught exception, then runs the previous handler)
// and the fatal-signal handlers (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT: log, then die by the
// same signal).
void install_panic_hook();

// Logs a fatal programming error (such as a poisoned lock) and aborts.
[[noreturn]] void fatal(std::string_view message);

// Formatting, exposed for tests and benchmarks. `now_us` is microseconds since the Unix epoch.
std::string format_timestamp(std::int64_t now_us);
std::string format_human(const base::log::Event& event, std::int64_t now_us, bool colour);
std::string format_audit_json(const base::log::Event& event, std::int64_t now_us);

}  // namespace quorix::logging
