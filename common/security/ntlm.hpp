// NTLMv2 authentication in both roles: the response computation and its verification, the
// MIC, key exchange and the exported session key, and message signing and sealing with
// sequence numbers. The messages themselves are in ntlm_messages.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/clock.hpp"
#include "common/base/result.hpp"
#include "common/security/crypto.hpp"
#include "common/security/ntlm_messages.hpp"
#include "common/security/secret.hpp"

namespace security::ntlm {

// NTSTATUS values an acceptor reports.
inline constexpr std::uint32_t kStatusLogonFailure = 0xC000006D;
inline constexpr std::uint32_t kStatusInvalidParameter = 0xC000000D;
inline constexpr std::uint32_t kStatusAccessDenied = 0xC0000022;
// The Error code (base::Error::code) of an authentication that failed on the credentials.
inline constexpr int kLogonFailureCode = static_cast<int>(kStatusLogonFailure);

// Windows time (100 ns ticks since 1601-01-01 UTC).
std::uint64_t filetime(base::WallTime t);

// NTOWFv1: MD4 of the UTF-16LE password (the "NT hash").
crypto::Digest16 nt_hash(std::string_view password);
// NTOWFv2 from an NT hash: HMAC-MD5(hash, UTF-16LE(upper-case user + domain)).
crypto::Digest16 ntowf_v2(base::ByteView nt_hash, std::string_view user, std::string_view domain);

struct V2Response {
  base::Bytes nt_response;  // NTProofStr followed by the client blob
  base::Bytes lm_response;  // LMv2 (24 bytes), or 24 zero bytes when a MIC is sent
  crypto::Digest16 session_base_key{};
};

// The NTLMv2 client blob: versions, timestamp, client challenge and the AV pairs (EOL included).
base::Bytes client_blob(std::uint64_t timestamp, base::ByteView client_challenge, base::ByteView av_pairs);
// NTProofStr, responses and SessionBaseKey for a response key and a client blob.
V2Response compute_v2_response(base::ByteView response_key, base::ByteView server_challenge,
                               base::ByteView client_challenge, base::ByteView blob, bool zero_lm);

// SIGNKEY and SEALKEY for extended session security.
crypto::Digest16 sign_key(base::ByteView exported_session_key, bool client_to_server);
base::Bytes seal_key(base::ByteView exported_session_key, std::uint32_t flags, bool client_to_server);

// Message integrity and confidentiality after authentication (connection-oriented,
// extended session security). Each direction has its own keys, RC4 stream and sequence number.
class Session {
 public:
  Session(base::ByteView exported_session_key, std::uint32_t flags, bool initiator);

  // GSS_WrapEx: the 16-byte signature followed by the sealed message.
  base::Bytes wrap(base::ByteView plaintext);
  // The inverse of the peer's wrap; fails when the signature does not verify.
  base::Result<base::Bytes> unwrap(base::ByteView token);
  // GSS_GetMIC and GSS_VerifyMIC: a signature over `message` without sealing it.
  base::Bytes sign(base::ByteView message);
  base::Status verify(base::ByteView message, base::ByteView signature);

  // Explicit sequence numbers, as the application protocol may dictate.
  std::uint32_t send_sequence() const { return send_seq_; }
  std::uint32_t receive_sequence() const { return recv_seq_; }

 private:
  std::array<std::uint8_t, 16> mac(crypto::Rc4& rc4, base::ByteView key, std::uint32_t seq,
                                   base::ByteView message) const;
  std::uint32_t flags_;
  SecretBytes send_sign_, recv_sign_;
  crypto::Rc4 send_seal_, recv_seal_;
  std::uint32_t send_seq_ = 0, recv_seq_ = 0;
};

// Values a test fixes to reproduce known messages; normally random or from the clock.
struct Determinism {
  std::optional<std::array<std::uint8_t, 8>> client_challenge;
  std::optional<std::array<std::uint8_t, 16>> random_session_key;
  std::optional<std::array<std::uint8_t, 8>> server_challenge;
  std::optional<std::uint64_t> timestamp;
};

struct InitiatorConfig {
  std::string user;    // account name as sent (a UPN stays whole)
  std::string domain;  // may be empty
  Secret password;
  std::string workstation;
  // Added to the target info as MsvAvTargetName when not empty (for example "TERMSRV/host").
  std::string target_spn;
  Determinism fixed;
};

// The client side: NEGOTIATE out, CHALLENGE in, AUTHENTICATE out.
class Initiator {
 public:
  explicit Initiator(InitiatorConfig config);
  ~Initiator();
  Initiator(Initiator&&) = default;
  Initiator& operator=(Initiator&&) = default;

  base::Result<base::Bytes> negotiate();
  base::Result<base::Bytes> authenticate(base::ByteView challenge);
  // Available after authenticate() succeeded.
  Session* session() { return session_ ? &*session_ : nullptr; }
  base::ByteView exported_session_key() const { return exported_.view(); }

 private:
  InitiatorConfig cfg_;
  base::Bytes negotiate_msg_;
  SecretBytes exported_;
  std::optional<Session> session_;
};

// What the acceptor learned of the client from AUTHENTICATE.
struct ClientIdentity {
  std::string user;
  std::string domain;
  std::string workstation;
};

// The ordered secrets (passwords or tokens) the presented identity may prove; an error
// rejects the identity before any proof is checked.
using CandidateSource = std::function<base::Result<std::vector<Secret>>(const ClientIdentity&)>;

struct Accepted {
  ClientIdentity identity;
  size_t candidate_index = 0;  // which secret matched
};

struct AcceptorConfig {
  std::string nb_computer_name = "KX-RDPD";
  std::string nb_domain_name = "KX-RDPD";
  std::string dns_computer_name = "kx-rdpd";
  std::string dns_domain_name = "kx-rdpd";
  const base::Clock* clock = nullptr;  // the system clock when null
  Determinism fixed;
};

// The server side: NEGOTIATE in, CHALLENGE out, AUTHENTICATE in and verified.
class Acceptor {
 public:
  explicit Acceptor(AcceptorConfig config);
  ~Acceptor();
  Acceptor(Acceptor&&) = default;
  Acceptor& operator=(Acceptor&&) = default;

  base::Result<base::Bytes> challenge(base::ByteView negotiate);
  // Checks the proof against each candidate in order. A failure of the credentials carries the
  // code kLogonFailureCode.
  base::Result<Accepted> authenticate(base::ByteView authenticate, const CandidateSource& candidates);
  Session* session() { return session_ ? &*session_ : nullptr; }

 private:
  AcceptorConfig cfg_;
  base::Bytes negotiate_msg_, challenge_msg_;
  std::array<std::uint8_t, 8> server_challenge_{};
  std::uint32_t challenge_flags_ = 0;
  std::optional<Session> session_;
};

// UTF-16 upper case as NTOWFv2 needs it (ASCII, Latin-1, Greek and Cyrillic letters).
std::u16string to_upper(std::u16string s);

}  // namespace security::ntlm
