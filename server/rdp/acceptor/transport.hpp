// Transport: one client connection's byte stream — TCP, upgraded to TLS in place — with a
// framing buffer that reads whole RDP PDUs (TPKT or fast-path) or whole TSRequests.
// Used from coroutines on the session engine's thread; reads and writes complete or fail.
#pragma once

#include <memory>
#include <optional>

#include <asio.hpp>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "common/security/tls.hpp"
#include "server/rdp/acceptor/sequence.hpp"

namespace tessel {

class Transport {
 public:
  explicit Transport(asio::ip::tcp::socket socket);
  Transport(Transport&&) = default;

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
  // arrived with the Connection Request) are fed to TLS first.
  asio::awaitable<base::Status> upgrade_to_tls_server(std::shared_ptr<const security::TlsServerContext> ctx);
  // The same as a client (for tests and the headless client).
  asio::awaitable<base::Status> upgrade_to_tls_client(std::shared_ptr<const security::TlsClientContext> ctx);

  // Sends TLS close_notify when upgraded, then shuts the socket down.
  asio::awaitable<void> close();

 private:
  asio::awaitable<base::Status> flush_tls(bool shielded = false);
  asio::awaitable<base::Status> handshake();
  // Reads from the socket (through TLS once upgraded), bypassing the framing buffer.
  asio::awaitable<base::Result<size_t>> read_stream(std::span<std::uint8_t> out);
  // Makes sure `n` bytes are buffered.
  asio::awaitable<base::Status> fill(size_t n);

  asio::ip::tcp::socket socket_;
  std::optional<security::TlsSession> tls_;
  base::Bytes buf_;  // received plain bytes not yet handed out
  base::Bytes raw_;  // scratch for socket reads
  bool flushing_ = false;  // a flush of TLS output is writing to the socket
};

}  // namespace tessel
