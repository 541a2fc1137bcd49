// Bytes from an unauthenticated peer fed into a server TLS session, split in two deliveries, then
// end of input: the session must fail cleanly or wait, never crash or loop.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/security/tls.hpp"
#include "tests/support/tls_test_context.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  static auto ctx = kx_test::make_tls_server_context();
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
