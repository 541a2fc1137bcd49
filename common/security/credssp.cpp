// CredSSP acceptor and initiator state machines (see credssp.hpp).
#include "common/security/credssp.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/base/log.hpp"
#include "common/security/crypto.hpp"
#include "common/security/spnego.hpp"

namespace security::credssp {
namespace {

constexpr std::string_view kClientMagic = "CredSSP Client-To-Server Binding Hash";
constexpr std::string_view kServerMagic = "CredSSP Server-To-Client Binding Hash";
constexpr const char* kLogTarget = "security::credssp";

// The magic strings are hashed with their terminating NUL.
base::Bytes binding_hash(std::string_view magic, base::ByteView nonce, base::ByteView key) {
  base::ByteView m(reinterpret_cast<const std::uint8_t*>(magic.data()), magic.size() + 1);
  crypto::Digest32 h = crypto::sha256({m, nonce, key});
  return base::Bytes(h.begin(), h.end());
}

// What the server proves for versions 2 to 4: the key with its first byte incremented.
base::Bytes incremented(base::ByteView key) {
  base::Bytes k(key.begin(), key.end());
  if (!k.empty()) k[0] = static_cast<std::uint8_t>(k[0] + 1);
  return k;
}

// User and domain as NTLM and TSPasswordCreds carry them: a UPN stays whole with no domain.
std::pair<std::string, std::string> ntlm_names(const UserName& u, const std::string& fallback_domain) {
  switch (u.form) {
    case UserName::Form::DomainPrefix: return {u.account, u.domain};
    case UserName::Form::DomainSuffix: return {u.full, ""};
    case UserName::Form::Plain: break;
  }
  return {u.account, fallback_domain};
}

}  // namespace

// ---- acceptor -------------------------------------------------------------------------------

struct Acceptor::State {
  enum class Phase : std::uint8_t { Negotiate, Authenticate, Credentials, Done, Failed };
  AcceptorConfig cfg;
  ntlm::CandidateSource candidates;
  ntlm::Acceptor ntlm;
  Phase phase = Phase::Negotiate;
  std::uint32_t version = 0;
  bool spnego = false;
  bool mic_required = false;
  bool peer_sent_mic = false;
  base::Bytes mech_types_der;
  ntlm::ClientIdentity identity;
  size_t index = 0;
  std::optional<PasswordCredentials> delegated;

  State(AcceptorConfig c, ntlm::CandidateSource src)
      : cfg(std::move(c)), candidates(std::move(src)), ntlm(cfg.ntlm) {}

  AcceptorStep fail(base::Error e, bool send_error_code = false, std::uint32_t status = ntlm::kStatusLogonFailure) {
    phase = Phase::Failed;
    AcceptorStep s;
    s.kind = AcceptorStep::Kind::Failed;
    // errorCode exists from version 3 on.
    if (send_error_code && version >= 3) {
      TsRequest r;
      r.version = version;
      r.error_code = status;
      s.output = encode_ts_request(r);
    }
    KX_DEBUG(kLogTarget, "CredSSP exchange refused", kv("reason", e.message()), kv("version", version));
    s.error = std::move(e);
    return s;
  }

  AcceptorStep reply(TsRequest r) {
    r.version = version;
    AcceptorStep s;
    s.kind = AcceptorStep::Kind::Reply;
    s.output = encode_ts_request(r);
    return s;
  }

  AcceptorStep feed(base::ByteView bytes) {
    if (phase == Phase::Done || phase == Phase::Failed)
      return fail(base::Error("attempted to feed client request to CredSSP sequence in an unexpected state"));
    auto req = decode_ts_request(bytes);
    if (!req) return fail(std::move(req).take_error().context("TsRequest"));
    if (version == 0) version = std::clamp(req->version, kMinVersion, cfg.max_version);
    if (req->version < kMinVersion)
      return fail(base::Error(fmt::format("CredSSP version {} is not supported", req->version)));
    if (req->error_code) return fail(base::Error("the client ended the exchange: " + status_name(*req->error_code)));
    switch (phase) {
      case Phase::Negotiate: return on_negotiate(*req);
      case Phase::Authenticate: return on_authenticate(*req);
      case Phase::Credentials: return on_credentials(*req);
      default: break;
    }
    return fail(base::Error("attempted to feed client request to CredSSP sequence in an unexpected state"));
  }

  AcceptorStep on_negotiate(const TsRequest& req) {
    if (req.nego_tokens.empty()) return fail(base::Error("the client sent no negotiation token"));
    const base::Bytes& token = req.nego_tokens.front();
    base::Bytes ntlm_token;
    bool first_spnego_reply = false;
    if (ntlm::looks_like_ntlm(token)) {
      ntlm_token = token;
    } else if (spnego::looks_like_init(token)) {
      auto init = spnego::decode_init(token);
      if (!init) return fail(std::move(init).take_error());
      spnego = true;
      first_spnego_reply = true;
      mech_types_der = init->mech_types_der;
      auto it = std::find_if(init->mech_types.begin(), init->mech_types.end(), [](const base::Bytes& m) {
        return std::equal(m.begin(), m.end(), spnego::ntlm_oid().begin(), spnego::ntlm_oid().end());
      });
      if (it == init->mech_types.end()) return fail(base::Error("the client offers no NTLM mechanism"));
      if (it != init->mech_types.begin() || !init->mech_token) {
        // Not the client's first choice (or no optimistic token): select NTLM and ask for its
        // first message. When NTLM was not the first choice, the mechanism list must then be
        // protected by a MIC (a downgrade would otherwise go unnoticed).
        mic_required = it != init->mech_types.begin();
        spnego::NegTokenResp resp;
        resp.state = spnego::NegState::AcceptIncomplete;
        resp.supported_mech = base::Bytes(spnego::ntlm_oid().begin(), spnego::ntlm_oid().end());
        TsRequest r;
        r.nego_tokens.push_back(spnego::encode_resp(resp));
        return reply(std::move(r));
      }
      ntlm_token = *init->mech_token;
    } else if (spnego && spnego::looks_like_resp(token)) {
      auto resp = spnego::decode_resp(token);
      if (!resp) return fail(std::move(resp).take_error());
      if (!resp->response_token) return fail(base::Error("the client sent no NTLM NEGOTIATE"));
      ntlm_token = *resp->response_token;
    } else {
      return fail(base::Error("the negotiation token is neither NTLM nor SPNEGO"));
    }
    auto challenge = ntlm.challenge(ntlm_token);
    if (!challenge) return fail(std::move(challenge).take_error());
    TsRequest r;
    if (spnego) {
      spnego::NegTokenResp resp;
      resp.state = spnego::NegState::AcceptIncomplete;
      if (first_spnego_reply) resp.supported_mech = base::Bytes(spnego::ntlm_oid().begin(), spnego::ntlm_oid().end());
      resp.response_token = std::move(*challenge);
      r.nego_tokens.push_back(spnego::encode_resp(resp));
    } else {
      r.nego_tokens.push_back(std::move(*challenge));
    }
    phase = Phase::Authenticate;
    return reply(std::move(r));
  }

  AcceptorStep on_authenticate(const TsRequest& req) {
    if (req.nego_tokens.empty()) return fail(base::Error("the client sent no NTLM AUTHENTICATE"));
    const base::Bytes& token = req.nego_tokens.front();
    base::Bytes auth_token;
    std::optional<base::Bytes> mic;
    if (spnego && spnego::looks_like_resp(token)) {
      auto resp = spnego::decode_resp(token);
      if (!resp) return fail(std::move(resp).take_error());
      if (resp->state == spnego::NegState::Reject) return fail(base::Error("the client rejected the negotiation"));
      if (!resp->response_token) return fail(base::Error("the client sent no NTLM AUTHENTICATE"));
      auth_token = std::move(*resp->response_token);
      mic = std::move(resp->mech_list_mic);
    } else if (ntlm::looks_like_ntlm(token)) {
      auth_token = token;
    } else {
      return fail(base::Error("the negotiation token is neither NTLM nor SPNEGO"));
    }

    auto accepted = ntlm.authenticate(auth_token, candidates);
    if (!accepted) {
      bool logon = accepted.error().code() == ntlm::kLogonFailureCode;
      return fail(std::move(accepted).take_error(), logon);
    }
    ntlm::Session& session = *ntlm.session();
    if (mic) {
      if (auto st = session.verify(mech_types_der, *mic); !st)
        return fail(base::Error("the SPNEGO mechanism list MIC does not verify"), true);
      peer_sent_mic = true;
    } else if (mic_required) {
      return fail(base::Error("the SPNEGO mechanism list MIC is missing"), true);
    }

    if (!req.pub_key_auth) return fail(base::Error("the client sent no public key proof"));
    auto proof = session.unwrap(*req.pub_key_auth);
    if (!proof) return fail(std::move(proof).take_error().context("public key proof"));
    base::Bytes expected, answer;
    if (version >= 5) {
      if (!req.client_nonce || req.client_nonce->size() != kNonceSize)
        return fail(base::Error("the client nonce is missing or malformed"));
      expected = binding_hash(kClientMagic, *req.client_nonce, cfg.server_public_key);
      answer = binding_hash(kServerMagic, *req.client_nonce, cfg.server_public_key);
    } else {
      expected = cfg.server_public_key;
      answer = incremented(cfg.server_public_key);
    }
    if (!crypto::equal_constant_time(*proof, expected))
      return fail(base::Error("the client's public key proof does not match this server's certificate"));

    identity = accepted->identity;
    index = accepted->candidate_index;
    TsRequest r;
    if (spnego) {
      spnego::NegTokenResp resp;
      resp.state = spnego::NegState::AcceptCompleted;
      if (peer_sent_mic) resp.mech_list_mic = session.sign(mech_types_der);
      r.nego_tokens.push_back(spnego::encode_resp(resp));
    }
    r.pub_key_auth = session.wrap(answer);
    phase = Phase::Credentials;
    return reply(std::move(r));
  }

  AcceptorStep on_credentials(const TsRequest& req) {
    if (!req.auth_info) return fail(base::Error("the client sent no credentials"));
    auto plain = ntlm.session()->unwrap(*req.auth_info);
    if (!plain) return fail(std::move(plain).take_error().context("credentials"));
    auto creds = decode_password_credentials(*plain);
    base::wipe(*plain);
    if (!creds) return fail(std::move(creds).take_error());
    delegated = std::move(*creds);
    phase = Phase::Done;
    AcceptorStep s;
    s.kind = AcceptorStep::Kind::Finished;
    return s;
  }
};

Acceptor::Acceptor(AcceptorConfig config, ntlm::CandidateSource candidates)
    : s_(std::make_unique<State>(std::move(config), std::move(candidates))) {}
Acceptor::~Acceptor() = default;
Acceptor::Acceptor(Acceptor&&) noexcept = default;
Acceptor& Acceptor::operator=(Acceptor&&) noexcept = default;

AcceptorStep Acceptor::feed(base::ByteView ts_request) { return s_->feed(ts_request); }
bool Acceptor::finished() const { return s_->phase == State::Phase::Done; }
const ntlm::ClientIdentity& Acceptor::identity() const { return s_->identity; }
size_t Acceptor::candidate_index() const { return s_->index; }
const std::optional<PasswordCredentials>& Acceptor::delegated() const { return s_->delegated; }
void Acceptor::clear_delegated() { s_->delegated.reset(); }
std::uint32_t Acceptor::negotiated_version() const { return s_->version; }
bool Acceptor::peer_used_spnego() const { return s_->spnego; }

// ---- initiator ------------------------------------------------------------------------------

struct Initiator::State {
  enum class Phase : std::uint8_t { Start, Challenge, PublicKey, Done, Failed };
  InitiatorConfig cfg;
  std::optional<ntlm::Initiator> ntlm;
  Phase phase = Phase::Start;
  std::uint32_t version = 0;
  std::string user, domain;
  base::Bytes mech_types_der;
  std::array<std::uint8_t, kNonceSize> nonce{};

  explicit State(InitiatorConfig c) : cfg(std::move(c)) {}

  base::Result<base::Bytes> start() {
    if (phase != Phase::Start) return base::Error("the CredSSP exchange was already started");
    if (cfg.max_version < kMinVersion || cfg.max_version > kMaxVersion)
      return base::Error(fmt::format("CredSSP version {} is not supported", cfg.max_version));
    auto parsed = KX_TRY(parse_user_name(cfg.user));
    std::tie(user, domain) = ntlm_names(parsed, cfg.domain);
    ntlm::InitiatorConfig nc;
    nc.user = user;
    nc.domain = domain;
    nc.password = cfg.password;
    nc.workstation = cfg.workstation;
    nc.target_spn = cfg.target_spn;
    nc.fixed = cfg.fixed;
    ntlm.emplace(std::move(nc));
    base::Bytes negotiate = KX_TRY(ntlm->negotiate());
    TsRequest r;
    r.version = cfg.max_version;
    if (cfg.spnego) {
      std::vector<base::Bytes> mechs{base::Bytes(spnego::ntlm_oid().begin(), spnego::ntlm_oid().end())};
      mech_types_der = spnego::encode_mech_type_list(mechs);
      r.nego_tokens.push_back(spnego::encode_init(mechs, base::ByteView(negotiate)));
    } else {
      r.nego_tokens.push_back(std::move(negotiate));
    }
    phase = Phase::Challenge;
    return encode_ts_request(r);
  }

  base::Result<InitiatorStep> feed(base::ByteView bytes) {
    auto out = step(bytes);
    if (!out) phase = Phase::Failed;
    return out;
  }

  base::Result<InitiatorStep> step(base::ByteView bytes) {
    if (phase != Phase::Challenge && phase != Phase::PublicKey)
      return base::Error("a TSRequest arrived while the CredSSP exchange expects none");
    auto req = KX_TRY(decode_ts_request(bytes).context("TsRequest"));
    if (req.error_code)
      return base::Error("the server refused the logon: " + status_name(*req.error_code))
          .with_code(static_cast<int>(*req.error_code));
    if (phase == Phase::Challenge) return on_challenge(req);
    return on_public_key(req);
  }

  base::Result<InitiatorStep> on_challenge(const TsRequest& req) {
    version = std::min(std::max(req.version, kMinVersion), cfg.max_version);
    if (req.nego_tokens.empty()) return base::Error("the server sent no NTLM CHALLENGE");
    const base::Bytes& token = req.nego_tokens.front();
    base::Bytes challenge;
    if (ntlm::looks_like_ntlm(token)) {
      challenge = token;
    } else {
      auto resp = KX_TRY(spnego::decode_resp(token));
      if (resp.state == spnego::NegState::Reject) return base::Error("the server rejected the SPNEGO negotiation");
      if (resp.supported_mech && !std::equal(resp.supported_mech->begin(), resp.supported_mech->end(),
                                             spnego::ntlm_oid().begin(), spnego::ntlm_oid().end()))
        return base::Error("the server selected a mechanism other than NTLM");
      if (!resp.response_token) return base::Error("the server sent no NTLM CHALLENGE");
      challenge = std::move(*resp.response_token);
    }
    base::Bytes auth = KX_TRY(ntlm->authenticate(challenge));
    ntlm::Session& session = *ntlm->session();
    TsRequest r;
    r.version = cfg.max_version;
    if (cfg.spnego) {
      spnego::NegTokenResp resp;
      resp.response_token = std::move(auth);
      resp.mech_list_mic = session.sign(mech_types_der);
      r.nego_tokens.push_back(spnego::encode_resp(resp));
    } else {
      r.nego_tokens.push_back(std::move(auth));
    }
    if (version >= 5) {
      KX_TRY(crypto::random_bytes(nonce));
      r.client_nonce = base::Bytes(nonce.begin(), nonce.end());
      r.pub_key_auth = session.wrap(binding_hash(kClientMagic, nonce, cfg.server_public_key));
    } else {
      r.pub_key_auth = session.wrap(cfg.server_public_key);
    }
    phase = Phase::PublicKey;
    return InitiatorStep{encode_ts_request(r), false};
  }

  base::Result<InitiatorStep> on_public_key(const TsRequest& req) {
    ntlm::Session& session = *ntlm->session();
    if (!req.nego_tokens.empty() && spnego::looks_like_resp(req.nego_tokens.front())) {
      auto resp = KX_TRY(spnego::decode_resp(req.nego_tokens.front()));
      if (resp.state == spnego::NegState::Reject) return base::Error("the server rejected the SPNEGO negotiation");
      if (resp.mech_list_mic && cfg.spnego)
        KX_TRY(session.verify(mech_types_der, *resp.mech_list_mic).context("SPNEGO mechanism list MIC"));
    }
    if (!req.pub_key_auth) return base::Error("the server sent no public key proof");
    base::Bytes proof = KX_TRY(session.unwrap(*req.pub_key_auth).context("server public key proof"));
    base::Bytes expected = version >= 5 ? binding_hash(kServerMagic, nonce, cfg.server_public_key)
                                        : incremented(cfg.server_public_key);
    if (!crypto::equal_constant_time(proof, expected))
      return base::Error("the server's public key proof does not match its TLS certificate");

    PasswordCredentials c{domain, user, cfg.password};
    SecretBytes creds = encode_password_credentials(c);
    TsRequest r;
    r.version = cfg.max_version;
    r.auth_info = session.wrap(creds.view());
    base::Bytes out = encode_ts_request(r);
    base::wipe(*r.auth_info);
    phase = Phase::Done;
    return InitiatorStep{std::move(out), true};
  }
};

Initiator::Initiator(InitiatorConfig config) : s_(std::make_unique<State>(std::move(config))) {}
Initiator::~Initiator() = default;
Initiator::Initiator(Initiator&&) noexcept = default;
Initiator& Initiator::operator=(Initiator&&) noexcept = default;

base::Result<base::Bytes> Initiator::start() { return s_->start(); }
base::Result<InitiatorStep> Initiator::feed(base::ByteView ts_request) { return s_->feed(ts_request); }
std::uint32_t Initiator::negotiated_version() const { return s_->version; }

}  // namespace security::credssp
