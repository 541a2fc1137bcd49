// The server's start-up body and the runtime it runs on. For now the body reports the parsed
// state; the server assembly replaces it.
#pragma once

#include "common/base/result.hpp"
#include "common/runtime/pool.hpp"
#include "server/src/args.hpp"

namespace quorix {

// The multi-threaded runtime of the server: the worker pool (one thread per logical CPU) and
// the blocking pool. Every thread they start runs `on_thread_start` first.
struct ServerRuntime {
  explicit ServerRuntime(const std::function<void()>& on_thread_start)
      : workers(runtime::PoolOptions{0, "quorix-worker", on_thread_start}),
        blocking(runtime::BlockingPool::Options{64, std::chrono::milliseconds(10000),
                                                "quorix-blocking", on_thread_start}) {}
  runtime::WorkerPool workers;
  runtime::BlockingPool blocking;
};

// Runs the server with these options on the calling (main) thread; returns when it stops.
base::Status run(const Args& args, ServerRuntime& runtime);

}  // namespace quorix
