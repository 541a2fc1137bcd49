// GCC 12 reports a false mismatched new/delete inside the coroutine frames of asio awaitables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "client/src/client_main.hpp"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "client/src/command_queue.hpp"
#include "client/src/driver.hpp"
#include "client/src/library_setup.hpp"
#include "client/src/local_item.hpp"
#include "client/src/log.hpp"
#include "client/src/protocol.hpp"
#include "client/src/stdin_reader.hpp"
#include "client/src/text.hpp"
#include "common/base/log.hpp"

namespace kx_rdp {
namespace {

using kx_rdp::protocol::ErrorStage;
using kx_rdp::protocol::Event;

constexpr int kExitSessionFailed = 1;
constexpr int kExitInput = 2;

// Where the loading thread reports a library that cannot be used: the runtime while it runs.
struct LibraryWatch {
  std::mutex mu;
  asio::io_context* io = nullptr;
};

// How long the end of the process waits for the parent to read the last events.
constexpr auto kLastEventsWait = std::chrono::seconds(5);

void flush_events() {
  if (!kx_rdp::protocol::flush_output(kLastEventsWait))
    KX_WARN("kx_rdp", "the parent did not read the last events; leaving without them");
}

[[noreturn]] void fail_input(std::string message) {
  kx_rdp::protocol::emit(Event{Event::Error{ErrorStage::Input, std::move(message)}});
  flush_events();
  ::_exit(kExitInput);
}

// The process ends without running static destructors: the reader thread may still be blocked
// on standard input and may still emit.
[[noreturn]] void finish(int status) {
  flush_events();
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace

void run_client() {
  // A parent that has gone shows up as a failed write, which ends the process with its own status.
  std::signal(SIGPIPE, SIG_IGN);

  // 1. Logging from KX_RDP_LOG / KX_RDP_LOG_FILE.
  auto sink = kx_rdp::log::install_from_env();

  // 2. TLS provider: OpenSSL needs no process-wide provider choice; nothing to do.

  // 3-4. The connection line.
  kx_rdp::LineReader reader(STDIN_FILENO);
  std::string line;
  auto st = reader.read_line(line);
  if (st == kx_rdp::LineReader::Status::End || st == kx_rdp::LineReader::Status::Failed ||
      (st == kx_rdp::LineReader::Status::Line &&
       kx_rdp::text::first_invalid_utf8(line) != std::string::npos)) {
    fail_input("没有收到连接参数");
  }
  if (st == kx_rdp::LineReader::Status::TooLong) {
    fail_input(fmt::format("连接参数不是合法 JSON: line longer than {} bytes",
                           kx_rdp::protocol::kMaxLineBytes));
  }
  auto parsed = kx_rdp::protocol::parse_connect(kx_rdp::text::trim(line));
  base::wipe(line);
  reader.wipe_consumed();
  if (!parsed) fail_input("连接参数不是合法 JSON: " + parsed.error().message());
  kx_rdp::protocol::Connect connect = std::move(parsed).value();
  KX_INFO("kx_rdp::main", "connection line read", kv("host", connect.host),
          kv("port", connect.port), kv("width", connect.width), kv("height", connect.height),
          kv("drive", connect.drive.has_value()), kv("mic", connect.mic), kv("h264", connect.h264),
          kv("h265", connect.h265), kv("webp", connect.webp));

  // 5. The command queue and its reader thread (not joined).
  auto [sender, receiver] = kx_rdp::make_command_queue();
  kx_rdp::start_command_reader(std::move(reader), std::move(sender)).detach();

  // 6. The single-threaded runtime.
  std::optional<asio::io_context> io;
  try {
    io.emplace(1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kx-rdp: cannot build the asynchronous runtime (io_context): %s\n",
                 e.what());
    std::abort();
  }
  std::optional<base::Status> result;

  // The decoding library loads and sets itself up while the connection is made, and logs into
  // the client's log, never onto standard output. A thread cannot start while a library loads,
  // so the threads the connection needs are started first: the output thread here, the reader
  // thread above. A library that cannot be used ends the client as a failed driver would, at
  // once: a session could show nothing.
  kx_rdp::protocol::start_output();
  auto library_watch = std::make_shared<LibraryWatch>();
  library_watch->io = &*io;
  kx_rdp::library::start([library_watch, &result](std::string cause) {
    std::lock_guard lock(library_watch->mu);
    if (!library_watch->io) return;
    asio::io_context& ctx = *library_watch->io;
    asio::post(ctx, [&result, &ctx, cause = std::move(cause)] {
      if (result) return;  // the driver has already ended
      result =
          base::Status(base::Error(fmt::format("{}: {}", kx_rdp::library::kStageLibrary, cause)));
      ctx.stop();
    });
  });

  // 7. The shared local item.
  auto local = kx_rdp::make_shared_local_item();

  // 8. The driver.
  asio::co_spawn(*io, kx_rdp::run_driver(connect, receiver, local),
                 [&](std::exception_ptr ep, base::Status s) {
                   if (ep) {
                     try {
                       std::rethrow_exception(ep);
                     } catch (const std::exception& e) {
                       s = base::Error(e.what());
                     } catch (...) {
                       s = base::Error("unknown failure");
                     }
                   }
                   result = std::move(s);
                 });
  io->run();
  {
    // The runtime no longer runs: a late library failure has nowhere to go.
    std::lock_guard lock(library_watch->mu);
    library_watch->io = nullptr;
  }

  // 9. A failed driver: the error with its causes, status 1, nothing torn down.
  if (!result) result = base::Status(base::Error("the connection driver did not finish"));
  if (!*result) {
    kx_rdp::protocol::emit(Event{Event::Error{ErrorStage::Session, result->error().to_string()}});
    finish(kExitSessionFailed);
  }

  // 10. A normal end: release what the driver was lent, closing the queue, and stop the runtime.
  local.reset();
  receiver.close();
  io.reset();
  KX_INFO("kx_rdp::main", "session over");
  finish(0);
}

}  // namespace kx_rdp
