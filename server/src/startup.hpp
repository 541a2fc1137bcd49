// The server's start-up body and the runtime it runs on: the steps from the parsed options to
// the accept loop, in their fixed order (supervision first, then option checks, permissions,
// displays, credentials, TLS, display settings, helpers, assembly), on the main thread.
#pragma once

#include <functional>
#include <string_view>

#include "common/base/result.hpp"
#include "common/runtime/pool.hpp"
#include "server/platform/command_runner.hpp"
#include "server/platform/displays.hpp"
#include "server/platform/virtual_displays.hpp"
#include "server/src/args.hpp"
#include "server/src/credentials.hpp"
#include "server/src/serve.hpp"
#include "server/src/shutdown.hpp"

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

// What start-up talks to; the process's real pieces by default, fakes in tests.
struct StartupDeps {
  platform::CommandRunner* runner = nullptr;
  platform::Displays* displays = nullptr;
  platform::Permissions* permissions = nullptr;
  platform::VirtualDisplays* virtual_displays = nullptr;
  PasswordPrompt prompt;
  PasswordCheck check;
  ShutdownHooks shutdown_hooks;
  bool stdout_is_terminal = false;
  // Set up logging and start the background threads and tasks (sweep, watchdog, stats,
  // stdin watch, shutdown); tests of the step order turn this off.
  bool supervision = true;
  // Told the name of every step as it starts.
  std::function<void(std::string_view step)> on_step;
  // The last stretch (build the server and await its accept loop).
  std::function<asio::awaitable<base::Status>(ServeContext)> serve;

  static StartupDeps process();
};

// Runs the server with these options on the calling (main) thread; returns when it stops.
base::Status run(const Args& args, ServerRuntime& runtime);
base::Status run(const Args& args, ServerRuntime& runtime, StartupDeps deps);

// The usage errors start-up adds to the parser's: --fps 0, and a negative or non-finite
// --cursor-scale or --keyframe-interval. The text is the parser's "error: …" form.
std::optional<std::string> extra_usage_error(const Args& args);

}  // namespace quorix
