// A scripted RDP client for loopback sessions against our server: our client library's
// connection sequence with the static channels the caller scripts, then a loop that feeds every
// channel message to its processor and writes the replies, until `done` or `limit` passes.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <functional>

#include "client/src/config.hpp"
#include "client/src/connector.hpp"
#include "common/rdp/core/mcs.hpp"
#include "common/rdp/core/svc.hpp"

// GCC 12 reports a false mismatched new/delete inside the coroutine frames of asio awaitables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kxtest {

// `tick`, when given, is called after every PDU the client handles and after two quiet seconds
// (without a tick those end the session); bytes it returns (whole PDUs,
// e.g. fast-path input) are written as they are. It sees the finished connection sequence (channel
// ids, share id) to address slow-path PDUs.
using ScriptedTick = std::function<base::Bytes(const kx_rdp::ConnectionResult&)>;

inline asio::awaitable<base::Status> run_scripted_client_with(
    std::uint16_t port, rdp::core::StaticChannelSet channels, std::function<bool()> done,
    std::chrono::milliseconds limit, ScriptedTick tick, std::string username = "kxtest",
    std::string password = "correct horse", bool h264 = false) {
  auto ex = co_await asio::this_coro::executor;
  kx_rdp::Transport t{asio::ip::tcp::socket(ex)};
  co_await t.socket().async_connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  t.set_no_delay();
  kx_rdp::protocol::Connect c;
  c.host = "127.0.0.1";
  c.port = port;
  c.username = username;
  c.password = kx_rdp::SecretString(password);
  c.width = 1024;
  c.height = 768;
  c.h264 = h264;
  auto cfg = kx_rdp::config(c);
  auto r = co_await kx_rdp::connect_sequence(t, cfg, "127.0.0.1", "127.0.0.1", std::move(channels));
  if (!r) co_return std::move(r).take_error();
  auto result = std::move(*r);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto handle = [&](const base::Bytes& frame) -> asio::awaitable<base::Status> {
    auto mcs = rdp::core::decode_mcs_frame(frame);
    if (!mcs) co_return base::Status{};
    auto* sdi = std::get_if<rdp::core::SendDataIndication>(&*mcs);
    if (!sdi || sdi->channel_id == result.io_channel_id) co_return base::Status{};
    auto replies = result.channels.process_chunk(sdi->channel_id, sdi->user_data);
    if (!replies) co_return std::move(replies).take_error();
    if (!*replies || (*replies)->empty()) co_return base::Status{};
    base::ByteWriter w;
    auto enc = rdp::core::encode_svc_messages(**replies, result.user_channel_id, sdi->channel_id,
                                              false, w, result.svc_chunk_size);
    if (!enc) co_return enc;
    co_return co_await t.write_all(w.buffer());
  };
  for (auto& early : result.early_pdus) {
    if (early.kind != rdp::core::FrameKind::Tpkt) continue;
    auto st = co_await handle(early.bytes);
    if (!st) co_return st;
  }
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    t.arm(std::chrono::milliseconds(2000));
    auto pdu = co_await t.read_pdu();
    t.disarm();
    if (!pdu) {
      // With a tick, a quiet server is a pause the script may be waiting for.
      if (t.timed_out() && !tick) break;
      if (!t.timed_out()) co_return std::move(pdu).take_error();
    } else if (pdu->kind == rdp::core::FrameKind::Tpkt) {
      auto st = co_await handle(pdu->bytes);
      if (!st) co_return st;
    }
    if (tick) {
      auto extra = tick(result);
      if (!extra.empty()) {
        auto st = co_await t.write_all(extra);
        if (!st) co_return st;
      }
    }
  }
  t.close();
  co_return base::Status{};
}

inline asio::awaitable<base::Status> run_scripted_client(
    std::uint16_t port, rdp::core::StaticChannelSet channels, std::function<bool()> done,
    std::chrono::milliseconds limit = std::chrono::seconds(30),
    std::function<base::Bytes()> tick = {}) {
  ScriptedTick t;
  if (tick) t = [tick = std::move(tick)](const kx_rdp::ConnectionResult&) { return tick(); };
  return run_scripted_client_with(port, std::move(channels), std::move(done), limit, std::move(t));
}

}  // namespace kxtest

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
