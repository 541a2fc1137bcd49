// Test support: a TLS server context on a fresh self-signed ECDSA P-256 certificate valid for a
// day, for tests, benchmarks and fuzz targets that need a server but not its certificate.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "common/security/tls.hpp"

namespace kx_test {

// A fresh self-signed certificate and its key, in DER.
struct TestCertDer {
  base::Bytes cert;
  security::PrivateKeyDer key;
};

inline TestCertDer make_test_cert_der() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, k);
  X509_sign(x, k, EVP_sha256());
  TestCertDer m;
  m.cert.resize(static_cast<size_t>(i2d_X509(x, nullptr)));
  unsigned char* p = m.cert.data();
  i2d_X509(x, &p);
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(k);
  base::Bytes key(static_cast<size_t>(i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr)));
  p = key.data();
  i2d_PKCS8_PRIV_KEY_INFO(p8, &p);
  m.key = security::PrivateKeyDer(security::PrivateKeyFormat::Pkcs8, key);
  PKCS8_PRIV_KEY_INFO_free(p8);
  X509_free(x);
  EVP_PKEY_free(k);
  return m;
}

// nullptr when the context cannot be made.
inline std::shared_ptr<const security::TlsServerContext> make_tls_server_context() {
  TestCertDer m = make_test_cert_der();
  std::vector<base::Bytes> chain{m.cert};
  auto ctx = security::TlsServerContext::create(chain, m.key);
  return ctx.ok() ? *ctx : nullptr;
}

}  // namespace kx_test
