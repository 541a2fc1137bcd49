// Test support: a DTLS 1.2 client on OpenSSL over memory BIOs, and the cutting of its output
// into records (each record is sent as its own datagram).
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <vector>

#include "common/base/bytes.hpp"

namespace kx_test {

using base::Bytes;

// A DTLS client whose every flight is handed over as one datagram.
struct Client {
  SSL_CTX* ctx = SSL_CTX_new(DTLS_client_method());
  SSL* ssl = nullptr;
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  Client() {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    ssl = SSL_new(ctx);
    BIO_set_mem_eof_return(in, -1);
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
  }
  ~Client() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  Bytes take() {
    Bytes d(static_cast<size_t>(BIO_ctrl_pending(out)));
    if (!d.empty()) BIO_read(out, d.data(), static_cast<int>(d.size()));
    return d;
  }
  void give(const std::vector<Bytes>& ds) {
    for (const auto& d : ds) BIO_write(in, d.data(), static_cast<int>(d.size()));
  }
  bool step() { return SSL_do_handshake(ssl) == 1; }
  Bytes read_all() {
    Bytes got;
    unsigned char buf[4096];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + n);
    return got;
  }
};

// The client's output cut into its DTLS records, each sent as its own datagram (a flight and a
// retransmitted earlier flight must not share one datagram).
inline std::vector<Bytes> records(const Bytes& out) {
  std::vector<Bytes> v;
  size_t pos = 0;
  while (pos + 13 <= out.size()) {
    size_t len = 13 + (size_t{out[pos + 11]} << 8 | out[pos + 12]);
    v.emplace_back(out.begin() + static_cast<std::ptrdiff_t>(pos),
                   out.begin() + static_cast<std::ptrdiff_t>(std::min(out.size(), pos + len)));
    pos += len;
  }
  return v;
}


}  // namespace kx_test
