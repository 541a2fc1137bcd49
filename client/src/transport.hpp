// The client's byte stream to the RDP server: TCP, upgraded to TLS in place, with a framing
// buffer that hands out whole RDP PDUs (TPKT or fast-path) or whole TSRequests, and a step
// deadline that cancels every pending operation of the socket when a step runs out of time.
// Used from coroutines on the client's single runtime thread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "common/rdp/core/framing.hpp"
#include "common/security/tls.hpp"

namespace kx_rdp {

// The time each step of the connection may take: 30 s unless a test build of the program set
// another limit (before the driver runs).
std::chrono::milliseconds step_time_limit();
void set_step_time_limit(std::chrono::milliseconds limit);
// "timed out after 30 s", the cause text of a step that ran out of time.
std::string timeout_text(std::chrono::milliseconds limit);

// One PDU read off the stream: its kind and its bytes, header included.
struct ReceivedPdu {
  rdp::core::FrameKind kind = rdp::core::FrameKind::Tpkt;
  base::Bytes bytes;
};

class Transport {
 public:
  explicit Transport(asio::ip::tcp::socket socket);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  asio::ip::tcp::socket& socket() { return state_->socket; }
  bool is_tls() const { return tls_.has_value(); }
  security::TlsSession* tls() { return tls_ ? &*tls_ : nullptr; }

  // Turns Nagle's algorithm off (RDP is interactive: small PDUs must not wait). Call once the
  // socket is connected; an unconnected socket ignores it.
  void set_no_delay();

  // Arms the step deadline: when `limit` passes before disarm() or the next arm(), every
  // pending operation fails and timed_out() becomes true.
  void arm(std::chrono::milliseconds limit);
  void disarm();
  bool timed_out() const { return state_->timed_out; }

  // Writes every byte (through TLS once upgraded).
  asio::awaitable<base::Status> write_all(base::ByteView data);
  // Queues plaintext into TLS (or keeps it, before the upgrade) without writing the socket;
  // flush() writes what is pending.
  base::Status queue(base::ByteView data);
  asio::awaitable<base::Status> flush();

  // One whole TPKT frame or fast-path PDU.
  asio::awaitable<base::Result<ReceivedPdu>> read_pdu();
  // One whole TSRequest (a DER SEQUENCE).
  asio::awaitable<base::Result<base::Bytes>> read_ts_request();

  // The TLS client handshake on the stream; the TLS stream is flushed afterwards.
  asio::awaitable<base::Status> upgrade_to_tls(
      std::shared_ptr<const security::TlsClientContext> ctx);

  // Once set, TLS output that a read produces is not written by the reader; `hook` is called
  // instead so the one writer of the connection sends it (see flush()).
  void set_output_hook(std::function<void()> hook) { output_hook_ = std::move(hook); }

  // Cancels pending operations and closes the socket.
  void close();

 private:
  struct State {
    explicit State(asio::ip::tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
    asio::ip::tcp::socket socket;
    asio::steady_timer timer;
    bool timed_out = false;
  };

  asio::awaitable<base::Status> write_raw(base::ByteView data);
  asio::awaitable<base::Result<size_t>> read_stream(std::span<std::uint8_t> out);
  asio::awaitable<base::Status> fill(size_t n);
  base::Error io_error(std::string_view what, const std::error_code& ec) const;

  std::shared_ptr<State> state_;
  std::optional<security::TlsSession> tls_;
  base::Bytes buf_;            // received plain bytes not yet handed out
  base::Bytes raw_;            // scratch for socket reads
  base::Bytes plain_pending_;  // before the upgrade: bytes queued for flush()
  std::function<void()> output_hook_;
  std::chrono::milliseconds limit_{0};
};

}  // namespace kx_rdp
