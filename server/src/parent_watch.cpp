#include "server/src/parent_watch.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include "common/runtime/pool.hpp"

namespace quorix {

void stdin_watch(runtime::OneshotSender<StdinClosed> closed, int fd) {
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  closed.send(StdinClosed{});
}

base::Result<runtime::OneshotReceiver<StdinClosed>> start_stdin_watch(int fd) {
  auto [tx, rx] = runtime::oneshot<StdinClosed>();
  try {
    std::thread([tx = std::move(tx), fd]() mutable {
      runtime::set_thread_name("stdin-watch");
      stdin_watch(std::move(tx), fd);
    }).detach();
  } catch (const std::system_error& e) {
    return base::Error(e.what()).context("spawn stdin-watch thread");
  }
  return std::move(rx);
}

}  // namespace quorix
