// Transport: one client connection's byte stream — TCP, upgraded to TLS in place — with a
// framing buffer that reads whole RDP PDUs (TPKT or fast-path) or whole TSRequests.
// Used from coroutines on the session engine's thread; reads and writes complete or fail.
// A write that makes no progress for the stall bound ends the connection, and shut_down()
// makes every pending operation (a shielded write too) return at once.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "common/security/tls.hpp"
#include "server/rdp/acceptor/sequence.hpp"

namespace tessel {

// How long a write may go without the peer taking a single byte before the connection is ended:
// a slow link keeps making progress and is never cut, a client that stopped reading is. What
// the peer took is read from the kernel (the bytes it still holds unacknowledged), with the
// socket's own buffers.
inline constexpr std::chrono::seconds kWriteStallBound{30};

// Sets the options every RDP connection carries: no Nagle delay, keepalive probes and a user
// timeout, so a peer that vanished is noticed within about a minute instead of never (idle) or
// after the kernel's retransmission limit (with data in flight).
void configure_rdp_socket(asio::ip::tcp::socket& socket);

// Time limits on the server side of the TLS handshake, so a peer that goes quiet after the
// Connection Confirm gives its slot back within seconds: the client's whole ClientHello must
// arrive within `client_hello` of the upgrade's start (right after the Confirm went out), and
// the handshake must complete within `handshake` of that ClientHello.
struct TlsHandshakeBounds {
  std::chrono::steady_clock::duration client_hello;
  std::chrono::steady_clock::duration handshake;
};

class Transport {
 public:
  explicit Transport(asio::ip::tcp::socket socket);
  Transport(Transport&& o) noexcept;
  ~Transport();

  asio::ip::tcp::socket& socket() { return socket_; }
  bool is_tls() const { return tls_.has_value(); }
  // Whether received bytes wait in the framing buffer (part of a PDU when a read failed).
  bool has_buffered() const { return !buf_.empty(); }
  security::TlsSession* tls() { return tls_ ? &*tls_ : nullptr; }

  // Reads at least one byte into `out` (0 means the peer closed the stream).
  asio::awaitable<base::Result<size_t>> read_some(std::span<std::uint8_t> out);
  // Writes every byte (through TLS once upgraded).
  asio::awaitable<base::Status> write_all(base::ByteView data);
  // The same, but a cancellation of the awaiting coroutine does not stop a write that has
  // started: the stream never carries part of the buffer.
  asio::awaitable<base::Status> write_all_shielded(base::ByteView data);

  // Reads one whole PDU by the hint: a TPKT frame (X224), or a TPKT frame or fast-path PDU.
  asio::awaitable<base::Result<base::Bytes>> read_pdu(acceptor::PduHint hint);
  // Reads one whole TSRequest (a DER SEQUENCE).
  asio::awaitable<base::Result<base::Bytes>> read_ts_request();

  // Runs the TLS server handshake over the stream; bytes already buffered (a ClientHello that
  // arrived with the Connection Request) are fed to TLS first. With bounds, running out of
  // either ends the handshake with a general sequence error (context "TLS ClientHello" or
  // "TLS handshake") and handshake_timed_out() tells it from a failed handshake.
  asio::awaitable<base::Status> upgrade_to_tls_server(
      std::shared_ptr<const security::TlsServerContext> ctx,
      std::optional<TlsHandshakeBounds> bounds = std::nullopt);
  // The same as a client (for tests and the headless client).
  asio::awaitable<base::Status> upgrade_to_tls_client(
      std::shared_ptr<const security::TlsClientContext> ctx);

  // Sends TLS close_notify when upgraded, then shuts the socket down.
  asio::awaitable<void> close();

  // Shuts the socket down in both directions and cancels what waits on it: every pending read
  // and write (shielded ones included) returns with an error at once. For a connection that
  // is being dropped (an evicted or stalled session, the server's shutdown).
  void shut_down();
  // The longest a pending write may go without progress (kWriteStallBound unless changed).
  void set_write_stall_bound(std::chrono::steady_clock::duration bound);
  // Whether the connection was ended because its writes made no progress.
  bool write_stalled() const;
  // Whether the TLS server handshake ended because one of its bounds ran out.
  bool handshake_timed_out() const { return handshake_timed_out_; }

  // Writes the whole buffer straight to the socket (no TLS), under the stall bound; `shielded`
  // keeps a cancellation of the awaiting coroutine from stopping it half-way.
  asio::awaitable<base::Status> write_socket(base::ByteView data, bool shielded);

 private:
  struct WriteWatch;
  // The error of an operation that ended because the writes stalled: it names the stall, as the
  // line that ends the session then does, whichever operation saw the shut-down first.
  base::Error stall_error(std::string_view op) const;
  asio::awaitable<base::Status> flush_tls(bool shielded = false);
  asio::awaitable<base::Status> handshake(std::optional<TlsHandshakeBounds> bounds = std::nullopt);
  // Reads from the socket (through TLS once upgraded), bypassing the framing buffer.
  asio::awaitable<base::Result<size_t>> read_stream(std::span<std::uint8_t> out);
  // Makes sure `n` bytes are buffered.
  asio::awaitable<base::Status> fill(size_t n);

  asio::ip::tcp::socket socket_;
  std::optional<security::TlsSession> tls_;
  base::Bytes buf_;        // received plain bytes not yet handed out
  base::Bytes raw_;        // scratch for socket reads
  bool flushing_ = false;  // a flush of TLS output is writing to the socket
  bool handshake_timed_out_ = false;
  asio::steady_timer stall_timer_;
  std::shared_ptr<WriteWatch> watch_;
};

}  // namespace tessel
