// Bytes from an unauthenticated peer fed into a server TLS session, split in two deliveries, then
// end of input: the session must fail cleanly or wait, never crash or loop.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/security/tls.hpp"

namespace {
std::shared_ptr<const security::TlsServerContext> make_context() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, k);
  X509_sign(x, k, EVP_sha256());
  base::Bytes cert(static_cast<size_t>(i2d_X509(x, nullptr)));
  unsigned char* p = cert.data();
  i2d_X509(x, &p);
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(k);
  base::Bytes key(static_cast<size_t>(i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr)));
  p = key.data();
  i2d_PKCS8_PRIV_KEY_INFO(p8, &p);
  PKCS8_PRIV_KEY_INFO_free(p8);
  X509_free(x);
  EVP_PKEY_free(k);
  std::vector<base::Bytes> chain{cert};
  auto ctx = security::TlsServerContext::create(
      chain, security::PrivateKeyDer(security::PrivateKeyFormat::Pkcs8, key));
  return ctx.ok() ? *ctx : nullptr;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  static auto ctx = make_context();
  if (!ctx) return 0;
  auto s = security::TlsSession::server(ctx);
  if (!s) return 0;
  size_t half = size / 2;
  s->put_input(base::ByteView(data, half));
  auto r = s->handshake();
  if (r.ok()) {
    s->put_input(base::ByteView(data + half, size - half));
    r = s->handshake();
  }
  (void)s->take_output();
  if (r.ok()) {
    s->put_eof();
    (void)s->handshake();
    std::uint8_t buf[256];
    (void)s->read(buf);
  }
  return 0;
}
