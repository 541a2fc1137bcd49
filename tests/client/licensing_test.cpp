// Licensing as the client does it: the Server License Request and Client New License Request
// round trip, the proprietary certificate's key, and a premaster secret that the holder of the
// server's private key decrypts to 48 bytes.
#include "client/src/licensing.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "common/rdp/core/licensing.hpp"

namespace kx_rdp {
namespace {

namespace core = rdp::core;

struct TestKey {
  EVP_PKEY* pkey = nullptr;
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  BIGNUM* d = nullptr;
  TestKey() {
    pkey = EVP_RSA_gen(1024);
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e);
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_D, &d);
  }
  ~TestKey() {
    BN_free(n);
    BN_free(e);
    BN_free(d);
    EVP_PKEY_free(pkey);
  }
  // PROPRIETARYSERVERCERTIFICATE with this key (the signature is not checked by the client).
  base::Bytes certificate() const {
    const int bytes = BN_num_bytes(n);
    base::Bytes modulus(static_cast<size_t>(bytes) + 8, 0);
    BN_bn2lebinpad(n, modulus.data(), bytes);
    base::ByteWriter blob;
    blob.u32le(0x31415352);
    blob.u32le(static_cast<std::uint32_t>(modulus.size()));
    blob.u32le(static_cast<std::uint32_t>(bytes * 8));
    blob.u32le(static_cast<std::uint32_t>(bytes - 1));
    blob.u32le(static_cast<std::uint32_t>(BN_get_word(e)));
    blob.bytes(modulus);
    base::ByteWriter w;
    w.u32le(1);
    w.u32le(1);
    w.u32le(1);
    w.u16le(0x0006);
    w.u16le(static_cast<std::uint16_t>(blob.size()));
    w.bytes(blob.buffer());
    w.u16le(0x0008);
    w.u16le(72);
    w.zeros(72);
    return w.take();
  }
};

TEST(Licensing, NewLicenseRequestCarriesADecryptablePremasterSecret) {
  TestKey key;
  core::ServerLicenseRequest req;
  req.server_random.fill(7);
  req.product_version = 0x00060000;
  req.company_name = {'K', 0, 'X', 0, 0, 0};
  req.product_id = {'A', 0, 0, 0};
  req.key_exchange_list = {core::kBbKeyExchgAlgBlob, {1, 0, 0, 0}};
  req.server_certificate = {core::kBbCertificateBlob, key.certificate()};
  req.scopes.push_back({core::kBbScopeBlob, {'s', 0}});
  base::ByteWriter w;
  ASSERT_TRUE(req.encode(w).ok());
  auto back = core::ServerLicenseRequest::decode(w.buffer());
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, req);

  auto body = licensing::new_license_request(w.buffer(), "alice", "KX lab");
  ASSERT_TRUE(body.ok()) << body.error().to_string();
  auto reply = core::ClientNewLicenseRequest::decode(*body);
  ASSERT_TRUE(reply.ok()) << reply.error().to_string();
  EXPECT_EQ(reply->key_exchange_alg, core::kKeyExchangeAlgRsa);
  EXPECT_EQ(reply->user_name, "alice");
  EXPECT_EQ(reply->machine_name, "KX lab");
  const size_t modulus_bytes = static_cast<size_t>(BN_num_bytes(key.n));
  ASSERT_EQ(reply->encrypted_premaster_secret.size(), modulus_bytes + 8);

  // Decrypted with the private key: a 48-byte value (little-endian, the rest zero).
  const auto& c = reply->encrypted_premaster_secret;
  BIGNUM* cb = BN_lebin2bn(c.data(), static_cast<int>(c.size()), nullptr);
  BIGNUM* m = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  ASSERT_EQ(BN_mod_exp(m, cb, key.d, key.n, ctx), 1);
  EXPECT_LE(BN_num_bytes(m), 48);
  EXPECT_GT(BN_num_bytes(m), 32);  // random 48 bytes: almost surely above 32 significant bytes
  BN_free(cb);
  BN_free(m);
  BN_CTX_free(ctx);
}

TEST(Licensing, RequestsWithoutAUsableCertificateAreRefused) {
  core::ServerLicenseRequest req;
  base::ByteWriter w;
  ASSERT_TRUE(req.encode(w).ok());
  EXPECT_FALSE(licensing::new_license_request(w.buffer(), "u", "m").ok());        // no certificate
  req.server_certificate = {core::kBbCertificateBlob, {2, 0, 0, 0, 1, 0, 0, 0}};  // X.509 chain
  base::ByteWriter w2;
  ASSERT_TRUE(req.encode(w2).ok());
  auto r = licensing::new_license_request(w2.buffer(), "u", "m");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find("not a proprietary certificate"), std::string::npos);
  // Truncated bodies fail cleanly.
  for (size_t n = 0; n < w.buffer().size(); ++n)
    EXPECT_FALSE(core::ServerLicenseRequest::decode(base::ByteView(w.buffer().data(), n)).ok());
}

}  // namespace
}  // namespace kx_rdp
