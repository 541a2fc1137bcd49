// PEM text and certificate DER from files and peers: the PEM reader, the private-key picker and
// the X.509 helpers must refuse anything malformed without crashing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/security/tls.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto sections = security::parse_pem(text); sections.ok()) {
    for (const auto& s : *sections) {
      (void)security::subject_public_key(s.der);
      (void)security::certificate_not_after(s.der);
    }
  }
  (void)security::pem_certificates(text);
  if (auto key = security::pem_private_key(text); key.ok() && key->has_value())
    (void)security::check_private_key(**key);
  base::ByteView der(data, size);
  (void)security::subject_public_key(der);
  (void)security::certificate_not_after(der);
  for (auto f : {security::PrivateKeyFormat::Pkcs1, security::PrivateKeyFormat::Pkcs8,
                 security::PrivateKeyFormat::Sec1})
    (void)security::check_private_key(security::PrivateKeyDer(f, base::Bytes(data, data + size)));
  return 0;
}
