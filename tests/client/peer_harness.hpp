// Helpers of the client's real-peer tests: an Xvfb display that picks its own number, a temporary
// HOME, a free loopback port, and kx-rdp as an interactive child whose event lines are read as
// they come.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kx_rdp_test {

bool on_path(const std::string& program);
std::uint16_t free_port();
std::string read_file(const std::string& path);

// A temporary folder, removed with its contents.
struct TempDir {
  TempDir();
  ~TempDir();
  std::string path;
};

// A child process (stdout and stderr to /dev/null unless `log` names a file), killed and reaped
// when this goes out of scope.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::string& log = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  int pid() const { return pid_; }
  void kill_now();  // SIGKILL and reap

 private:
  int pid_ = -1;
};

// Xvfb on a display it chooses itself (-displayfd); name() is ":N", empty when it did not start.
class Xvfb {
 public:
  explicit Xvfb(const std::string& geometry = "1024x768x24");
  ~Xvfb();
  const std::string& name() const { return name_; }

 private:
  int pid_ = -1;
  std::string name_;
};

// kx-rdp with pipes on its standard input and output; its standard error goes to the file
// `err` when one is named, else to /dev/null.
class Client {
 public:
  Client(const std::string& program, const std::map<std::string, std::string>& env,
         const std::string& err = "");
  // The same with a whole command line (a wrapper that runs kx-rdp, for instance).
  Client(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
         const std::string& err = "");
  ~Client();
  void send(const std::string& line);  // a newline is added
  void close_stdin();
  // The next event line (without its newline), or nullopt after `limit` or at the end.
  std::optional<std::string> next_event(std::chrono::milliseconds limit);
  // Reads events until one contains `needle`; the events read on the way are kept in seen().
  std::optional<std::string> wait_event(const std::string& needle, std::chrono::milliseconds limit);
  // The exit status, or -1 (signal) or nullopt when still running after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  const std::vector<std::string>& seen() const { return seen_; }
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
  std::vector<std::string> seen_;
  std::optional<int> status_;
};

// The connection line for a server on 127.0.0.1:port.
std::string connect_line(int port, const std::string& user, const std::string& password,
                         int width = 1024, int height = 768);

}  // namespace kx_rdp_test
