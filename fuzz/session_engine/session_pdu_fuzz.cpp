// Feeds client bytes to the live session's PDU dispatch, as the input branch does after the
// framing: fast-path input, X.224 MCS PDUs on the I/O channel (share control and data, slow-path
// input, suppress output, refresh rect), on unknown channels (the Soft-Sync gate) and
// disconnect requests. The session writes into a socket that is not connected.
// A standard header first, so Asio sees the library's aligned_alloc the same way in every
// translation unit (its frame allocator otherwise pairs operator new with free).
#include <cstddef>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cstdint>

#include "common/runtime/engine.hpp"
#include "server/rdp/server/builder.hpp"
#include "server/rdp/server/session.hpp"

namespace {

class NullDisplay final : public tessel::RdpServerDisplay {
 public:
  asio::awaitable<tessel::DesktopSize> size() override { co_return tessel::DesktopSize{64, 64}; }
  asio::awaitable<tessel::DesktopSize> request_client_size(tessel::DesktopSize s) override {
    co_return s;
  }
  asio::awaitable<base::Result<std::unique_ptr<tessel::RdpServerDisplayUpdates>>> updates()
      override {
    co_return base::Error("none");
  }
};
class NullInput final : public tessel::RdpServerInputHandler {
 public:
  void keyboard(const tessel::KeyboardEvent&) override {}
  void mouse(const tessel::MouseEvent&) override {}
};

struct World {
  runtime::Engine engine;
  std::unique_ptr<tessel::RdpServer> server;
  World() {
    server = tessel::RdpServerBuilder::create()
                 .with_addr(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
                 .with_no_security()
                 .with_input_handler(std::make_unique<NullInput>())
                 .with_display_handler(std::make_unique<NullDisplay>())
                 .build();
    server->multitransport = tessel::MultitransportRecord{1, {}, 1, false};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World w;
  tessel::Transport t(asio::ip::tcp::socket(w.engine.context()));
  tessel::Session s(*w.server, t, 1003, 1002, tessel::PeerAddress{});
  base::ByteView pdu(data, size);
  asio::co_spawn(
      w.engine.context(),
      [&]() -> asio::awaitable<void> {
        auto r = co_await tessel::dispatch_pdu(s, pdu);
        (void)r;
      },
      asio::detached);
  w.engine.context().restart();
  w.engine.run();
  w.server->multitransport = tessel::MultitransportRecord{1, {}, 1, false};
  return 0;
}
