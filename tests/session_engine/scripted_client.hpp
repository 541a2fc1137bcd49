// A scripted client for the live session: client_accepted runs on one end of a loopback TCP
// pair with an acceptor result the test builds, and a script drives the other end, for what a
// real client cannot be made to send (slow-path input, Refresh Rect, Suppress Output,
// malformed PDUs). Shared by the session tests and the input-latency benchmark.
#pragma once

// A standard header first, so Asio sees the library's aligned_alloc the same way in every
// translation unit (its frame allocator otherwise pairs operator new with free).
#include <cstddef>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <functional>
#include <optional>

#include "common/rdp/core/capabilities.hpp"
#include "common/rdp/core/fastpath_output.hpp"
#include "common/rdp/core/output_updates.hpp"
#include "common/runtime/timer.hpp"
#include "server/rdp/server/session.hpp"
#include "tests/session_engine/support.hpp"
#include "tests/support/client_pdus.hpp"

namespace kxtest {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// The client's end of the connection.
class ScriptClient {
 public:
  explicit ScriptClient(asio::ip::tcp::socket s) : s_(std::move(s)) {}
  asio::awaitable<void> write(base::ByteView b) {
    co_await asio::async_write(s_, asio::buffer(b.data(), b.size()), use_tuple);
  }
  // One whole PDU (TPKT or fast-path) from the server, or nullopt when none arrives in time or
  // the stream ended.
  asio::awaitable<std::optional<base::Bytes>> read_pdu(std::chrono::milliseconds limit = 3s) {
    auto r = co_await runtime::with_timeout(read_one(), limit);
    co_return r ? std::move(*r) : std::nullopt;
  }
  // Reads PDUs until `pred` accepts one; the accepted PDU, or nullopt.
  asio::awaitable<std::optional<base::Bytes>> read_until(
      std::function<bool(const base::Bytes&)> pred, std::chrono::milliseconds limit = 3s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      auto p = co_await read_pdu(left);
      if (!p) co_return std::nullopt;
      if (pred(*p)) co_return p;
    }
    co_return std::nullopt;
  }
  // The surface-bits commands of the next whole fast-path surface-commands update (fragments
  // joined); empty when none arrives in time.
  asio::awaitable<std::vector<rdp::core::SurfaceBitsCommand>> read_surface_bits(
      std::chrono::milliseconds limit = 3s) {
    std::vector<rdp::core::SurfaceBitsCommand> out;
    rdp::core::FastPathReassembler joiner;
    auto end = std::chrono::steady_clock::now() + limit;
    while (out.empty() && std::chrono::steady_clock::now() < end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      auto p = co_await read_pdu(left);
      if (!p) break;
      if ((*p)[0] == 0x03) continue;
      auto ups = rdp::core::decode_fastpath_output(*p);
      if (!ups) break;
      for (const auto& u : *ups) {
        auto done = joiner.push(u);
        if (!done || !*done || (*done)->code != 0x4) continue;
        auto cmds = rdp::core::decode_surface_commands((*done)->data);
        if (!cmds) continue;
        for (auto& c : *cmds)
          if (auto* sb = std::get_if<rdp::core::SurfaceBitsCommand>(&c))
            out.push_back(std::move(*sb));
      }
    }
    co_return out;
  }
  asio::ip::tcp::socket& socket() { return s_; }

 private:
  asio::awaitable<std::optional<base::Bytes>> read_one() {
    base::Bytes head(2);
    auto [e1, n1] = co_await asio::async_read(s_, asio::buffer(head), use_tuple);
    if (e1) co_return std::nullopt;
    size_t total = 0;
    if (head[0] == 0x03) {
      head.resize(4);
      auto [e2, n2] = co_await asio::async_read(s_, asio::buffer(head.data() + 2, 2), use_tuple);
      if (e2) co_return std::nullopt;
      total = (size_t(head[2]) << 8) | head[3];
    } else if (head[1] & 0x80) {
      head.resize(3);
      auto [e2, n2] = co_await asio::async_read(s_, asio::buffer(head.data() + 2, 1), use_tuple);
      if (e2) co_return std::nullopt;
      total = (size_t(head[1] & 0x7F) << 8) | head[2];
    } else {
      total = head[1];
    }
    base::Bytes pdu = head;
    if (total < head.size()) co_return std::nullopt;
    pdu.resize(total);
    auto [e3, n3] = co_await asio::async_read(
        s_, asio::buffer(pdu.data() + head.size(), total - head.size()), use_tuple);
    if (e3) co_return std::nullopt;
    co_return pdu;
  }
  asio::ip::tcp::socket s_;
};

// The surface-bits commands of one fast-path PDU that carries a whole surface-commands update.
inline std::vector<rdp::core::SurfaceBitsCommand> surface_bits_of(const base::Bytes& pdu) {
  std::vector<rdp::core::SurfaceBitsCommand> out;
  auto ups = rdp::core::decode_fastpath_output(pdu);
  if (!ups) return out;
  for (const auto& u : *ups) {
    if (u.code != 0x4 || u.fragmentation != rdp::core::Fragmentation::Single) continue;
    auto cmds = rdp::core::decode_surface_commands(u.data);
    if (!cmds) continue;
    for (auto& c : *cmds)
      if (auto* sb = std::get_if<rdp::core::SurfaceBitsCommand>(&c)) out.push_back(std::move(*sb));
  }
  return out;
}

// A client's capabilities: fast-path output, a desktop of `size` with resize, surface bits.
inline std::vector<rdp::core::CapabilitySet> client_caps(tessel::DesktopSize size,
                                                         bool fastpath = true) {
  rdp::core::GeneralCapability g;
  g.os_major_type = 4;
  g.os_minor_type = 7;
  g.extra_flags = fastpath ? rdp::core::kExtraFastPathOutputSupported : 0;
  rdp::core::BitmapCapability b;
  b.desktop_width = size.width;
  b.desktop_height = size.height;
  b.desktop_resize_flag = 1;
  rdp::core::SurfaceCommandsCapability sc;
  sc.cmd_flags = 0x52;
  return {g, b, sc};
}

// One server (no security, recording input, a small fixed desktop) and a scripted session.
struct ScriptedSession {
  std::shared_ptr<RecordingInput::Log> input = std::make_shared<RecordingInput::Log>();
  std::shared_ptr<FixedDisplay::Control> display = std::make_shared<FixedDisplay::Control>();
  std::unique_ptr<tessel::RdpServer> server;
  runtime::Engine engine;
  tessel::DesktopSize size{64, 64};

  explicit ScriptedSession(tessel::DesktopSize s = {64, 64}) : size(s) {
    server = tessel::RdpServerBuilder::create()
                 .with_addr(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
                 .with_no_security()
                 .with_input_handler(std::make_unique<RecordingInput>(nullptr, input))
                 .with_display_handler(std::make_unique<FixedDisplay>(size, display))
                 .build();
  }

  tessel::acceptor::AcceptorResult result() {
    tessel::acceptor::AcceptorResult r;
    r.capabilities = client_caps(size);
    r.client_name = "script";
    return r;
  }

  // Runs client_accepted against `script`; the session's outcome once both have ended (the
  // script's end closes the client's socket).
  base::Result<tessel::SessionOutcome> run(
      std::function<asio::awaitable<void>(ScriptClient&)> script,
      std::optional<tessel::acceptor::AcceptorResult> res = std::nullopt) {
    std::optional<base::Result<tessel::SessionOutcome>> outcome;
    auto r = res ? std::move(*res) : result();
    asio::co_spawn(
        engine.context(),
        [&]() -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          asio::ip::tcp::acceptor acc(
              ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
          asio::ip::tcp::socket client_sock(ex);
          co_await client_sock.async_connect(acc.local_endpoint(), asio::use_awaitable);
          auto server_sock = co_await acc.async_accept(asio::use_awaitable);
          client_sock.set_option(asio::ip::tcp::no_delay(true));
          server_sock.set_option(asio::ip::tcp::no_delay(true));
          tessel::Transport t(std::move(server_sock));
          ScriptClient client(std::move(client_sock));
          auto sess = [&]() -> asio::awaitable<void> {
            outcome =
                co_await tessel::client_accepted(*server, t, std::move(r), tessel::PeerAddress{});
          };
          auto drive = [&]() -> asio::awaitable<void> {
            co_await script(client);
            // Leave the session time to end by itself, then close as a client would.
            for (int i = 0; i < 200 && !outcome; ++i) co_await runtime::sleep_for(10ms);
            asio::error_code ec;
            client.socket().close(ec);
          };
          using namespace asio::experimental::awaitable_operators;
          co_await (sess() && drive());
        },
        asio::detached);
    engine.run();
    if (!outcome) return base::Error("the session did not end");
    return std::move(*outcome);
  }
};

}  // namespace kxtest
