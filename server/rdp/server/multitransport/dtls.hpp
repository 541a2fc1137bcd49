// DTLS 1.2 for the lossy UDP flow: one server context built from the server's certificate and
// key, and one connection per lossy peer. A connection never touches a socket: the listener hands
// it each DTLS datagram the RDPEUDP layer delivered and sends, through RDPEUDP, every datagram it
// produces.
//
// Each connection runs over an in-memory datagram channel: incoming datagrams wait in a bounded
// queue (a datagram never overwrites one not yet read), every record the engine writes becomes
// one outgoing datagram. Records are capped so each fits one datagram of the link MTU (1100
// bytes, below what an RDPEUDP payload can carry); plaintext is cut to fit. Retransmission of
// lost handshake flights is driven by on_timer() from the listener's timer.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "common/security/tls.hpp"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace tessel::multitransport {

class DtlsConn;

class DtlsServerContext {
 public:
  // Only DTLS 1.2; no client certificates; the library's cipher suites.
  static base::Result<std::shared_ptr<const DtlsServerContext>> from_der(
      base::ByteView cert_der, const security::PrivateKeyDer& key);
  ~DtlsServerContext();
  DtlsServerContext(const DtlsServerContext&) = delete;
  DtlsServerContext& operator=(const DtlsServerContext&) = delete;

  // A connection for the peer `peer_id` names (its address): the handshake starts with a
  // cookie exchange (HelloVerifyRequest) whose cookie is bound to that name.
  base::Result<std::unique_ptr<DtlsConn>> new_conn(base::ByteView peer_id) const;
  SSL_CTX* native() const { return ctx_; }

 private:
  explicit DtlsServerContext(SSL_CTX* c) : ctx_(c) {}
  SSL_CTX* ctx_;  // holds the cookie secret, freed with it
};

// The in-memory datagram channel a connection is attached to (shared with its BIO).
struct DatagramChannel {
  static constexpr size_t kMaxIncoming = 64;
  std::deque<base::Bytes> incoming;
  std::vector<base::Bytes> outgoing;
};

class DtlsConn {
 public:
  static constexpr int kMtu = 1100;
  // Plaintext per record, so a record (header, explicit IV, MAC or tag, padding) stays within
  // one datagram of kMtu bytes whatever the negotiated cipher.
  static constexpr size_t kMaxPlainPerRecord = 1000;

  enum class State { Handshaking, Established, Failed };

  ~DtlsConn();
  DtlsConn(const DtlsConn&) = delete;
  DtlsConn& operator=(const DtlsConn&) = delete;

  // While handshaking: one handshake step with this datagram; the datagrams to send. Once
  // established the datagram waits for the next recv().
  base::Result<std::vector<base::Bytes>> read_datagram(base::ByteView datagram);
  // Application data of this (and any earlier queued) datagram; nothing when it carried none.
  base::Result<std::optional<base::Bytes>> recv(base::ByteView datagram);
  // The records for `plain`, one datagram each.
  base::Result<std::vector<base::Bytes>> send(base::ByteView plain);
  // Retransmits a lost handshake flight when its timer is due.
  std::vector<base::Bytes> on_timer();

  State state() const { return state_; }
  // The engine's handshake state in words (logs).
  std::string handshake_state() const;
  bool established() const { return state_ == State::Established; }

 private:
  friend class DtlsServerContext;
  DtlsConn(SSL* ssl, std::shared_ptr<DatagramChannel> ch) : ssl_(ssl), ch_(std::move(ch)) {}
  std::vector<base::Bytes> drain();
  void push_incoming(base::ByteView d);

  SSL* ssl_;
  std::shared_ptr<DatagramChannel> ch_;
  base::Bytes peer_id_;  // what the cookie is bound to
  State state_ = State::Handshaking;
};

}  // namespace tessel::multitransport
