// NTLMv2 authentication, MIC, key exchange and session security (see ntlm.hpp).
#include "common/security/ntlm.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/base/utf16.hpp"

namespace security::ntlm {
namespace {

constexpr std::string_view kC2SSign = "session key to client-to-server signing key magic constant";
constexpr std::string_view kS2CSign = "session key to server-to-client signing key magic constant";
constexpr std::string_view kC2SSeal = "session key to client-to-server sealing key magic constant";
constexpr std::string_view kS2CSeal = "session key to server-to-client sealing key magic constant";

// The magic constants are hashed with their terminating NUL.
base::ByteView with_nul(std::string_view s) {
  return base::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size() + 1);
}

base::Error logon_failure(std::string message) {
  return base::Error(std::move(message)).with_code(kLogonFailureCode);
}

template <size_t N>
void wipe(std::array<std::uint8_t, N>& a) {
  base::wipe(a.data(), a.size());
}

constexpr std::uint32_t kOurFlags = flag::k56 | flag::kKeyExchange | flag::k128 | flag::kVersion |
                                    flag::kExtendedSessionSecurity | flag::kAlwaysSign | flag::kNtlm |
                                    flag::kSeal | flag::kSign | flag::kRequestTarget | flag::kUnicode;

}  // namespace

std::u16string to_upper(std::u16string s) {
  for (auto& c : s) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 0x20);
    else if (c >= 0xe0 && c <= 0xfe && c != 0xf7) c = static_cast<char16_t>(c - 0x20);
    else if (c == 0xff) c = 0x178;
    else if (c >= 0x3b1 && c <= 0x3c9 && c != 0x3c2) c = static_cast<char16_t>(c - 0x20);
    else if (c >= 0x430 && c <= 0x44f) c = static_cast<char16_t>(c - 0x20);
    else if (c >= 0x450 && c <= 0x45f) c = static_cast<char16_t>(c - 0x50);
  }
  return s;
}

std::uint64_t filetime(base::WallTime t) {
  auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100;
  return static_cast<std::uint64_t>(ticks) + 116444736000000000ull;
}

crypto::Digest16 nt_hash(std::string_view password) {
  base::Bytes u = base::utf8_to_utf16le(password);
  crypto::Digest16 h = crypto::md4({u});
  base::wipe(u);
  return h;
}

crypto::Digest16 ntowf_v2(base::ByteView hash, std::string_view user, std::string_view domain) {
  std::u16string text = to_upper(base::utf8_to_utf16(user)) + base::utf8_to_utf16(domain);
  base::Bytes le;
  le.reserve(text.size() * 2);
  for (char16_t c : text) {
    le.push_back(static_cast<std::uint8_t>(c));
    le.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return crypto::hmac_md5(hash, {le});
}

base::Bytes client_blob(std::uint64_t timestamp, base::ByteView client_challenge, base::ByteView av_pairs) {
  base::ByteWriter w;
  w.u8(1);  // RespType
  w.u8(1);  // HiRespType
  w.zeros(6);
  w.u64le(timestamp);
  w.bytes(client_challenge);
  w.zeros(4);
  w.bytes(av_pairs);
  w.zeros(4);
  return w.take();
}

V2Response compute_v2_response(base::ByteView key, base::ByteView server_challenge,
                               base::ByteView client_challenge, base::ByteView blob, bool zero_lm) {
  V2Response r;
  crypto::Digest16 proof = crypto::hmac_md5(key, {server_challenge, blob});
  r.nt_response.assign(proof.begin(), proof.end());
  r.nt_response.insert(r.nt_response.end(), blob.begin(), blob.end());
  if (zero_lm) {
    r.lm_response.assign(24, 0);
  } else {
    crypto::Digest16 lm = crypto::hmac_md5(key, {server_challenge, client_challenge});
    r.lm_response.assign(lm.begin(), lm.end());
    r.lm_response.insert(r.lm_response.end(), client_challenge.begin(), client_challenge.end());
  }
  r.session_base_key = crypto::hmac_md5(key, {proof});
  return r;
}

crypto::Digest16 sign_key(base::ByteView exported, bool client_to_server) {
  return crypto::md5({exported, with_nul(client_to_server ? kC2SSign : kS2CSign)});
}

base::Bytes seal_key(base::ByteView exported, std::uint32_t flags, bool client_to_server) {
  size_t n = (flags & flag::k128) ? 16 : (flags & flag::k56) ? 7 : 5;
  n = std::min(n, exported.size());
  crypto::Digest16 k = crypto::md5({exported.subspan(0, n), with_nul(client_to_server ? kC2SSeal : kS2CSeal)});
  base::Bytes out(k.begin(), k.end());
  wipe(k);
  return out;
}

namespace {
crypto::Rc4 seal_stream(base::ByteView exported, std::uint32_t flags, bool c2s) {
  base::Bytes k = seal_key(exported, flags, c2s);
  crypto::Rc4 rc4(k);
  base::wipe(k);
  return rc4;
}
SecretBytes sign_bytes(base::ByteView exported, bool c2s) {
  crypto::Digest16 k = sign_key(exported, c2s);
  SecretBytes s{base::ByteView(k)};
  wipe(k);
  return s;
}
}  // namespace

Session::Session(base::ByteView exported, std::uint32_t flags, bool initiator)
    : flags_(flags),
      send_sign_(sign_bytes(exported, initiator)),
      recv_sign_(sign_bytes(exported, !initiator)),
      send_seal_(seal_stream(exported, flags, initiator)),
      recv_seal_(seal_stream(exported, flags, !initiator)) {}

std::array<std::uint8_t, 16> Session::mac(crypto::Rc4& rc4, base::ByteView key, std::uint32_t seq,
                                          base::ByteView message) const {
  std::uint8_t seq_le[4] = {static_cast<std::uint8_t>(seq), static_cast<std::uint8_t>(seq >> 8),
                            static_cast<std::uint8_t>(seq >> 16), static_cast<std::uint8_t>(seq >> 24)};
  crypto::Digest16 h = crypto::hmac_md5(key, {base::ByteView(seq_le, 4), message});
  std::array<std::uint8_t, 16> sig{};
  sig[0] = 1;  // Version
  std::copy(h.begin(), h.begin() + 8, sig.begin() + 4);
  if (flags_ & flag::kKeyExchange) rc4.apply(std::span<std::uint8_t>(sig.data() + 4, 8));
  std::copy(seq_le, seq_le + 4, sig.begin() + 12);
  wipe(h);
  return sig;
}

base::Bytes Session::wrap(base::ByteView plaintext) {
  base::Bytes out(16 + plaintext.size());
  std::copy(plaintext.begin(), plaintext.end(), out.begin() + 16);
  send_seal_.apply(std::span<std::uint8_t>(out.data() + 16, plaintext.size()));
  auto sig = mac(send_seal_, send_sign_.view(), send_seq_++, plaintext);
  std::copy(sig.begin(), sig.end(), out.begin());
  return out;
}

base::Result<base::Bytes> Session::unwrap(base::ByteView token) {
  if (token.size() < 16) return base::Error(fmt::format("sealed message of {} bytes is too short", token.size()));
  base::Bytes plain(token.begin() + 16, token.end());
  recv_seal_.apply(plain);
  auto expected = mac(recv_seal_, recv_sign_.view(), recv_seq_++, plain);
  if (!crypto::equal_constant_time(expected, token.subspan(0, 16))) {
    base::wipe(plain);
    return base::Error("the signature of the sealed message does not verify");
  }
  return plain;
}

base::Bytes Session::sign(base::ByteView message) {
  auto sig = mac(send_seal_, send_sign_.view(), send_seq_++, message);
  return base::Bytes(sig.begin(), sig.end());
}

base::Status Session::verify(base::ByteView message, base::ByteView signature) {
  auto expected = mac(recv_seal_, recv_sign_.view(), recv_seq_++, message);
  if (!crypto::equal_constant_time(expected, signature)) return base::Error("the message signature does not verify");
  return {};
}

// ---------------------------------------------------------------------------------------------

Initiator::Initiator(InitiatorConfig config) : cfg_(std::move(config)) {}
Initiator::~Initiator() = default;

base::Result<base::Bytes> Initiator::negotiate() {
  NegotiateMessage m;
  m.flags = kOurFlags | flag::kOem;
  m.version = Version{};
  negotiate_msg_ = encode(m);
  return negotiate_msg_;
}

base::Result<base::Bytes> Initiator::authenticate(base::ByteView challenge_bytes) {
  if (negotiate_msg_.empty()) return base::Error("NTLM: AUTHENTICATE requested before NEGOTIATE");
  auto ch = KX_TRY(decode_challenge(challenge_bytes));
  if (!(ch.flags & flag::kUnicode)) return base::Error("NTLM: the server does not offer Unicode");
  if (!(ch.flags & flag::kExtendedSessionSecurity))
    return base::Error("NTLM: the server does not offer extended session security");
  std::uint32_t flags = (kOurFlags & ch.flags) | flag::kNtlm | flag::kUnicode | flag::kExtendedSessionSecurity;

  auto server_pairs = KX_TRY(decode_av_pairs(ch.target_info).context("NTLM CHALLENGE"));
  std::vector<AvPair> pairs;
  std::uint32_t av_flags = 0;
  const AvPair* ts = find_av(server_pairs, AvId::Timestamp);
  for (auto& p : server_pairs) {
    if (p.id == static_cast<std::uint16_t>(AvId::Flags)) {
      if (p.value.size() == 4)
        av_flags = std::uint32_t(p.value[0]) | std::uint32_t(p.value[1]) << 8 | std::uint32_t(p.value[2]) << 16 |
                   std::uint32_t(p.value[3]) << 24;
      continue;
    }
    pairs.push_back(p);
  }
  // A server that sends its time gets the MIC (and no LM response).
  bool use_mic = ts != nullptr;
  std::uint64_t timestamp = 0;
  if (cfg_.fixed.timestamp) timestamp = *cfg_.fixed.timestamp;
  else if (ts && ts->value.size() == 8) {
    for (int i = 7; i >= 0; --i) timestamp = (timestamp << 8) | ts->value[static_cast<size_t>(i)];
  } else {
    timestamp = filetime(base::system_clock().wall_now());
  }
  if (use_mic) av_flags |= kAvFlagMicPresent;
  if (av_flags) {
    AvPair f{static_cast<std::uint16_t>(AvId::Flags), {}};
    for (int i = 0; i < 4; ++i) f.value.push_back(static_cast<std::uint8_t>(av_flags >> (8 * i)));
    pairs.push_back(std::move(f));
  }
  if (!cfg_.target_spn.empty())
    pairs.push_back(AvPair{static_cast<std::uint16_t>(AvId::TargetName), base::utf8_to_utf16le(cfg_.target_spn)});

  std::array<std::uint8_t, 8> cc{};
  if (cfg_.fixed.client_challenge) cc = *cfg_.fixed.client_challenge;
  else KX_TRY(crypto::random_bytes(cc));

  crypto::Digest16 hash = nt_hash(cfg_.password.view());
  crypto::Digest16 key = ntowf_v2(hash, cfg_.user, cfg_.domain);
  wipe(hash);
  base::Bytes blob = client_blob(timestamp, cc, encode_av_pairs(pairs));
  V2Response resp = compute_v2_response(key, ch.server_challenge, cc, blob, use_mic);
  wipe(key);

  // KXKEY is SessionBaseKey for NTLMv2; with key exchange a random key is sent under RC4.
  std::array<std::uint8_t, 16> exported{};
  AuthenticateMessage a;
  if (flags & flag::kKeyExchange) {
    if (cfg_.fixed.random_session_key) exported = *cfg_.fixed.random_session_key;
    else KX_TRY(crypto::random_bytes(exported));
    crypto::Rc4 rc4(resp.session_base_key);
    a.encrypted_random_session_key = rc4.process(exported);
  } else {
    exported = resp.session_base_key;
  }
  wipe(resp.session_base_key);
  a.lm_response = std::move(resp.lm_response);
  a.nt_response = std::move(resp.nt_response);
  a.domain = cfg_.domain;
  a.user = cfg_.user;
  a.workstation = cfg_.workstation;
  a.flags = flags;
  a.version = Version{};
  if (use_mic) a.mic = std::array<std::uint8_t, 16>{};
  base::Bytes out = encode(a);
  if (use_mic) {
    crypto::Digest16 mic = crypto::hmac_md5(exported, {negotiate_msg_, challenge_bytes, out});
    std::copy(mic.begin(), mic.end(), out.begin() + kMicOffset);
  }
  exported_ = SecretBytes(base::ByteView(exported));
  session_.emplace(exported, flags, true);
  wipe(exported);
  return out;
}

// ---------------------------------------------------------------------------------------------

Acceptor::Acceptor(AcceptorConfig config) : cfg_(std::move(config)) {}
Acceptor::~Acceptor() = default;

base::Result<base::Bytes> Acceptor::challenge(base::ByteView negotiate_bytes) {
  auto neg = KX_TRY(decode_negotiate(negotiate_bytes));
  if (!(neg.flags & flag::kUnicode)) return base::Error("NTLM: the client does not offer Unicode");
  if (!(neg.flags & flag::kExtendedSessionSecurity))
    return base::Error("NTLM: the client does not offer extended session security");
  negotiate_msg_.assign(negotiate_bytes.begin(), negotiate_bytes.end());

  if (cfg_.fixed.server_challenge) server_challenge_ = *cfg_.fixed.server_challenge;
  else KX_TRY(crypto::random_bytes(server_challenge_));

  constexpr std::uint32_t kMirrored = flag::k56 | flag::kKeyExchange | flag::k128 | flag::kSeal | flag::kSign |
                                      flag::kAlwaysSign | flag::kRequestTarget;
  ChallengeMessage m;
  m.flags = (neg.flags & kMirrored) | flag::kUnicode | flag::kNtlm | flag::kTargetInfo | flag::kTargetTypeServer |
            flag::kExtendedSessionSecurity;
  m.target_name = cfg_.nb_computer_name;
  m.server_challenge = server_challenge_;
  m.version = Version{};
  const base::Clock& clock = cfg_.clock ? *cfg_.clock : base::system_clock();
  std::uint64_t now = cfg_.fixed.timestamp.value_or(filetime(clock.wall_now()));
  std::vector<AvPair> pairs;
  auto text = [&](AvId id, const std::string& s) {
    if (!s.empty()) pairs.push_back(AvPair{static_cast<std::uint16_t>(id), base::utf8_to_utf16le(s)});
  };
  text(AvId::NbDomainName, cfg_.nb_domain_name);
  text(AvId::NbComputerName, cfg_.nb_computer_name);
  text(AvId::DnsDomainName, cfg_.dns_domain_name);
  text(AvId::DnsComputerName, cfg_.dns_computer_name);
  AvPair t{static_cast<std::uint16_t>(AvId::Timestamp), {}};
  for (int i = 0; i < 8; ++i) t.value.push_back(static_cast<std::uint8_t>(now >> (8 * i)));
  pairs.push_back(std::move(t));
  m.target_info = encode_av_pairs(pairs);
  challenge_flags_ = m.flags;
  challenge_msg_ = encode(m);
  return challenge_msg_;
}

base::Result<Accepted> Acceptor::authenticate(base::ByteView auth_bytes, const CandidateSource& candidates) {
  if (challenge_msg_.empty()) return base::Error("NTLM: AUTHENTICATE received before a CHALLENGE was sent");
  auto a = KX_TRY(decode_authenticate(auth_bytes));
  if (a.user.empty() && a.nt_response.empty()) return logon_failure("NTLM: anonymous logon is not accepted");
  if (a.nt_response.size() == 24) return logon_failure("NTLM: NTLMv1 responses are not accepted");
  // NTProofStr (16) and the fixed part of the blob (28) before its AV pairs.
  if (a.nt_response.size() < 16 + 28 + 4) return logon_failure("NTLM: the NTLMv2 response is too short");
  if (!(a.flags & flag::kExtendedSessionSecurity))
    return logon_failure("NTLM: extended session security was not negotiated");
  if ((a.flags & flag::kKeyExchange) && a.encrypted_random_session_key.size() != 16)
    return logon_failure("NTLM: the encrypted session key is missing");

  base::ByteView nt(a.nt_response);
  base::ByteView proof = nt.subspan(0, 16), blob = nt.subspan(16);
  if (blob[0] != 1) return logon_failure("NTLM: unknown NTLMv2 response version");
  auto client_pairs = decode_av_pairs(blob.subspan(28));
  if (!client_pairs) return logon_failure("NTLM: the client's target info is malformed");
  bool mic_expected = false;
  if (const AvPair* f = find_av(*client_pairs, AvId::Flags); f && f->value.size() == 4)
    mic_expected = f->value[0] & kAvFlagMicPresent;
  if (mic_expected && !a.mic) return logon_failure("NTLM: the message integrity code is missing");

  ClientIdentity id{a.user, a.domain, a.workstation};
  auto list = candidates(id);
  if (!list) return std::move(list).take_error().with_code(kLogonFailureCode);

  for (size_t i = 0; i < list->size(); ++i) {
    crypto::Digest16 hash = nt_hash((*list)[i].view());
    crypto::Digest16 key = ntowf_v2(hash, a.user, a.domain);
    wipe(hash);
    crypto::Digest16 expected = crypto::hmac_md5(key, {server_challenge_, blob});
    bool match = crypto::equal_constant_time(expected, proof);
    if (!match) {
      wipe(key);
      continue;
    }
    crypto::Digest16 base_key = crypto::hmac_md5(key, {proof});
    wipe(key);
    std::array<std::uint8_t, 16> exported{};
    if (a.flags & flag::kKeyExchange) {
      crypto::Rc4 rc4(base_key);
      std::copy(a.encrypted_random_session_key.begin(), a.encrypted_random_session_key.end(), exported.begin());
      rc4.apply(exported);
    } else {
      exported = base_key;
    }
    wipe(base_key);
    if (mic_expected) {
      base::Bytes zeroed(auth_bytes.begin(), auth_bytes.end());
      std::fill(zeroed.begin() + kMicOffset, zeroed.begin() + kMicOffset + 16, 0);
      crypto::Digest16 mic = crypto::hmac_md5(exported, {negotiate_msg_, challenge_msg_, zeroed});
      if (!crypto::equal_constant_time(mic, *a.mic)) {
        wipe(exported);
        return logon_failure("NTLM: the message integrity code does not match");
      }
    }
    session_.emplace(exported, a.flags, false);
    wipe(exported);
    return Accepted{std::move(id), i};
  }
  return logon_failure("NTLM: the credentials do not match");
}

}  // namespace security::ntlm
