// TSRequest framing and decoding, TSCredentials decoding, and our acceptor fed arbitrary
// TSRequests: no crash, no read past the input, and what decodes encodes back and decodes again.
#include <cstdint>
#include <cstdlib>

#include "common/security/credssp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using namespace security;
  base::ByteView in(data, size);
  auto frame = credssp::ts_request_frame_size(in);
  auto req = credssp::decode_ts_request(in);
  if (req) {
    if (frame.ok() && (!*frame || **frame != size)) {
      // A whole TSRequest decoded: the frame helper must measure exactly it.
      if (size <= credssp::kMaxFrameSize) std::abort();
    }
    auto again = credssp::decode_ts_request(credssp::encode_ts_request(*req));
    if (!again || again->nego_tokens != req->nego_tokens || again->error_code != req->error_code) std::abort();
  }
  (void)credssp::decode_password_credentials(in);

  // The acceptor: the same bytes as the first message, then as a second message after a
  // genuine first one.
  credssp::AcceptorConfig cfg;
  cfg.server_public_key = base::Bytes(16, 0x42);
  auto src = [](const ntlm::ClientIdentity&) -> base::Result<std::vector<Secret>> {
    std::vector<Secret> v;
    v.emplace_back("pw");
    return v;
  };
  credssp::Acceptor a(cfg, src);
  (void)a.feed(in);
  credssp::Acceptor b(cfg, src);
  credssp::InitiatorConfig ic;
  ic.user = "u";
  ic.password = Secret("pw");
  ic.server_public_key = cfg.server_public_key;
  credssp::Initiator client(ic);
  auto first = client.start();
  if (first) {
    (void)b.feed(*first);
    (void)b.feed(in);
  }
  return 0;
}
