// NTLM message decoding (NEGOTIATE, CHALLENGE, AUTHENTICATE, AV pairs), our acceptor verifying
// an arbitrary AUTHENTICATE after a genuine exchange, and our initiator answering an arbitrary
// CHALLENGE: no crash and no read past the input.
#include <cstdint>
#include <cstdlib>

#include "common/security/ntlm.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using namespace security;
  using namespace security::ntlm;
  base::ByteView in(data, size);
  (void)peek_message_type(in);
  (void)decode_negotiate(in);
  if (auto c = decode_challenge(in)) (void)decode_av_pairs(c->target_info);
  if (auto a = decode_authenticate(in)) (void)encode(*a);
  (void)decode_av_pairs(in);

  InitiatorConfig ic;
  ic.user = "user";
  ic.password = Secret("pw");
  Initiator client(ic);
  Acceptor server{AcceptorConfig{}};
  auto neg = client.negotiate();
  if (!neg) return 0;
  (void)server.challenge(in);  // fails, or replaces the exchange state consistently
  Acceptor server2{AcceptorConfig{}};
  if (server2.challenge(*neg)) {
    (void)server2.authenticate(in, [](const ClientIdentity&) -> base::Result<std::vector<Secret>> {
      std::vector<Secret> v;
      v.emplace_back("pw");
      v.emplace_back("token");
      return v;
    });
  }
  (void)client.authenticate(in);
  return 0;
}
