#include "client/src/licensing.hpp"

#include <openssl/bn.h>
#include <openssl/rand.h>

#include <memory>

#include "common/rdp/core/licensing.hpp"

namespace kx_rdp::licensing {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Raw RSA of a little-endian value, the result little-endian in `out_len` bytes (the modulus
// length with its padding), as RDP's proprietary key exchange does.
base::Result<base::Bytes> rsa_le(base::ByteView value, const rdp::core::ProprietaryPublicKey& key) {
  Bn m(BN_lebin2bn(value.data(), static_cast<int>(value.size()), nullptr));
  Bn n(BN_lebin2bn(key.modulus.data(), static_cast<int>(key.modulus.size()), nullptr));
  Bn e(BN_new());
  Bn c(BN_new());
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  if (!m || !n || !e || !c || !ctx || !BN_set_word(e.get(), key.exponent))
    return base::Error("licensing: out of memory");
  if (BN_is_zero(n.get()) || BN_cmp(m.get(), n.get()) >= 0)
    return base::Error("licensing: the server's licensing key is too short");
  if (!BN_mod_exp(c.get(), m.get(), e.get(), n.get(), ctx.get()))
    return base::Error("licensing: RSA encryption failed");
  base::Bytes out(key.modulus.size());
  if (BN_bn2lebinpad(c.get(), out.data(), static_cast<int>(out.size())) < 0)
    return base::Error("licensing: RSA result does not fit");
  return out;
}

}  // namespace

base::Result<base::Bytes> new_license_request(base::ByteView license_request_body,
                                              const std::string& user_name,
                                              const std::string& machine_name) {
  auto request = KX_TRY(rdp::core::ServerLicenseRequest::decode(license_request_body));
  if (request.server_certificate.data.empty())
    return base::Error("licensing: the server sent no certificate for the licence secret");
  auto key = KX_TRY(rdp::core::proprietary_public_key(request.server_certificate.data));
  rdp::core::ClientNewLicenseRequest reply;
  std::array<std::uint8_t, 48> premaster{};
  if (RAND_bytes(reply.client_random.data(), static_cast<int>(reply.client_random.size())) != 1 ||
      RAND_bytes(premaster.data(), static_cast<int>(premaster.size())) != 1)
    return base::Error("licensing: no random bytes");
  auto encrypted = rsa_le(base::ByteView(premaster.data(), premaster.size()), key);
  base::wipe(premaster.data(), premaster.size());
  if (!encrypted) return std::move(encrypted).take_error();
  reply.encrypted_premaster_secret = std::move(*encrypted);
  reply.user_name = user_name;
  reply.machine_name = machine_name;
  base::ByteWriter w;
  KX_TRY(reply.encode(w));
  return w.take();
}

}  // namespace kx_rdp::licensing
