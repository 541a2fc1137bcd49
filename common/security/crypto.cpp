// Hashes, HMAC-MD5, RC4 and random bytes (see crypto.hpp).
#include "common/security/crypto.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

namespace security::crypto {
namespace {

// The legacy algorithms live in a library context of our own, so loading the legacy provider
// does not change what the rest of the process (TLS) may use.
struct Legacy {
  OSSL_LIB_CTX* ctx = nullptr;
  EVP_MD* md4 = nullptr;
  EVP_CIPHER* rc4 = nullptr;
};

std::atomic<bool> builtin_only{false};

const Legacy& legacy() {
  static Legacy l;
  static std::once_flag once;
  std::call_once(once, [] {
    if (builtin_only.load()) return;
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (!ctx) return;
    OSSL_PROVIDER* legacy_prov = OSSL_PROVIDER_load(ctx, "legacy");
    OSSL_PROVIDER* default_prov = OSSL_PROVIDER_load(ctx, "default");
    EVP_MD* md4 = legacy_prov ? EVP_MD_fetch(ctx, "MD4", nullptr) : nullptr;
    EVP_CIPHER* rc4 = legacy_prov ? EVP_CIPHER_fetch(ctx, "RC4", nullptr) : nullptr;
    if (!md4 || !rc4) {
      EVP_MD_free(md4);
      EVP_CIPHER_free(rc4);
      if (legacy_prov) OSSL_PROVIDER_unload(legacy_prov);
      if (default_prov) OSSL_PROVIDER_unload(default_prov);
      OSSL_LIB_CTX_free(ctx);
      return;
    }
    l.ctx = ctx;
    l.md4 = md4;
    l.rc4 = rc4;
  });
  return l;
}

template <size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::initializer_list<base::ByteView> parts) {
  std::array<std::uint8_t, N> out{};
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  unsigned int len = 0;
  bool ok = c && EVP_DigestInit_ex(c, md, nullptr) == 1;
  for (auto p : parts) ok = ok && EVP_DigestUpdate(c, p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(c, out.data(), &len) == 1 && len == N;
  EVP_MD_CTX_free(c);
  if (!ok) {
    // Only an allocation failure gets here; a wrong digest must never be used silently.
    std::fprintf(stderr, "fatal: message digest failed\n");
    std::abort();
  }
  return out;
}

// MD4 of RFC 1320.
struct Md4 {
  std::uint32_t h[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
  std::uint8_t buf[64] = {};
  size_t used = 0;
  std::uint64_t total = 0;

  static std::uint32_t rol(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

  void block(const std::uint8_t* p) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i)
      x[i] = std::uint32_t(p[4 * i]) | std::uint32_t(p[4 * i + 1]) << 8 |
             std::uint32_t(p[4 * i + 2]) << 16 | std::uint32_t(p[4 * i + 3]) << 24;
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    auto f = [](std::uint32_t x1, std::uint32_t y, std::uint32_t z) { return (x1 & y) | (~x1 & z); };
    auto g = [](std::uint32_t x1, std::uint32_t y, std::uint32_t z) { return (x1 & y) | (x1 & z) | (y & z); };
    auto hh = [](std::uint32_t x1, std::uint32_t y, std::uint32_t z) { return x1 ^ y ^ z; };
    static const int s1[4] = {3, 7, 11, 19}, s2[4] = {3, 5, 9, 13}, s3[4] = {3, 9, 11, 15};
    for (int i = 0; i < 16; ++i) {
      std::uint32_t t = rol(a + f(b, c, d) + x[i], s1[i % 4]);
      a = d; d = c; c = b; b = t;
    }
    static const int o2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    for (int i = 0; i < 16; ++i) {
      std::uint32_t t = rol(a + g(b, c, d) + x[o2[i]] + 0x5a827999u, s2[i % 4]);
      a = d; d = c; c = b; b = t;
    }
    static const int o3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int i = 0; i < 16; ++i) {
      std::uint32_t t = rol(a + hh(b, c, d) + x[o3[i]] + 0x6ed9eba1u, s3[i % 4]);
      a = d; d = c; c = b; b = t;
    }
    h[0] += a; h[1] += b; h[2] += c; h[3] += d;
    base::wipe(x, sizeof x);
  }

  void update(const std::uint8_t* p, size_t n) {
    total += n;
    while (n) {
      size_t take = std::min(n, 64 - used);
      std::memcpy(buf + used, p, take);
      used += take; p += take; n -= take;
      if (used == 64) { block(buf); used = 0; }
    }
  }

  Digest16 finish() {
    std::uint64_t bits = total * 8;
    std::uint8_t pad = 0x80;
    update(&pad, 1);
    std::uint8_t zero = 0;
    while (used != 56) update(&zero, 1);
    std::uint8_t len[8];
    for (int i = 0; i < 8; ++i) len[i] = std::uint8_t(bits >> (8 * i));
    update(len, 8);
    Digest16 out{};
    for (int i = 0; i < 4; ++i)
      for (int k = 0; k < 4; ++k) out[4 * i + k] = std::uint8_t(h[i] >> (8 * k));
    base::wipe(buf, sizeof buf);
    base::wipe(h, sizeof h);
    return out;
  }
};

}  // namespace

bool legacy_provider_in_use() { return legacy().ctx != nullptr; }

void use_builtin_legacy_algorithms() { builtin_only.store(true); }

Digest16 md4(std::initializer_list<base::ByteView> parts) {
  const Legacy& l = legacy();
  if (l.md4) return digest<16>(l.md4, parts);
  return builtin::md4(parts);
}

Digest16 md5(std::initializer_list<base::ByteView> parts) { return digest<16>(EVP_md5(), parts); }

Digest32 sha256(std::initializer_list<base::ByteView> parts) { return digest<32>(EVP_sha256(), parts); }

Digest16 hmac_md5(base::ByteView key, std::initializer_list<base::ByteView> parts) {
  // RFC 2104 over MD5 (block size 64).
  std::uint8_t k[64] = {};
  if (key.size() > 64) {
    Digest16 kd = md5({key});
    std::memcpy(k, kd.data(), kd.size());
    base::wipe(kd.data(), kd.size());
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  std::uint8_t ipad[64], opad[64];
  for (int i = 0; i < 64; ++i) {
    ipad[i] = k[i] ^ 0x36;
    opad[i] = k[i] ^ 0x5c;
  }
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  Digest16 inner{}, out{};
  unsigned int len = 0;
  bool ok = c && EVP_DigestInit_ex(c, EVP_md5(), nullptr) == 1 && EVP_DigestUpdate(c, ipad, 64) == 1;
  for (auto p : parts) ok = ok && EVP_DigestUpdate(c, p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(c, inner.data(), &len) == 1;
  ok = ok && EVP_DigestInit_ex(c, EVP_md5(), nullptr) == 1 && EVP_DigestUpdate(c, opad, 64) == 1 &&
       EVP_DigestUpdate(c, inner.data(), inner.size()) == 1 &&
       EVP_DigestFinal_ex(c, out.data(), &len) == 1;
  EVP_MD_CTX_free(c);
  base::wipe(k, sizeof k);
  base::wipe(ipad, sizeof ipad);
  base::wipe(opad, sizeof opad);
  base::wipe(inner.data(), inner.size());
  if (!ok) {
    std::fprintf(stderr, "fatal: HMAC-MD5 failed\n");
    std::abort();
  }
  return out;
}

struct Rc4::State {
  EVP_CIPHER_CTX* ctx = nullptr;
  std::unique_ptr<builtin::Rc4> own;
};

Rc4::Rc4(base::ByteView key) : state_(std::make_unique<State>()) {
  const Legacy& l = legacy();
  if (l.rc4) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    bool ok = c && EVP_EncryptInit_ex(c, l.rc4, nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_key_length(c, static_cast<int>(key.size())) == 1 &&
              EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), nullptr) == 1;
    if (ok) {
      state_->ctx = c;
      return;
    }
    EVP_CIPHER_CTX_free(c);
  }
  state_->own = std::make_unique<builtin::Rc4>(key);
}

Rc4::~Rc4() {
  if (state_ && state_->ctx) EVP_CIPHER_CTX_free(state_->ctx);  // clears the key schedule
}
Rc4::Rc4(Rc4&&) noexcept = default;
Rc4& Rc4::operator=(Rc4&& o) noexcept {
  if (this != &o) {
    if (state_ && state_->ctx) EVP_CIPHER_CTX_free(state_->ctx);
    state_ = std::move(o.state_);
  }
  return *this;
}

void Rc4::apply(std::span<std::uint8_t> data) {
  if (data.empty()) return;
  if (state_->own) {
    state_->own->apply(data);
    return;
  }
  // RC4 is a stream cipher: the output has the input's length and may overlap it.
  size_t done = 0;
  while (done < data.size()) {
    int chunk = static_cast<int>(std::min<size_t>(data.size() - done, 1 << 20));
    int outl = 0;
    if (EVP_EncryptUpdate(state_->ctx, data.data() + done, &outl, data.data() + done, chunk) != 1 ||
        outl != chunk) {
      std::fprintf(stderr, "fatal: RC4 failed\n");
      std::abort();
    }
    done += static_cast<size_t>(chunk);
  }
}

base::Bytes Rc4::process(base::ByteView data) {
  base::Bytes out(data.begin(), data.end());
  apply(out);
  return out;
}

base::Status random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    return base::Error("the system random source failed");
  return {};
}

bool equal_constant_time(base::ByteView a, base::ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace builtin {

Digest16 md4(std::initializer_list<base::ByteView> parts) {
  Md4 m;
  for (auto p : parts) m.update(p.data(), p.size());
  return m.finish();
}

Rc4::Rc4(base::ByteView key) {
  for (int i = 0; i < 256; ++i) s_[i] = static_cast<std::uint8_t>(i);
  if (key.empty()) return;
  std::uint8_t j = 0;
  for (int i = 0; i < 256; ++i) {
    j = static_cast<std::uint8_t>(j + s_[i] + key[static_cast<size_t>(i) % key.size()]);
    std::swap(s_[i], s_[j]);
  }
}

Rc4::~Rc4() { base::wipe(s_.data(), s_.size()); }

void Rc4::apply(std::span<std::uint8_t> data) {
  for (auto& b : data) {
    i_ = static_cast<std::uint8_t>(i_ + 1);
    j_ = static_cast<std::uint8_t>(j_ + s_[i_]);
    std::swap(s_[i_], s_[j_]);
    b ^= s_[static_cast<std::uint8_t>(s_[i_] + s_[j_])];
  }
}

}  // namespace builtin
}  // namespace security::crypto
