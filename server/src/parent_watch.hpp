// The standard-input watch of --exit-on-stdin-close: a thread that reads and discards standard
// input until end of file (or a read error), then tells the shutdown task that the parent
// process has gone.
#pragma once

#include "common/base/result.hpp"
#include "common/runtime/channel.hpp"

namespace quorix {

struct StdinClosed {};

// The thread body: reads `fd` in 256-byte pieces (EINTR retried) until end of file or an
// error, then sends on `closed` (nothing happens when the receiver is gone).
void stdin_watch(runtime::OneshotSender<StdinClosed> closed, int fd = 0);

// Starts the thread "stdin-watch" and returns the receiving end; fails with
// "spawn stdin-watch thread".
base::Result<runtime::OneshotReceiver<StdinClosed>> start_stdin_watch(int fd = 0);

}  // namespace quorix
