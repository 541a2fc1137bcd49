// The real command runner: posix_spawn by argv with a PATH lookup of our own, pipes for the
// captured output and the optional input, a deadline, and every child reaped.
#include "server/platform/command_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/base/env.hpp"

extern char** environ;

namespace quorix::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long output pipes are still read after the program itself has exited: a grandchild that
// inherited them must not keep the caller waiting for ever.
constexpr auto kOrphanPipeGrace = std::chrono::milliseconds(200);

std::string errno_text(int e) { return std::strerror(e); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

bool make_pipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r = Fd(p[0]);
  w = Fd(p[1]);
  return true;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Resolves argv[0]: a name with a slash is used as it stands, otherwise the first executable
// regular file of that name in PATH (an empty PATH entry is the current directory).
base::Result<std::string> resolve_program(const std::string& name) {
  if (name.empty()) return base::Error("empty program name");
  if (name.find('/') != std::string::npos) return name;
  std::string path = base::env::get_raw("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find(':', start);
    std::string dir =
        path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = dir.empty() ? name : dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return base::Error::msg("{}: not found on PATH", name);
}

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Builds "NAME=value" entries: the process environment with the given variables replaced or added.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, v] : extra) replaced = replaced || k == name;
    if (!replaced) out.emplace_back(entry);
  }
  // Later entries of `extra` replace earlier ones of the same name.
  for (std::size_t i = 0; i < extra.size(); ++i) {
    bool later = false;
    for (std::size_t j = i + 1; j < extra.size(); ++j)
      later = later || extra[j].first == extra[i].first;
    if (!later) out.push_back(extra[i].first + "=" + extra[i].second);
  }
  return out;
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The child starts with no blocked signals and default dispositions for the signals a
    // server commonly ignores or handles.
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attr, &empty);
    sigset_t def;
    sigemptyset(&def);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT}) sigaddset(&def, s);
    posix_spawnattr_setsigdefault(&attr, &def);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

base::Result<pid_t> do_spawn(const std::vector<std::string>& argv, SpawnSetup& s, short flags,
                             const std::vector<std::pair<std::string, std::string>>& env) {
  if (argv.empty()) return base::Error("empty argument list");
  auto program = KX_TRY(resolve_program(argv[0]));
  // Descriptors the process opened without close-on-exec do not leak into the child.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  posix_spawnattr_setflags(
      &s.attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  auto args = c_argv(argv);
  // Values the settings file put in the overlay reach the child as ordinary variables, as if
  // they had been exported; the caller's own variables come last and win.
  auto merged = base::env::overlay_entries();
  merged.insert(merged.end(), env.begin(), env.end());
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  char** env_ptr = environ;
  if (!merged.empty()) {
    env_store = child_environment(merged);
    envp = c_argv(env_store);
    env_ptr = envp.data();
  }
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, args.data(), env_ptr);
  if (rc != 0) return base::Error::msg("cannot run {}: {}", argv[0], errno_text(rc));
  return pid;
}

void fill_status(CommandOutput& out, int status) {
  if (WIFEXITED(status)) {
    out.exit_code = WEXITSTATUS(status);
    out.signal = 0;
  } else if (WIFSIGNALED(status)) {
    out.exit_code = -1;
    out.signal = WTERMSIG(status);
  }
}

// Blocking waitpid that survives EINTR. Returns the status or -1.
int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Writes to a pipe without letting a reader that went away raise SIGPIPE in this process.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t len) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = ::write(fd, data, len);
  int saved = errno;
  if (n < 0 && saved == EPIPE) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

class SystemChild final : public Child {
 public:
  explicit SystemChild(pid_t pid) : pid_(pid) {}
  ~SystemChild() override {
    if (running()) terminate();
  }
  int pid() const override { return pid_; }
  bool running() override {
    if (reaped_) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    reaped_ = true;  // exited (or not our child any more)
    return false;
  }
  void terminate() override {
    if (reaped_) return;
    ::kill(pid_, SIGTERM);
    // Give it a moment to exit on its own, then make sure.
    auto deadline = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < deadline) {
      if (!running()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid_, SIGKILL);
    wait_child(pid_);
    reaped_ = true;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

class SystemCommandRunner final : public CommandRunner {
 public:
  base::Result<CommandOutput> run(const std::vector<std::string>& argv,
                                  const CommandOptions& options) override;
  base::Result<std::unique_ptr<Child>> spawn(const std::vector<std::string>& argv) override {
    return spawn_with_env(argv, {});
  }
  base::Result<std::unique_ptr<Child>> spawn_with_env(
      const std::vector<std::string>& argv,
      const std::vector<std::pair<std::string, std::string>>& env) override;
};

base::Result<CommandOutput> SystemCommandRunner::run(const std::vector<std::string>& argv,
                                                     const CommandOptions& options) {
  Fd out_r, out_w, err_r, err_w, in_r, in_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w))
    return base::Error::msg("cannot create pipes: {}", errno_text(errno));
  SpawnSetup s;
  if (options.input) {
    if (!make_pipe(in_r, in_w))
      return base::Error::msg("cannot create pipes: {}", errno_text(errno));
    posix_spawn_file_actions_adddup2(&s.actions, in_r.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&s.actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&s.actions, err_w.get(), 2);
  // Its own process group, so a timeout can end the program together with what it started.
  posix_spawnattr_setpgroup(&s.attr, 0);
  pid_t pid = KX_TRY(do_spawn(argv, s, POSIX_SPAWN_SETPGROUP, options.env));
  out_w.reset();
  err_w.reset();
  in_r.reset();

  CommandOutput result;
  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;
  std::string_view pending_in =
      options.input ? std::string_view(*options.input) : std::string_view();
  if (in_w) {
    ::fcntl(in_w.get(), F_SETFL, ::fcntl(in_w.get(), F_GETFL) | O_NONBLOCK);
    if (pending_in.empty()) in_w.reset();
  }
  bool exited = false;
  int status = 0;
  std::optional<Clock::time_point> exited_at;
  char buf[16384];

  while (out_r || err_r) {
    pollfd fds[3];
    int n = 0;
    int i_out = -1, i_err = -1, i_in = -1;
    if (out_r) {
      i_out = n;
      fds[n++] = {out_r.get(), POLLIN, 0};
    }
    if (err_r) {
      i_err = n;
      fds[n++] = {err_r.get(), POLLIN, 0};
    }
    if (in_w) {
      i_in = n;
      fds[n++] = {in_w.get(), POLLOUT, 0};
    }
    int wait_ms = 50;  // bounded, so the program's exit is noticed while a grandchild holds a pipe
    auto now = Clock::now();
    if (deadline) {
      if (now >= *deadline) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        result.timed_out = true;
        break;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count() + 1;
      if (left < wait_ms) wait_ms = static_cast<int>(left);
    }
    int pr = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (pr < 0 && errno != EINTR) break;
    if (pr > 0) {
      auto drain = [&](int idx, Fd& fd, std::string& into) {
        if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
        ssize_t r = ::read(fd.get(), buf, sizeof buf);
        if (r > 0)
          into.append(buf, static_cast<std::size_t>(r));
        else if (r == 0 || (errno != EINTR && errno != EAGAIN))
          fd.reset();
      };
      drain(i_out, out_r, result.out);
      drain(i_err, err_r, result.err);
      if (i_in >= 0 && (fds[i_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
        ssize_t w = write_no_sigpipe(in_w.get(), pending_in.data(), pending_in.size());
        if (w > 0) pending_in.remove_prefix(static_cast<std::size_t>(w));
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending_in.empty()) in_w.reset();
      }
    }
    if (!exited) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        exited = true;
        exited_at = Clock::now();
      }
    } else if (Clock::now() - *exited_at > kOrphanPipeGrace) {
      break;
    }
  }
  in_w.reset();
  if (!exited) {
    if (deadline && !result.timed_out) {
      // Output closed but the program still runs: wait for it within the deadline.
      while (true) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
          exited = true;
          break;
        }
        if (Clock::now() >= *deadline) {
          ::kill(-pid, SIGKILL);
          ::kill(pid, SIGKILL);
          result.timed_out = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    if (!exited) status = wait_child(pid);
  }
  fill_status(result, status);
  return result;
}

base::Result<std::unique_ptr<Child>> SystemCommandRunner::spawn_with_env(
    const std::vector<std::string>& argv,
    const std::vector<std::pair<std::string, std::string>>& env) {
  SpawnSetup s;
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = KX_TRY(do_spawn(argv, s, 0, env));
  return std::unique_ptr<Child>(std::make_unique<SystemChild>(pid));
}

}  // namespace

CommandRunner& system_command_runner() {
  // Never destroyed: a detached thread (the paste's sound, which runs for as long as the player
  // does) may still be running a program through it while the process runs its exit handlers.
  static SystemCommandRunner* const runner = new SystemCommandRunner;
  return *runner;
}

}  // namespace quorix::platform
