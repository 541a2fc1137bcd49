// An Xvfb server of its own for a test: it picks a free display number (-displayfd) and is
// stopped when the object goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace test_support {

class Xvfb {
 public:
  // Screen size as "WxHxD"; empty name() when Xvfb could not start.
  explicit Xvfb(const std::string& screen = "1280x720x24") {
    if (std::system("command -v Xvfb >/dev/null 2>&1") != 0) return;
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten",
             "tcp", "-noreset", "+extension", "RANDR", "-ac", nullptr);
      _exit(127);
    }
    close(fds[1]);
    // Xvfb writes the number and then the newline in a second write: the pipe stays open until
    // the newline, since closing it in between ends Xvfb with SIGPIPE.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 10000) > 0) {
      char c;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& name() const { return name_; }

  // Runs a shell command with DISPLAY set to this server; its exit status.
  int run(const std::string& command) const {
    std::string full = "DISPLAY=" + name_ + " " + command + " >/dev/null 2>&1";
    return std::system(full.c_str());
  }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace test_support
