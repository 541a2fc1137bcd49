#include "server/rdp/server/multitransport/dtls.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

namespace tessel::multitransport {

namespace {

std::string ssl_error_text() {
  unsigned long e = ERR_get_error();
  std::string s = e ? ERR_error_string(e, nullptr) : "unknown error";
  ERR_clear_error();
  return s;
}

// The datagram BIO: each read takes one whole queued datagram, each write queues one datagram.
BIO_METHOD* datagram_method() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* meth =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kx datagram channel");
    BIO_meth_set_write(meth, [](BIO* b, const char* data, int len) -> int {
      auto* ch = static_cast<DatagramChannel*>(BIO_get_data(b));
      BIO_clear_retry_flags(b);
      if (len <= 0) return 0;
      ch->outgoing.emplace_back(reinterpret_cast<const std::uint8_t*>(data),
                                reinterpret_cast<const std::uint8_t*>(data) + len);
      return len;
    });
    BIO_meth_set_read(meth, [](BIO* b, char* out, int len) -> int {
      auto* ch = static_cast<DatagramChannel*>(BIO_get_data(b));
      BIO_clear_retry_flags(b);
      if (ch->incoming.empty()) {
        BIO_set_retry_read(b);
        return -1;
      }
      base::Bytes d = std::move(ch->incoming.front());
      ch->incoming.pop_front();
      // A datagram longer than the read buffer is cut, as a datagram socket would.
      int n = std::min<int>(len, static_cast<int>(d.size()));
      std::memcpy(out, d.data(), static_cast<size_t>(n));
      return n;
    });
    BIO_meth_set_ctrl(meth, [](BIO*, int cmd, long, void*) -> long {
      switch (cmd) {
        case BIO_CTRL_FLUSH:
        case BIO_CTRL_DGRAM_SET_CONNECTED:
        case BIO_CTRL_DGRAM_SET_PEER:
        case BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT:
          return 1;
        case BIO_CTRL_DGRAM_QUERY_MTU:
        case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
          return DtlsConn::kMtu;
        case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
          return 0;
        case BIO_CTRL_WPENDING:
        case BIO_CTRL_PENDING:
          return 0;
        default:
          return 0;
      }
    });
    BIO_meth_set_create(meth, [](BIO* b) -> int {
      BIO_set_init(b, 1);
      return 1;
    });
    BIO_meth_set_destroy(meth, [](BIO*) -> int { return 1; });
    return meth;
  }();
  return m;
}

// The cookie of a HelloVerifyRequest: an HMAC, under the context's secret, of the identity of
// the peer (its address) the connection was made for. Only a client that receives datagrams at
// that address can echo it, so no handshake flight goes to an address that did not ask for it.
constexpr size_t kCookieLen = 32;

// The secret lives as long as the SSL_CTX it is attached to, which every connection made from
// it holds a reference to: a connection may outlive the context object it was made by.
using CookieSecret = std::array<std::uint8_t, 32>;

void free_cookie_secret(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  if (auto* s = static_cast<CookieSecret*>(ptr)) {
    OPENSSL_cleanse(s->data(), s->size());
    delete s;
  }
}

int cookie_secret_index() {
  static const int index =
      SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_cookie_secret);
  return index;
}

int cookie_of(SSL* ssl, unsigned char* out, unsigned int* out_len) {
  auto* conn_id = static_cast<const base::Bytes*>(SSL_get_app_data(ssl));
  SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
  auto* secret = static_cast<const CookieSecret*>(SSL_CTX_get_ex_data(ctx, cookie_secret_index()));
  if (!conn_id || !secret) return 0;
  unsigned int n = 0;
  if (!HMAC(EVP_sha256(), secret->data(), static_cast<int>(secret->size()), conn_id->data(),
            conn_id->size(), out, &n) ||
      n != kCookieLen)
    return 0;
  *out_len = n;
  return 1;
}

int generate_cookie(SSL* ssl, unsigned char* cookie, unsigned int* len) {
  return cookie_of(ssl, cookie, len);
}

int verify_cookie(SSL* ssl, const unsigned char* cookie, unsigned int len) {
  unsigned char expected[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!cookie_of(ssl, expected, &n) || len != n) return 0;
  return CRYPTO_memcmp(cookie, expected, n) == 0 ? 1 : 0;
}

bool would_block(int err) {
  switch (err) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
    case SSL_ERROR_WANT_X509_LOOKUP:
    case SSL_ERROR_WANT_ASYNC:
    case SSL_ERROR_WANT_ASYNC_JOB:
    case SSL_ERROR_WANT_CLIENT_HELLO_CB:
      return true;
    default:
      return false;
  }
}

}  // namespace

base::Result<std::shared_ptr<const DtlsServerContext>> DtlsServerContext::from_der(
    base::ByteView cert_der, const security::PrivateKeyDer& key) {
  const unsigned char* p = cert_der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(cert_der.size()));
  if (!cert || p != cert_der.data() + cert_der.size()) {
    X509_free(cert);
    return base::Error::msg("DTLS certificate: {}", ssl_error_text());
  }
  const unsigned char* kp = key.der.data();
  EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>(key.der.size()));
  if (!pkey) {
    X509_free(cert);
    return base::Error::msg("DTLS private key: {}", ssl_error_text());
  }
  SSL_CTX* ctx = SSL_CTX_new(DTLS_server_method());
  auto fail = [&](std::string_view what) {
    std::string e = fmt::format("{}: {}", what, ssl_error_text());
    SSL_CTX_free(ctx);
    X509_free(cert);
    EVP_PKEY_free(pkey);
    return base::Error(e);
  };
  if (!ctx) return fail("DTLS context");
  if (!SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION)) return fail("DTLS version");
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_COOKIE_EXCHANGE);
  SSL_CTX_set_cookie_generate_cb(ctx, generate_cookie);
  SSL_CTX_set_cookie_verify_cb(ctx, verify_cookie);
  if (SSL_CTX_use_certificate(ctx, cert) != 1) return fail("DTLS certificate");
  if (SSL_CTX_use_PrivateKey(ctx, pkey) != 1) return fail("DTLS private key");
  if (SSL_CTX_check_private_key(ctx) != 1) return fail("DTLS key does not match the certificate");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  auto secret = std::make_unique<CookieSecret>();
  if (cookie_secret_index() < 0) return fail("DTLS cookie secret");
  if (RAND_bytes(secret->data(), static_cast<int>(secret->size())) != 1)
    return fail("DTLS cookie secret");
  // From here the context owns the secret and frees it with itself.
  if (SSL_CTX_set_ex_data(ctx, cookie_secret_index(), secret.get()) != 1)
    return fail("DTLS cookie secret");
  secret.release();
  X509_free(cert);
  EVP_PKEY_free(pkey);
  return std::shared_ptr<const DtlsServerContext>(new DtlsServerContext(ctx));
}

DtlsServerContext::~DtlsServerContext() { SSL_CTX_free(ctx_); }

base::Result<std::unique_ptr<DtlsConn>> DtlsServerContext::new_conn(base::ByteView peer_id) const {
  SSL* ssl = SSL_new(ctx_);
  if (!ssl) return base::Error::msg("DTLS connection: {}", ssl_error_text());
  SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
  if (!SSL_set_mtu(ssl, DtlsConn::kMtu) || !DTLS_set_link_mtu(ssl, DtlsConn::kMtu)) {
    SSL_free(ssl);
    return base::Error::msg("DTLS MTU: {}", ssl_error_text());
  }
  auto ch = std::make_shared<DatagramChannel>();
  BIO* bio = BIO_new(datagram_method());
  if (!bio) {
    SSL_free(ssl);
    return base::Error::msg("DTLS channel: {}", ssl_error_text());
  }
  BIO_set_data(bio, ch.get());
  SSL_set_bio(ssl, bio, bio);
  SSL_set_accept_state(ssl);
  std::unique_ptr<DtlsConn> conn(new DtlsConn(ssl, std::move(ch)));
  conn->peer_id_.assign(peer_id.begin(), peer_id.end());
  SSL_set_app_data(ssl, &conn->peer_id_);
  return conn;
}

DtlsConn::~DtlsConn() { SSL_free(ssl_); }

std::string DtlsConn::handshake_state() const { return SSL_state_string_long(ssl_); }

std::vector<base::Bytes> DtlsConn::drain() { return std::exchange(ch_->outgoing, {}); }

void DtlsConn::push_incoming(base::ByteView d) {
  if (d.empty()) return;
  // Bounded: a flood of datagrams the engine has not read drops the oldest, as a full socket
  // buffer would (the lossy flow tolerates loss).
  if (ch_->incoming.size() >= DatagramChannel::kMaxIncoming) ch_->incoming.pop_front();
  ch_->incoming.emplace_back(d.begin(), d.end());
}

base::Result<std::vector<base::Bytes>> DtlsConn::read_datagram(base::ByteView datagram) {
  if (state_ == State::Failed) return base::Error("DTLS conn already failed");
  push_incoming(datagram);
  if (state_ == State::Established) return std::vector<base::Bytes>{};
  ERR_clear_error();
  int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    state_ = State::Established;
    return drain();
  }
  int err = SSL_get_error(ssl_, r);
  if (would_block(err)) return drain();
  state_ = State::Failed;
  std::string e = ssl_error_text();
  drain();
  return base::Error::msg("DTLS handshake failed: {}", e);
}

base::Result<std::optional<base::Bytes>> DtlsConn::recv(base::ByteView datagram) {
  if (state_ != State::Established) return base::Error("DTLS not established");
  push_incoming(datagram);
  base::Bytes out;
  std::uint8_t buf[16384];
  for (;;) {
    ERR_clear_error();
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) {
      out.insert(out.end(), buf, buf + n);
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_ZERO_RETURN || would_block(err)) break;
    return base::Error::msg("DTLS read: {}", ssl_error_text());
  }
  if (out.empty()) return std::optional<base::Bytes>{};
  return std::optional<base::Bytes>{std::move(out)};
}

base::Result<std::vector<base::Bytes>> DtlsConn::send(base::ByteView plain) {
  if (state_ != State::Established) return base::Error("DTLS not established");
  for (size_t off = 0; off < plain.size(); off += kMaxPlainPerRecord) {
    const size_t n = std::min(kMaxPlainPerRecord, plain.size() - off);
    ERR_clear_error();
    if (SSL_write(ssl_, plain.data() + off, static_cast<int>(n)) <= 0)
      return base::Error::msg("DTLS write: {}", ssl_error_text());
  }
  return drain();
}

std::vector<base::Bytes> DtlsConn::on_timer() {
  if (state_ != State::Handshaking) return {};
  DTLSv1_handle_timeout(ssl_);
  return drain();
}

}  // namespace tessel::multitransport
