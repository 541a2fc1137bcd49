// The server's TLS certificate and key: the operator's pair, or the managed self-signed pair in
// the certificate directory (generated on first start, reused afterwards), and the shared
// TLS server context built from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/clock.hpp"
#include "common/base/result.hpp"
#include "common/security/tls.hpp"

namespace quorix {

inline constexpr const char* kManagedCertFile = "cert.pem";
inline constexpr const char* kManagedKeyFile = "key.pem";

struct TlsMaterial {
  // The subject public key of the leaf certificate (what CredSSP binds to).
  base::Bytes public_key;
  // The leaf certificate and the private key in DER (for the DTLS context of the lossy flow).
  base::Bytes cert_der;
  security::PrivateKeyDer key_der;
  // The immutable server configuration; the RDP listener and the UDP listener share it.
  std::shared_ptr<const security::TlsServerContext> config;
};

struct PemKeyPair {
  std::vector<base::Bytes> chain;  // in file order, leaf first
  security::PrivateKeyDer key;
};

// $HOME joined with "Library/Application Support/quorix" ($HOME read as raw bytes).
base::Result<std::filesystem::path> default_cert_dir();
// `cert_dir` when given, else default_cert_dir().
base::Result<std::filesystem::path> resolve_cert_dir(
    const std::optional<std::filesystem::path>& cert_dir);

// Reads the certificate chain and the first private key; refuses a key file that grants any
// permission to group or others.
base::Result<PemKeyPair> load_pem_key(const std::filesystem::path& cert,
                                      const std::filesystem::path& key);

// The whole step: the operator pair when `cert` and `key` are given (with expiry warnings
// measured against `clock`), else the managed pair in `cert_dir`, loaded or generated.
// Start-up resolves `cert_dir` first in every mode (resolve_cert_dir), so a missing HOME fails
// even with an operator pair. Logs the SSLKEYLOGFILE warning when that variable is present.
base::Result<TlsMaterial> load_tls_material(const std::filesystem::path& cert_dir,
                                            const std::optional<std::filesystem::path>& cert,
                                            const std::optional<std::filesystem::path>& key,
                                            const base::Clock& clock = base::system_clock());

// A self-signed ECDSA P-256 certificate for "localhost" (valid 1975-01-01 to 4096-01-01) and its
// key as PKCS#8 DER. Exposed for tests and tools.
struct GeneratedCert {
  base::Bytes cert_der;
  security::PrivateKeyDer key_der;
};
base::Result<GeneratedCert> generate_self_signed_cert();

}  // namespace quorix
