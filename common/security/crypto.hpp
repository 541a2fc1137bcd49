// Hashes, HMAC-MD5, RC4 and random bytes for NTLM and CredSSP. MD5 and SHA-256 come from
// OpenSSL's default provider; MD4 and RC4 from its legacy provider in a private library
// context, or from small built-in versions when that provider cannot be loaded.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"

namespace security::crypto {

using Digest16 = std::array<std::uint8_t, 16>;
using Digest32 = std::array<std::uint8_t, 32>;

// Each takes the concatenation of its parts.
Digest16 md4(std::initializer_list<base::ByteView> parts);
Digest16 md5(std::initializer_list<base::ByteView> parts);
Digest32 sha256(std::initializer_list<base::ByteView> parts);
Digest16 hmac_md5(base::ByteView key, std::initializer_list<base::ByteView> parts);

// True when MD4 and RC4 come from OpenSSL's legacy provider rather than the built-in code.
bool legacy_provider_in_use();

// Makes MD4 and RC4 come from the built-in code without loading the legacy provider; to be
// called before their first use. A program that loads a large library on another thread at
// start-up calls it, so that its authentication never waits for the dynamic loader.
void use_builtin_legacy_algorithms();

// An RC4 key stream. Successive calls continue the same stream.
class Rc4 {
 public:
  explicit Rc4(base::ByteView key);
  ~Rc4();
  Rc4(Rc4&&) noexcept;
  Rc4& operator=(Rc4&&) noexcept;
  Rc4(const Rc4&) = delete;
  Rc4& operator=(const Rc4&) = delete;

  // Encrypts (or decrypts) in place.
  void apply(std::span<std::uint8_t> data);
  base::Bytes process(base::ByteView data);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Cryptographically random bytes.
base::Status random_bytes(std::span<std::uint8_t> out);

// Compares in time independent of the contents.
bool equal_constant_time(base::ByteView a, base::ByteView b);

// The built-in versions, exposed so tests can check them against OpenSSL's.
namespace builtin {
Digest16 md4(std::initializer_list<base::ByteView> parts);
class Rc4 {
 public:
  explicit Rc4(base::ByteView key);
  ~Rc4();
  void apply(std::span<std::uint8_t> data);

 private:
  std::array<std::uint8_t, 256> s_{};
  std::uint8_t i_ = 0, j_ = 0;
};
}  // namespace builtin

}  // namespace security::crypto
