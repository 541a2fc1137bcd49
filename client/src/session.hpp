// The session loop of one connected RDP session: a writer task and a reader task on the
// connection, and a loop that takes, in a fixed order of priority, the parent's commands, the
// 33 ms tick, a pending resize's deadline and the server's PDUs, and decides how the session
// ends.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "client/src/command_queue.hpp"
#include "client/src/connector.hpp"
#include "client/src/local_item.hpp"
#include "client/src/transport.hpp"
#include "common/base/result.hpp"

namespace kx_rdp {

// How a session ended when it did not fail.
struct SessionOutcome {
  enum class Kind { Finished, Reconnect };
  Kind kind = Kind::Finished;
  std::uint16_t width = 0;  // Reconnect: the size to connect at next
  std::uint16_t height = 0;
};

// Error texts of a session.
inline constexpr std::string_view kWriterClosed = "写回服务端失败：连接已关闭";

namespace session {

// Capacity of the queue between the reader task and the loop: the only back-pressure on the
// server's data.
inline constexpr std::size_t kReaderQueueCapacity = 64;

// Runs the session on the connected transport until it ends. The transport is closed when this
// returns (the writer first sends what was queued, within a short bound).
asio::awaitable<base::Result<SessionOutcome>> run(std::shared_ptr<Transport> transport,
                                                  ConnectionResult result,
                                                  CommandReceiver& commands, SharedLocalItem local);

}  // namespace session
}  // namespace kx_rdp
