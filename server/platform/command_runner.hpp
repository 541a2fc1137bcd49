// CommandRunner: runs system programs by argv (never through a shell), with PATH lookup,
// captured output and exit status, and no zombie children. Tests put recording fakes on PATH
// or implement the interface directly.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/base/result.hpp"

namespace quorix::platform {

struct CommandOutput {
  // Exit status when the program exited normally, else -1.
  int exit_code = -1;
  // The signal that ended the program, else 0.
  int signal = 0;
  std::string out;  // standard output
  std::string err;  // standard error
  // True when the program was killed because the timeout passed.
  bool timed_out = false;
  bool success() const { return exit_code == 0; }
};

struct CommandOptions {
  // Written to the program's standard input, which is then closed; without it stdin is /dev/null.
  std::optional<std::string> input;
  // The program is killed (SIGKILL) after this long; nullopt waits for ever.
  std::optional<std::chrono::milliseconds> timeout;
  // Variables set (or replaced) in the program's environment; the rest is inherited.
  std::vector<std::pair<std::string, std::string>> env;
};

// A program left running in the background (sleep prevention, helper processes).
class Child {
 public:
  virtual ~Child() = default;  // kills (SIGTERM) and reaps the child if it still runs
  virtual int pid() const = 0;
  // True while the child runs; reaps it once it has exited.
  virtual bool running() = 0;
  // Sends SIGTERM and waits for it to exit.
  virtual void terminate() = 0;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs argv[0] (looked up on PATH unless it has a slash) to completion. An error means it
  // could not be started (not found, not executable); a non-zero exit is not an error.
  virtual base::Result<CommandOutput> run(const std::vector<std::string>& argv,
                                          const CommandOptions& options = {}) = 0;
  // Starts argv[0] in the background with stdin, stdout and stderr on /dev/null.
  virtual base::Result<std::unique_ptr<Child>> spawn(const std::vector<std::string>& argv) = 0;
  // As spawn(), with these variables set (or replaced) in the program's environment (helper
  // processes are told their parent and ports this way). Runners that cannot do it refuse.
  virtual base::Result<std::unique_ptr<Child>> spawn_with_env(
      const std::vector<std::string>& argv,
      const std::vector<std::pair<std::string, std::string>>& env) {
    if (env.empty()) return spawn(argv);
    return base::Error("this command runner cannot set a child's environment");
  }
};

// The runner that starts real processes.
CommandRunner& system_command_runner();

}  // namespace quorix::platform
