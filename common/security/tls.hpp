// TLS on OpenSSL 3: the server and client contexts, a transport-agnostic TLS session over memory
// BIOs with a blocking driver for a socket fd, and the PEM/X.509 helpers the server and CredSSP
// use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace security {

// ---- PEM ------------------------------------------------------------------------------------

// One "-----BEGIN <label>-----" ... "-----END <label>-----" section, its base64 body decoded.
struct PemSection {
  std::string label;
  base::Bytes der;
};

// Every section of `text` in order; lines outside sections are skipped. A section without its
// END line, with a mismatched END label or with a body that is not base64 is an error.
base::Result<std::vector<PemSection>> parse_pem(std::string_view text);

// `der` as one PEM section with 64-character lines and a final line feed.
std::string pem_encode(std::string_view label, base::ByteView der);

enum class PrivateKeyFormat : std::uint8_t {
  Pkcs1,  // "RSA PRIVATE KEY"
  Pkcs8,  // "PRIVATE KEY"
  Sec1,   // "EC PRIVATE KEY"
};

// A private key in DER with the structure it is written in. The bytes are wiped on destruction.
struct PrivateKeyDer {
  PrivateKeyFormat format = PrivateKeyFormat::Pkcs8;
  base::Bytes der;

  PrivateKeyDer() = default;
  PrivateKeyDer(PrivateKeyFormat f, base::Bytes d) : format(f), der(std::move(d)) {}
  PrivateKeyDer(const PrivateKeyDer&) = default;
  PrivateKeyDer(PrivateKeyDer&& o) noexcept : format(o.format), der(std::move(o.der)) {
    o.der.clear();
  }
  PrivateKeyDer& operator=(const PrivateKeyDer& o);
  PrivateKeyDer& operator=(PrivateKeyDer&& o) noexcept;
  ~PrivateKeyDer() { base::wipe(der); }
};

// The DER of every "CERTIFICATE" section of `text`, in file order; other sections are skipped.
base::Result<std::vector<base::Bytes>> pem_certificates(std::string_view text);
// The first PKCS#1, PKCS#8 or SEC1 private-key section of `text`; nullopt when there is none.
base::Result<std::optional<PrivateKeyDer>> pem_private_key(std::string_view text);

// ---- X.509 ----------------------------------------------------------------------------------

// The subject public key of a DER certificate: the contents of the BIT STRING inside its
// SubjectPublicKeyInfo (what CredSSP binds its exchange to).
base::Result<base::Bytes> subject_public_key(base::ByteView cert_der);
// The certificate's notAfter time, in seconds since 1970-01-01 00:00:00 UTC.
base::Result<std::int64_t> certificate_not_after(base::ByteView cert_der);
// Checks that the key parses in its stated format (the same conversion the contexts use).
base::Status check_private_key(const PrivateKeyDer& key);

// ---- contexts -------------------------------------------------------------------------------

enum class TlsVersion : std::uint8_t { Tls12, Tls13 };

// An immutable TLS 1.2/1.3 server context: one certificate chain (leaf first) with its key, no
// client certificates requested, the library's default ciphers and session resumption. Secrets
// are written in the NSS key-log format to the file named by SSLKEYLOGFILE when that variable
// holds a path at creation time (a debugging facility; the file is created with mode 0600).
class TlsServerContext {
 public:
  static base::Result<std::shared_ptr<const TlsServerContext>> create(
      std::span<const base::Bytes> chain_der, const PrivateKeyDer& key);
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  // The OpenSSL context, for callers that build SSL objects themselves (an asio::ssl::context
  // taking it over needs its own reference: SSL_CTX_up_ref first).
  SSL_CTX* native() const { return ctx_; }

 private:
  explicit TlsServerContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

struct TlsClientOptions {
  // Verify the server's chain against the system's trust store (plus `ca_file`) and its name
  // against `server_name`. RDP servers mostly present self-signed certificates, so callers
  // that pin or ignore them turn this off.
  bool verify = true;
  // Sent as SNI (when it is a host name, not an address) and checked when verifying.
  std::string server_name;
  // Extra trusted certificates in PEM, used when verifying.
  std::string ca_file;
  TlsVersion min_version = TlsVersion::Tls12;
  TlsVersion max_version = TlsVersion::Tls13;
};

class TlsClientContext {
 public:
  static base::Result<std::shared_ptr<const TlsClientContext>> create(TlsClientOptions options);
  ~TlsClientContext();
  TlsClientContext(const TlsClientContext&) = delete;
  TlsClientContext& operator=(const TlsClientContext&) = delete;

  SSL_CTX* native() const { return ctx_; }
  const TlsClientOptions& options() const { return options_; }

 private:
  TlsClientContext(SSL_CTX* ctx, TlsClientOptions o) : ctx_(ctx), options_(std::move(o)) {}
  SSL_CTX* ctx_;
  TlsClientOptions options_;
};

// ---- sessions -------------------------------------------------------------------------------

// One TLS connection that exchanges ciphertext through buffers, so any transport (a blocking
// socket, an Asio stream, a test pipe) can carry it: feed what arrives with put_input(), send
// what take_output() returns.
class TlsSession {
 public:
  static base::Result<TlsSession> server(std::shared_ptr<const TlsServerContext> ctx);
  static base::Result<TlsSession> client(std::shared_ptr<const TlsClientContext> ctx);
  TlsSession(TlsSession&& o) noexcept;
  TlsSession& operator=(TlsSession&& o) noexcept;
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;
  ~TlsSession();

  // Ciphertext received from the peer.
  void put_input(base::ByteView data);
  // The transport reached end of input.
  void put_eof();
  // Ciphertext waiting to be sent (drained).
  base::Bytes take_output();
  bool has_output() const;

  // Advances the handshake: true once it is complete, false while it needs more input.
  base::Result<bool> handshake();
  bool handshake_done() const;
  // Encrypts plaintext into the output.
  base::Status write(base::ByteView plain);
  // Decrypts into `out`. Returns the bytes produced; 0 means more input is needed, unless
  // peer_closed() is true.
  base::Result<size_t> read(std::span<std::uint8_t> out);
  bool peer_closed() const { return closed_; }
  // Queues a close_notify alert.
  void close();

  // The peer's leaf certificate in DER (an error when it sent none).
  base::Result<base::Bytes> peer_certificate() const;
  // subject_public_key() of the peer's leaf certificate.
  base::Result<base::Bytes> peer_subject_public_key() const;
  // The negotiated protocol version ("TLSv1.2", "TLSv1.3").
  std::string version() const;
  SSL* native() const { return ssl_; }

 private:
  explicit TlsSession(SSL* ssl) : ssl_(ssl) {}
  SSL* ssl_ = nullptr;
  bool closed_ = false;
};

// A blocking TLS stream over a connected socket (not owned). Every wait for the socket is
// bounded by `timeout`; running out of time is an error.
class TlsFdStream {
 public:
  static base::Result<TlsFdStream> accept(int fd, std::shared_ptr<const TlsServerContext> ctx,
                                          std::chrono::milliseconds timeout);
  static base::Result<TlsFdStream> connect(int fd, std::shared_ptr<const TlsClientContext> ctx,
                                           std::chrono::milliseconds timeout);

  // Returns the bytes read; 0 when the peer closed the connection.
  base::Result<size_t> read_some(std::span<std::uint8_t> out);
  base::Status read_exact(std::span<std::uint8_t> out);
  base::Status write_all(base::ByteView data);
  // Sends close_notify (the socket stays open).
  base::Status shutdown();

  TlsSession& session() { return session_; }
  int fd() const { return fd_; }

 private:
  TlsFdStream(int fd, TlsSession s, std::chrono::milliseconds t)
      : fd_(fd), session_(std::move(s)), timeout_(t) {}
  base::Status run_handshake();
  base::Status flush();
  base::Status fill();
  int fd_;
  TlsSession session_;
  std::chrono::milliseconds timeout_;
};

}  // namespace security
