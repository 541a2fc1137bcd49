// CredSSP (network level authentication) over NTLM, raw or wrapped in SPNEGO: the TSRequest and
// TSCredentials encodings for protocol versions 2 to 6, the public-key binding, and acceptor
// and initiator state machines driven by "bytes in, bytes out" so any TLS stream can carry them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/clock.hpp"
#include "common/base/result.hpp"
#include "common/security/ntlm.hpp"
#include "common/security/secret.hpp"

namespace security::credssp {

inline constexpr std::uint32_t kMinVersion = 2;
inline constexpr std::uint32_t kMaxVersion = 6;
inline constexpr size_t kNonceSize = 32;
// The largest TSRequest frame accepted (its size travels as 16 bits elsewhere in the stack).
inline constexpr size_t kMaxFrameSize = 0xffff;

struct TsRequest {
  std::uint32_t version = kMaxVersion;
  std::vector<base::Bytes> nego_tokens;
  std::optional<base::Bytes> auth_info;
  std::optional<base::Bytes> pub_key_auth;
  std::optional<std::uint32_t> error_code;  // an NTSTATUS
  std::optional<base::Bytes> client_nonce;
};

base::Result<TsRequest> decode_ts_request(base::ByteView data);
base::Bytes encode_ts_request(const TsRequest& r);

// The size of the TSRequest frame that `received` begins with, taken from its DER header as
// received (a non-minimal length form is measured as sent): nullopt while more bytes are
// needed. Errors: "invalid sequence tag identifier" (not a SEQUENCE), "invalid length of the
// length" (indefinite, or more than two length bytes), "the length is too big".
base::Result<std::optional<size_t>> ts_request_frame_size(base::ByteView received);

// A description for logs: versions, field presence and sizes, never the tokens or keys.
std::string describe(const TsRequest& r);

// Cuts a received byte stream into TSRequest frames (sizes from ts_request_frame_size).
class FrameBuffer {
 public:
  void push(base::ByteView data) { buf_.insert(buf_.end(), data.begin(), data.end()); }
  // The next whole frame; nullopt while more bytes are needed; an error for a bad header.
  base::Result<std::optional<base::Bytes>> next();
  size_t buffered() const { return buf_.size(); }
  // What arrived after the frames taken so far (the next protocol's first bytes).
  base::Bytes take_rest() { return std::move(buf_); }

 private:
  base::Bytes buf_;
};

// Password credentials as delegated in TSCredentials (credType 1), texts in UTF-8.
struct PasswordCredentials {
  std::string domain;
  std::string user;
  Secret password;
};

// TSCredentials holding TSPasswordCreds. The encoding holds the password: wipe it after use.
SecretBytes encode_password_credentials(const PasswordCredentials& c);
base::Result<PasswordCredentials> decode_password_credentials(base::ByteView ts_credentials);

// A user name in the plain, "DOMAIN\user" or "user@domain" form.
struct UserName {
  enum class Form : std::uint8_t { Plain, DomainPrefix, DomainSuffix };
  std::string account;
  std::string domain;
  Form form = Form::Plain;
  std::string full;  // as written
};
base::Result<UserName> parse_user_name(std::string_view text);

// The text of an NTSTATUS a TSRequest carried ("STATUS_LOGON_FAILURE" and the like).
std::string status_name(std::uint32_t status);

// ---- acceptor -------------------------------------------------------------------------------

struct AcceptorConfig {
  base::Bytes server_public_key;  // subjectPublicKey of the server's TLS certificate
  std::uint32_t max_version = kMaxVersion;
  ntlm::AcceptorConfig ntlm;
};

// The outcome of one TSRequest fed to the acceptor.
struct AcceptorStep {
  enum class Kind : std::uint8_t { Reply, Finished, Failed };
  Kind kind = Kind::Reply;
  base::Bytes output;  // a TSRequest to send (for Failed: the error TSRequest, maybe empty)
  std::optional<base::Error> error;
};

// The server side of one exchange. Feed each complete TSRequest; send what comes back.
class Acceptor {
 public:
  Acceptor(AcceptorConfig config, ntlm::CandidateSource candidates);
  ~Acceptor();
  Acceptor(Acceptor&&) noexcept;
  Acceptor& operator=(Acceptor&&) noexcept;

  AcceptorStep feed(base::ByteView ts_request);

  bool finished() const;
  // After Finished: who authenticated, which candidate matched, and the delegated credentials.
  const ntlm::ClientIdentity& identity() const;
  size_t candidate_index() const;
  const std::optional<PasswordCredentials>& delegated() const;
  // Wipes the delegated credentials.
  void clear_delegated();
  std::uint32_t negotiated_version() const;
  bool peer_used_spnego() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// ---- initiator ------------------------------------------------------------------------------

struct InitiatorConfig {
  std::string user;  // any form parse_user_name accepts
  std::string domain;  // used when the user name carries none
  Secret password;
  std::string workstation;
  base::Bytes server_public_key;
  std::uint32_t max_version = kMaxVersion;
  bool spnego = false;  // wrap NTLM in SPNEGO (raw NTLM otherwise)
  std::string target_spn;  // e.g. "TERMSRV/host", sent in the NTLM target info when set
  ntlm::Determinism fixed;  // tests only
};

struct InitiatorStep {
  base::Bytes output;  // a TSRequest to send (may be empty)
  bool done = false;   // the exchange is complete
};

// The client side of one exchange: start(), then feed each TSRequest the server sends.
class Initiator {
 public:
  explicit Initiator(InitiatorConfig config);
  ~Initiator();
  Initiator(Initiator&&) noexcept;
  Initiator& operator=(Initiator&&) noexcept;

  base::Result<base::Bytes> start();
  // An errorCode from the server, a failed binding check or a malformed reply is an error.
  base::Result<InitiatorStep> feed(base::ByteView ts_request);
  std::uint32_t negotiated_version() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace security::credssp
