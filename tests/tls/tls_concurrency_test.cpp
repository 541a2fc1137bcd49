// One server context shared by several threads (the RDP listener and the UDP listener share
// it): concurrent handshakes and transfers on it must be race-free. Runs under ThreadSanitizer.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <thread>
#include <vector>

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
  return security::TlsServerContext::create(
             chain, security::PrivateKeyDer(security::PrivateKeyFormat::Pkcs8, key))
      .value();
}

TEST(TlsConcurrency, SharedServerContext) {
  auto server = make_context();
  security::TlsClientOptions o;
  o.verify = false;
  auto client = security::TlsClientContext::create(o).value();
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        auto c = security::TlsSession::client(client).value();
        auto s = security::TlsSession::server(server).value();
        bool ok = false;
        for (int i = 0; i < 20 && !ok; ++i) {
          auto cd = c.handshake();
          s.put_input(c.take_output());
          auto sd = s.handshake();
          c.put_input(s.take_output());
          if (!cd || !sd) return;
          ok = *cd && *sd;
        }
        if (!ok) return;
        base::Bytes msg(1000, static_cast<std::uint8_t>(t));
        if (!c.write(msg).ok()) return;
        s.put_input(c.take_output());
        std::uint8_t buf[2000];
        size_t got = 0;
        while (size_t n = s.read(std::span<std::uint8_t>(buf + got, sizeof buf - got)).value())
          got += n;
        if (got != msg.size() || buf[0] != t) return;
      }
      done.fetch_add(1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(done.load(), 4);
}

}  // namespace
