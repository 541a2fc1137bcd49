#include "common/security/tls.hpp"

#include "common/security/openssl_util.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/base/base64.hpp"
#include "common/base/env.hpp"

namespace security {
namespace {

std::string take_openssl_errors(std::string_view fallback = "unknown OpenSSL error") {
  return ossl::take_errors(fallback);
}

base::Error openssl_error(std::string_view what) {
  return base::Error(take_openssl_errors()).context(std::string(what));
}

using ossl::CtxPtr;
using ossl::P8Ptr;
using ossl::PkeyPtr;
using ossl::X509Ptr;

base::Result<X509Ptr> parse_x509(base::ByteView der) {
  if (der.size() > static_cast<size_t>(LONG_MAX)) return base::Error("certificate too large");
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return openssl_error("not a DER X.509 certificate");
  return x;
}

base::Result<PkeyPtr> parse_private_key(const PrivateKeyDer& key) {
  const unsigned char* p = key.der.data();
  long len = static_cast<long>(key.der.size());
  PkeyPtr k;
  switch (key.format) {
    case PrivateKeyFormat::Pkcs8: {
      P8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
      if (p8) k.reset(EVP_PKCS82PKEY(p8.get()));
      break;
    }
    case PrivateKeyFormat::Pkcs1:
      k.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
      break;
    case PrivateKeyFormat::Sec1:
      k.reset(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
      break;
  }
  if (!k) return openssl_error("not a usable private key");
  return k;
}

// Session secrets in the NSS key-log format, appended to the file SSLKEYLOGFILE named when the
// first context was made. The file is opened once for the whole process.
struct KeyLogFile {
  std::mutex mu;
  int fd = -1;
  bool opened = false;
};
KeyLogFile& key_log_file() {
  static KeyLogFile k;
  return k;
}

void open_key_log_once() {
  auto& k = key_log_file();
  std::lock_guard lock(k.mu);
  if (k.opened) return;
  k.opened = true;
  auto path = base::env::get_raw("SSLKEYLOGFILE");
  if (!path || path->empty()) return;
  k.fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

void key_log_callback(const SSL*, const char* line) {
  auto& k = key_log_file();
  std::lock_guard lock(k.mu);
  if (k.fd < 0) return;
  std::string text(line);
  text += '\n';
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(k.fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  base::wipe(text);
}

int version_code(TlsVersion v) { return v == TlsVersion::Tls12 ? TLS1_2_VERSION : TLS1_3_VERSION; }

bool is_ip_literal(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

std::string_view trim_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

bool delimiter(std::string_view line, std::string_view kind, std::string_view& label) {
  constexpr std::string_view dashes = "-----";
  if (line.size() < 2 * dashes.size() + kind.size()) return false;
  if (line.substr(0, dashes.size()) != dashes) return false;
  line.remove_prefix(dashes.size());
  if (line.substr(0, kind.size()) != kind) return false;
  line.remove_prefix(kind.size());
  if (line.size() < dashes.size() || line.substr(line.size() - dashes.size()) != dashes)
    return false;
  label = line.substr(0, line.size() - dashes.size());
  return true;
}

}  // namespace

// ---- PEM ------------------------------------------------------------------------------------

PrivateKeyDer& PrivateKeyDer::operator=(const PrivateKeyDer& o) {
  if (this != &o) {
    base::wipe(der);
    format = o.format;
    der = o.der;
  }
  return *this;
}

PrivateKeyDer& PrivateKeyDer::operator=(PrivateKeyDer&& o) noexcept {
  if (this != &o) {
    base::wipe(der);
    format = o.format;
    der = std::move(o.der);
    o.der.clear();
  }
  return *this;
}

base::Result<std::vector<PemSection>> parse_pem(std::string_view text) {
  std::vector<PemSection> out;
  bool inside = false;
  std::string label;
  std::string body;
  size_t line_no = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++line_no;
    std::string_view line = trim_line(raw);
    std::string_view found;
    if (!inside) {
      if (delimiter(line, "BEGIN ", found)) {
        inside = true;
        label = std::string(found);
        body.clear();
      }
      continue;
    }
    if (delimiter(line, "END ", found)) {
      if (found != label)
        return base::Error::msg("PEM section \"{}\" ends with \"{}\" (line {})", label, found,
                                line_no);
      auto der = base::base64_decode(body);
      base::wipe(body);
      if (!der) return base::Error::msg("PEM section \"{}\" is not valid base64", label);
      out.push_back(PemSection{label, std::move(der).value()});
      inside = false;
      continue;
    }
    if (delimiter(line, "BEGIN ", found)) {
      base::wipe(body);
      return base::Error::msg("PEM section \"{}\" has no END line (line {})", label, line_no);
    }
    for (char c : line)
      if (c != ' ' && c != '\t') body.push_back(c);
  }
  if (inside) {
    base::wipe(body);
    return base::Error::msg("PEM section \"{}\" has no END line", label);
  }
  return out;
}

std::string pem_encode(std::string_view label, base::ByteView der) {
  std::string b64 = base::base64_encode(der);
  std::string out = fmt::format("-----BEGIN {}-----\n", label);
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += fmt::format("-----END {}-----\n", label);
  base::wipe(b64);
  return out;
}

base::Result<std::vector<base::Bytes>> pem_certificates(std::string_view text) {
  auto sections = KX_TRY(parse_pem(text));
  std::vector<base::Bytes> out;
  for (auto& s : sections)
    if (s.label == "CERTIFICATE") out.push_back(std::move(s.der));
  for (auto& s : sections) base::wipe(s.der);
  return out;
}

base::Result<std::optional<PrivateKeyDer>> pem_private_key(std::string_view text) {
  auto sections = KX_TRY(parse_pem(text));
  std::optional<PrivateKeyDer> out;
  for (auto& s : sections) {
    std::optional<PrivateKeyFormat> f;
    if (s.label == "PRIVATE KEY")
      f = PrivateKeyFormat::Pkcs8;
    else if (s.label == "RSA PRIVATE KEY")
      f = PrivateKeyFormat::Pkcs1;
    else if (s.label == "EC PRIVATE KEY")
      f = PrivateKeyFormat::Sec1;
    if (f && !out) out = PrivateKeyDer(*f, std::move(s.der));
  }
  for (auto& s : sections) base::wipe(s.der);
  return out;
}

// ---- X.509 ----------------------------------------------------------------------------------

base::Result<base::Bytes> subject_public_key(base::ByteView cert_der) {
  auto x = KX_TRY(parse_x509(cert_der));
  X509_PUBKEY* spki = X509_get_X509_PUBKEY(x.get());
  const unsigned char* pk = nullptr;
  int pk_len = 0;
  if (!spki || X509_PUBKEY_get0_param(nullptr, &pk, &pk_len, nullptr, spki) != 1 || !pk ||
      pk_len <= 0)
    return openssl_error("certificate has no subject public key");
  return base::Bytes(pk, pk + pk_len);
}

base::Result<std::int64_t> certificate_not_after(base::ByteView cert_der) {
  auto x = KX_TRY(parse_x509(cert_der));
  const ASN1_TIME* t = X509_get0_notAfter(x.get());
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return openssl_error("certificate notAfter");
  return static_cast<std::int64_t>(timegm(&tm));
}

base::Status check_private_key(const PrivateKeyDer& key) {
  KX_TRY(parse_private_key(key));
  return {};
}

// ---- contexts -------------------------------------------------------------------------------

base::Result<std::shared_ptr<const TlsServerContext>> TlsServerContext::create(
    std::span<const base::Bytes> chain_der, const PrivateKeyDer& key) {
  ERR_clear_error();
  if (chain_der.empty()) return base::Error("empty cert chain");
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return openssl_error("create TLS server context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // Peers that drop the TCP connection without close_notify end the stream normally.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);

  for (size_t i = 0; i < chain_der.size(); ++i) {
    auto x = parse_x509(chain_der[i]);
    if (!x) return std::move(x).take_error().context(fmt::format("certificate {} of the chain", i));
    if (i == 0) {
      if (SSL_CTX_use_certificate(ctx.get(), x->get()) != 1)
        return openssl_error("use the leaf certificate");
    } else {
      // add0 takes the reference on success.
      if (SSL_CTX_add0_chain_cert(ctx.get(), x->get()) != 1)
        return openssl_error(fmt::format("add certificate {} of the chain", i));
      (void)x->release();
    }
  }
  auto pkey = KX_TRY(parse_private_key(key));
  X509* leaf = SSL_CTX_get0_certificate(ctx.get());
  if (!leaf || X509_check_private_key(leaf, pkey.get()) != 1)
    return openssl_error("the private key does not match the certificate");
  if (SSL_CTX_use_PrivateKey(ctx.get(), pkey.get()) != 1)
    return openssl_error("use the private key");
  if (SSL_CTX_check_private_key(ctx.get()) != 1)
    return openssl_error("the private key does not match the certificate");

  open_key_log_once();
  SSL_CTX_set_keylog_callback(ctx.get(), key_log_callback);
  return std::shared_ptr<const TlsServerContext>(new TlsServerContext(ctx.release()));
}

TlsServerContext::~TlsServerContext() { SSL_CTX_free(ctx_); }

base::Result<std::shared_ptr<const TlsClientContext>> TlsClientContext::create(
    TlsClientOptions options) {
  ERR_clear_error();
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return openssl_error("create TLS client context");
  if (version_code(options.min_version) > version_code(options.max_version))
    return base::Error("TLS client: minimum version above the maximum");
  SSL_CTX_set_min_proto_version(ctx.get(), version_code(options.min_version));
  SSL_CTX_set_max_proto_version(ctx.get(), version_code(options.max_version));
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (options.verify) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1)
      return openssl_error("load the system trust store");
    if (!options.ca_file.empty() &&
        SSL_CTX_load_verify_locations(ctx.get(), options.ca_file.c_str(), nullptr) != 1)
      return openssl_error(fmt::format("load trusted certificates {}", options.ca_file));
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  return std::shared_ptr<const TlsClientContext>(
      new TlsClientContext(ctx.release(), std::move(options)));
}

TlsClientContext::~TlsClientContext() { SSL_CTX_free(ctx_); }

// ---- sessions -------------------------------------------------------------------------------

namespace {
base::Result<SSL*> new_memory_ssl(SSL_CTX* ctx) {
  SSL* ssl = SSL_new(ctx);
  if (!ssl) return openssl_error("create TLS session");
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (!rbio || !wbio) {
    BIO_free(rbio);
    BIO_free(wbio);
    SSL_free(ssl);
    return openssl_error("create TLS buffers");
  }
  BIO_set_mem_eof_return(rbio, -1);  // empty input means "more to come" until put_eof()
  SSL_set_bio(ssl, rbio, wbio);
  return ssl;
}
}  // namespace

base::Result<TlsSession> TlsSession::server(std::shared_ptr<const TlsServerContext> ctx) {
  ERR_clear_error();
  if (!ctx) return base::Error("no TLS server context");
  SSL* ssl = KX_TRY(new_memory_ssl(ctx->native()));
  SSL_set_accept_state(ssl);
  return TlsSession(ssl);
}

base::Result<TlsSession> TlsSession::client(std::shared_ptr<const TlsClientContext> ctx) {
  ERR_clear_error();
  if (!ctx) return base::Error("no TLS client context");
  SSL* ssl = KX_TRY(new_memory_ssl(ctx->native()));
  TlsSession s(ssl);
  const auto& o = ctx->options();
  if (!o.server_name.empty()) {
    bool ip = is_ip_literal(o.server_name);
    if (!ip && SSL_set_tlsext_host_name(ssl, o.server_name.c_str()) != 1)
      return openssl_error("set the server name");
    if (o.verify) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      int r = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, o.server_name.c_str())
                 : X509_VERIFY_PARAM_set1_host(param, o.server_name.c_str(), 0);
      if (r != 1) return openssl_error("set the name to verify");
    }
  }
  SSL_set_connect_state(ssl);
  return s;
}

TlsSession::TlsSession(TlsSession&& o) noexcept : ssl_(o.ssl_), closed_(o.closed_) {
  o.ssl_ = nullptr;
}

TlsSession& TlsSession::operator=(TlsSession&& o) noexcept {
  if (this != &o) {
    SSL_free(ssl_);
    ssl_ = o.ssl_;
    closed_ = o.closed_;
    o.ssl_ = nullptr;
  }
  return *this;
}

TlsSession::~TlsSession() { SSL_free(ssl_); }

void TlsSession::put_input(base::ByteView data) {
  if (!data.empty()) BIO_write(SSL_get_rbio(ssl_), data.data(), static_cast<int>(data.size()));
}

void TlsSession::put_eof() { BIO_set_mem_eof_return(SSL_get_rbio(ssl_), 0); }

base::Bytes TlsSession::take_output() {
  BIO* w = SSL_get_wbio(ssl_);
  base::Bytes out(static_cast<size_t>(BIO_ctrl_pending(w)));
  if (!out.empty()) {
    int n = BIO_read(w, out.data(), static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  return out;
}

bool TlsSession::has_output() const { return BIO_ctrl_pending(SSL_get_wbio(ssl_)) > 0; }

base::Result<bool> TlsSession::handshake() {
  ERR_clear_error();
  int r = SSL_do_handshake(ssl_);
  if (r == 1) return true;
  int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return false;
  std::string detail = take_openssl_errors("connection closed during the handshake");
  long verify = SSL_get_verify_result(ssl_);
  if (verify != X509_V_OK)
    detail += fmt::format(" (certificate verification: {})", X509_verify_cert_error_string(verify));
  return base::Error(detail).context("TLS handshake");
}

bool TlsSession::handshake_done() const { return SSL_is_init_finished(ssl_) == 1; }

base::Status TlsSession::write(base::ByteView plain) {
  ERR_clear_error();
  while (!plain.empty()) {
    size_t written = 0;
    if (SSL_write_ex(ssl_, plain.data(), plain.size(), &written) != 1)
      return openssl_error("TLS write");
    plain = plain.subspan(written);
  }
  return {};
}

base::Result<size_t> TlsSession::read(std::span<std::uint8_t> out) {
  ERR_clear_error();
  if (closed_ || out.empty()) return size_t{0};
  size_t got = 0;
  int r = SSL_read_ex(ssl_, out.data(), out.size(), &got);
  if (r == 1) return got;
  int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return size_t{0};
  if (e == SSL_ERROR_ZERO_RETURN) {
    closed_ = true;
    return size_t{0};
  }
  return openssl_error("TLS read");
}

void TlsSession::close() {
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

base::Result<base::Bytes> TlsSession::peer_certificate() const {
  X509Ptr x(SSL_get1_peer_certificate(ssl_));
  if (!x) return base::Error("the peer sent no certificate");
  int n = i2d_X509(x.get(), nullptr);
  if (n <= 0) return openssl_error("encode the peer certificate");
  base::Bytes der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  i2d_X509(x.get(), &p);
  return der;
}

base::Result<base::Bytes> TlsSession::peer_subject_public_key() const {
  auto der = KX_TRY(peer_certificate());
  return subject_public_key(der);
}

std::string TlsSession::version() const { return SSL_get_version(ssl_); }

// ---- blocking driver ------------------------------------------------------------------------

namespace {
base::Status wait_fd(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r > 0) return {};
    if (r == 0) return base::Error("timed out");
    if (errno != EINTR) return base::Error::msg("poll: {}", std::strerror(errno));
  }
}
}  // namespace

base::Result<TlsFdStream> TlsFdStream::accept(int fd, std::shared_ptr<const TlsServerContext> ctx,
                                              std::chrono::milliseconds timeout) {
  auto s = KX_TRY(TlsSession::server(std::move(ctx)));
  TlsFdStream stream(fd, std::move(s), timeout);
  KX_TRY(stream.run_handshake());
  return stream;
}

base::Result<TlsFdStream> TlsFdStream::connect(int fd, std::shared_ptr<const TlsClientContext> ctx,
                                               std::chrono::milliseconds timeout) {
  auto s = KX_TRY(TlsSession::client(std::move(ctx)));
  TlsFdStream stream(fd, std::move(s), timeout);
  KX_TRY(stream.run_handshake());
  return stream;
}

base::Status TlsFdStream::run_handshake() {
  for (;;) {
    auto done = session_.handshake();
    if (!done) {
      (void)flush();  // the alert, best effort
      return std::move(done).take_error();
    }
    KX_TRY(flush());
    if (*done) return {};
    KX_TRY_CTX(fill(), "TLS handshake");
  }
}

base::Status TlsFdStream::flush() {
  base::Bytes out = session_.take_output();
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      KX_TRY_CTX(wait_fd(fd_, POLLOUT, timeout_), "send");
      continue;
    }
    return base::Error::msg("send: {}", std::strerror(errno));
  }
  return {};
}

base::Status TlsFdStream::fill() {
  KX_TRY_CTX(wait_fd(fd_, POLLIN, timeout_), "receive");
  std::uint8_t buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      session_.put_input({buf, static_cast<size_t>(n)});
      return {};
    }
    if (n == 0) {
      session_.put_eof();
      return {};
    }
    if (errno == EINTR) continue;
    return base::Error::msg("receive: {}", std::strerror(errno));
  }
}

base::Result<size_t> TlsFdStream::read_some(std::span<std::uint8_t> out) {
  if (out.empty()) return size_t{0};
  for (;;) {
    size_t n = KX_TRY(session_.read(out));
    KX_TRY(flush());
    if (n > 0 || session_.peer_closed()) return n;
    KX_TRY(fill());
  }
}

base::Status TlsFdStream::read_exact(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    size_t n = KX_TRY(read_some(out));
    if (n == 0) return base::Error("connection closed");
    out = out.subspan(n);
  }
  return {};
}

base::Status TlsFdStream::write_all(base::ByteView data) {
  KX_TRY(session_.write(data));
  return flush();
}

base::Status TlsFdStream::shutdown() {
  session_.close();
  return flush();
}

}  // namespace security
