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
  // Bytes are read into `in_` and PDUs cut from it, so a read_pdu that times out in the middle
  // of a PDU loses nothing: the next call goes on from the bytes already read. (Reading the
  // header and the body with separate reads under a timeout would drop a half-read PDU and
  // leave the stream out of step.)
  asio::awaitable<std::optional<base::Bytes>> read_one() {
    for (;;) {
      if (auto size = whole_pdu_size()) {
        if (*size == 0) co_return std::nullopt;  // a length shorter than its own header
        base::Bytes pdu(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(*size));
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(*size));
        co_return pdu;
      }
      std::uint8_t chunk[16384];
      auto [e, n] = co_await s_.async_read_some(asio::buffer(chunk), use_tuple);
      if (e) co_return std::nullopt;
      in_.insert(in_.end(), chunk, chunk + n);
    }
  }
  // The size of the PDU at the front of `in_` once all of it is there (TPKT or fast-path); 0
  // for a malformed length; nullopt while more bytes are needed.
  std::optional<std::size_t> whole_pdu_size() const {
    if (in_.size() < 2) return std::nullopt;
    std::size_t head = 2, total = 0;
    if (in_[0] == 0x03) {
      head = 4;
      if (in_.size() < head) return std::nullopt;
      total = (std::size_t(in_[2]) << 8) | in_[3];
    } else if (in_[1] & 0x80) {
      head = 3;
      if (in_.size() < head) return std::nullopt;
      total = (std::size_t(in_[1] & 0x7F) << 8) | in_[2];
    } else {
      total = in_[1];
    }
    if (total < head) return 0;
    if (in_.size() < total) return std::nullopt;
    return total;
  }
  asio::ip::tcp::socket s_;
  base::Bytes in_;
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
