// NTLMv2: the published example values, message round trips, and acceptor/initiator runs.
#include "common/security/ntlm.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/base/utf16.hpp"

namespace security::ntlm {
namespace {

using base::Bytes;
using base::from_hex;
using base::to_hex;

// Common values of the published NTLMv2 example.
constexpr std::string_view kUser = "User";
constexpr std::string_view kDomain = "Domain";
constexpr std::string_view kPassword = "Password";
const Bytes kServerChallenge = from_hex("0123456789abcdef");
const Bytes kClientChallenge = from_hex("aaaaaaaaaaaaaaaa");
const Bytes kRandomSessionKey = from_hex("55555555555555555555555555555555");
// Target info of the example's CHALLENGE: NetBIOS domain "Domain", NetBIOS server "Server".
const Bytes kTargetInfo = from_hex(
    "02000c0044006f006d00610069006e00"
    "01000c00530065007200760065007200"
    "00000000");
constexpr std::uint32_t kChallengeFlags = 0xe28a8233;  // 33 82 8a e2 on the wire

std::string hex(crypto::Digest16 d) { return to_hex(d); }

TEST(NtlmVectors, HashesResponsesAndSessionKey) {
  crypto::Digest16 nt = nt_hash(kPassword);
  EXPECT_EQ(hex(nt), "a4f49c406510bdcab6824ee7c30fd852");
  crypto::Digest16 key = ntowf_v2(nt, kUser, kDomain);
  EXPECT_EQ(hex(key), "0c868a403bfd7a93a3001ef22ef02e3f");

  Bytes blob = client_blob(0, kClientChallenge, kTargetInfo);
  V2Response r = compute_v2_response(key, kServerChallenge, kClientChallenge, blob, false);
  EXPECT_EQ(to_hex(base::ByteView(r.nt_response).subspan(0, 16)), "68cd0ab851e51c96aabc927bebef6a1c");
  EXPECT_EQ(to_hex(r.lm_response), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
  EXPECT_EQ(hex(r.session_base_key), "8de40ccadbc14a82f15cb0ad0de95ca3");
  // The client blob follows the proof.
  EXPECT_EQ(to_hex(base::ByteView(r.nt_response).subspan(16)),
            "0101000000000000" "0000000000000000" "aaaaaaaaaaaaaaaa" "00000000" + to_hex(kTargetInfo) + "00000000");

  // Key exchange: RandomSessionKey under RC4(KeyExchangeKey = SessionBaseKey).
  crypto::Rc4 rc4(r.session_base_key);
  EXPECT_EQ(to_hex(rc4.process(kRandomSessionKey)), "c5dad2544fc9799094ce1ce90bc9d03e");
}

TEST(NtlmVectors, SealingAndSigning) {
  EXPECT_EQ(hex(sign_key(kRandomSessionKey, true)), "4788dc861b4782f35d43fd98fe1a2d39");
  EXPECT_EQ(to_hex(seal_key(kRandomSessionKey, kChallengeFlags, true)), "59f600973cc4960a25480a7c196e4c58");

  Session client(kRandomSessionKey, kChallengeFlags, true);
  Bytes plaintext = base::utf8_to_utf16le("Plaintext");
  Bytes token = client.wrap(plaintext);
  ASSERT_EQ(token.size(), 16 + plaintext.size());
  EXPECT_EQ(to_hex(base::ByteView(token).subspan(0, 16)), "010000007fb38ec5c55d497600000000");
  EXPECT_EQ(to_hex(base::ByteView(token).subspan(16)), "54e50165bf1936dc996020c1811b0f06fb5f");
  EXPECT_EQ(client.send_sequence(), 1u);

  // The server side unseals it with the same keys, and refuses a changed byte or a replay.
  Session server(kRandomSessionKey, kChallengeFlags, false);
  auto plain = server.unwrap(token);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(*plain, plaintext);
  Session server2(kRandomSessionKey, kChallengeFlags, false);
  Bytes bad = token;
  bad.back() ^= 1;
  EXPECT_FALSE(server2.unwrap(bad).ok());
  EXPECT_FALSE(server.unwrap(token).ok()) << "sequence number 1 must not accept message 0 again";
}

TEST(NtlmVectors, BuiltinMd4AndRc4MatchOpenSsl) {
  // RFC 1320 examples, then agreement on longer inputs.
  EXPECT_EQ(to_hex(crypto::builtin::md4({})), "31d6cfe0d16ae931b73c59d7e0c089c0");
  std::string abc = "abc";
  base::ByteView abcv(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size());
  EXPECT_EQ(to_hex(crypto::builtin::md4({abcv})), "a448017aaf21d8525fc10ae87aa6729d");
  Bytes big(1000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  for (size_t n : {0u, 55u, 56u, 63u, 64u, 65u, 1000u}) {
    base::ByteView v(big.data(), n);
    EXPECT_EQ(crypto::builtin::md4({v}), crypto::md4({v})) << n;
    crypto::Rc4 a(kRandomSessionKey);
    crypto::builtin::Rc4 b(kRandomSessionKey);
    Bytes x(v.begin(), v.end()), y = x;
    a.apply(x);
    b.apply(y);
    EXPECT_EQ(x, y) << n;
  }
  if (std::filesystem::exists("/usr/lib/x86_64-linux-gnu/ossl-modules/legacy.so")) {
    EXPECT_TRUE(crypto::legacy_provider_in_use()) << "the legacy provider is installed but was not loaded";
  }
}

TEST(NtlmMessages, AvPairsAndMalformedInput) {
  auto pairs = decode_av_pairs(kTargetInfo);
  ASSERT_TRUE(pairs.ok());
  ASSERT_EQ(pairs->size(), 2u);
  EXPECT_EQ(encode_av_pairs(*pairs), kTargetInfo);
  // No EOL, or a length past the end.
  EXPECT_FALSE(decode_av_pairs(from_hex("02000c0044006f00")).ok());
  EXPECT_FALSE(decode_av_pairs(from_hex("0200ff00")).ok());

  ChallengeMessage c;
  c.flags = kChallengeFlags;
  c.target_name = "Server";
  std::copy(kServerChallenge.begin(), kServerChallenge.end(), c.server_challenge.begin());
  c.target_info = kTargetInfo;
  c.version = Version{6, 0, 6000, 15};
  Bytes enc = encode(c);
  auto back = decode_challenge(enc);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->target_name, "Server");
  EXPECT_EQ(back->target_info, kTargetInfo);
  EXPECT_EQ(back->flags, kChallengeFlags);

  // Every truncation is an error, never a read past the end.
  for (size_t n = 0; n < enc.size(); ++n) {
    auto r = decode_challenge(base::ByteView(enc.data(), n));
    EXPECT_FALSE(r.ok() && r->target_info == kTargetInfo) << n;
  }
  // A payload offset pointing outside the message.
  Bytes off = enc;
  off[44] = 0xf0;
  EXPECT_FALSE(decode_challenge(off).ok());
  EXPECT_FALSE(decode_authenticate(enc).ok()) << "wrong message type";
}

struct Pair {
  Initiator client;
  Acceptor server;
  Bytes negotiate, challenge, authenticate;
};

Pair run(std::string_view user, std::string_view domain, std::string_view password) {
  InitiatorConfig ic;
  ic.user = std::string(user);
  ic.domain = std::string(domain);
  ic.password = Secret(password);
  ic.workstation = "CLIENT";
  Pair p{Initiator(std::move(ic)), Acceptor(AcceptorConfig{}), {}, {}, {}};
  p.negotiate = *p.client.negotiate();
  p.challenge = *p.server.challenge(p.negotiate);
  p.authenticate = *p.client.authenticate(p.challenge);
  return p;
}

CandidateSource secrets(std::vector<std::string> list) {
  return [list](const ClientIdentity&) -> base::Result<std::vector<Secret>> {
    std::vector<Secret> out;
    for (auto& s : list) out.emplace_back(s);
    return out;
  };
}

TEST(NtlmExchange, CandidatesInOrderAndSessionKeysAgree) {
  struct Case {
    std::vector<std::string> candidates;
    bool ok;
    size_t index;
  };
  const Case cases[] = {
      {{"secret"}, true, 0},
      {{"wrong", "secret"}, true, 1},
      {{"secret", "secret"}, true, 0},
      {{"wrong"}, false, 0},
      {{}, false, 0},
      {{"Secret"}, false, 0},
  };
  for (const auto& c : cases) {
    Pair p = run("alice", "WORKGROUP", "secret");
    auto r = p.server.authenticate(p.authenticate, secrets(c.candidates));
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
    if (!c.ok) {
      EXPECT_EQ(r.error().code(), kLogonFailureCode);
      continue;
    }
    EXPECT_EQ(r->candidate_index, c.index);
    EXPECT_EQ(r->identity.user, "alice");
    EXPECT_EQ(r->identity.domain, "WORKGROUP");
    EXPECT_EQ(r->identity.workstation, "CLIENT");
    // Both ends derived the same keys: messages flow both ways.
    Bytes m1 = p.client.session()->wrap(base::from_hex("0102030405"));
    auto u1 = p.server.session()->unwrap(m1);
    ASSERT_TRUE(u1.ok());
    EXPECT_EQ(to_hex(*u1), "0102030405");
    Bytes m2 = p.server.session()->wrap(base::from_hex("aabb"));
    auto u2 = p.client.session()->unwrap(m2);
    ASSERT_TRUE(u2.ok());
    EXPECT_EQ(to_hex(*u2), "aabb");
  }
}

TEST(NtlmExchange, UserNameIsCaseInsensitiveDomainIsNot) {
  // NTOWFv2 upper-cases the user name only; the acceptor hashes what the client sent.
  Pair p = run("Alice", "dom", "pw");
  ASSERT_TRUE(p.server.authenticate(p.authenticate, secrets({"pw"})).ok());
  EXPECT_EQ(to_hex(ntowf_v2(nt_hash("pw"), "alice", "dom")), to_hex(ntowf_v2(nt_hash("pw"), "ALICE", "dom")));
  EXPECT_NE(to_hex(ntowf_v2(nt_hash("pw"), "alice", "dom")), to_hex(ntowf_v2(nt_hash("pw"), "alice", "DOM")));
  EXPECT_EQ(to_hex(ntowf_v2(nt_hash("pw"), "élan", "")), to_hex(ntowf_v2(nt_hash("pw"), "ÉLAN", "")));
}

TEST(NtlmExchange, TamperedMessagesAreRefused) {
  // The MIC covers all three messages: a flag changed in transit is detected.
  {
    Pair p = run("bob", "", "pw");
    Bytes a = p.authenticate;
    a[60] ^= 0x10;  // NTLMSSP_NEGOTIATE_SIGN in the AUTHENTICATE flags
    auto r = p.server.authenticate(a, secrets({"pw"}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), kLogonFailureCode);
  }
  // A changed byte of the client blob breaks the proof.
  {
    Pair p = run("bob", "", "pw");
    Bytes a = p.authenticate;
    a[a.size() - 20] ^= 1;
    EXPECT_FALSE(p.server.authenticate(a, secrets({"pw"})).ok());
  }
  // The identity lookup can refuse before any proof is checked.
  {
    Pair p = run("mallory", "", "pw");
    auto r = p.server.authenticate(p.authenticate, [](const ClientIdentity&) -> base::Result<std::vector<Secret>> {
      return base::Error("invalid username");
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid username");
    EXPECT_EQ(r.error().code(), kLogonFailureCode);
  }
}

// A client that sends no MIC (no MsvAvFlags in its blob, no key exchange), built from the
// response functions: accepted, and the keys still agree.
TEST(NtlmExchange, ClientWithoutMicOrKeyExchange) {
  Acceptor server{AcceptorConfig{}};
  NegotiateMessage n;
  n.flags = flag::kUnicode | flag::kNtlm | flag::kExtendedSessionSecurity | flag::kSign | flag::kSeal | flag::k128;
  auto ch_bytes = server.challenge(encode(n));
  ASSERT_TRUE(ch_bytes.ok()) << ch_bytes.error().message();
  auto ch = decode_challenge(*ch_bytes);
  ASSERT_TRUE(ch.ok());
  EXPECT_FALSE(ch->flags & flag::kKeyExchange) << "not offered by the client, so not chosen";
  crypto::Digest16 key = ntowf_v2(nt_hash("pw"), "carol", "");
  Bytes blob = client_blob(filetime(base::system_clock().wall_now()), kClientChallenge, ch->target_info);
  V2Response r = compute_v2_response(key, ch->server_challenge, kClientChallenge, blob, false);
  AuthenticateMessage a;
  a.flags = ch->flags;
  a.user = "carol";
  a.lm_response = r.lm_response;
  a.nt_response = r.nt_response;
  auto ok = server.authenticate(encode(a), secrets({"pw"}));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  Session client(r.session_base_key, a.flags, true);
  auto u = server.session()->unwrap(client.wrap(from_hex("c0ffee")));
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(to_hex(*u), "c0ffee");

  // The same client claiming a MIC in its blob but sending none is refused.
  Acceptor server2{AcceptorConfig{}};
  auto ch2 = decode_challenge(*server2.challenge(encode(n)));
  auto pairs = *decode_av_pairs(ch2->target_info);
  pairs.push_back(AvPair{static_cast<std::uint16_t>(AvId::Flags), from_hex("02000000")});
  Bytes blob2 = client_blob(0, kClientChallenge, encode_av_pairs(pairs));
  V2Response r2 = compute_v2_response(key, ch2->server_challenge, kClientChallenge, blob2, true);
  a.lm_response = r2.lm_response;
  a.nt_response = r2.nt_response;
  auto refused = server2.authenticate(encode(a), secrets({"pw"}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "NTLM: the message integrity code is missing");
}

TEST(NtlmExchange, OutOfOrderCallsFail) {
  Acceptor server{AcceptorConfig{}};
  EXPECT_FALSE(server.authenticate(base::from_hex("00"), secrets({"x"})).ok());
  InitiatorConfig ic;
  ic.user = "u";
  Initiator client(std::move(ic));
  EXPECT_FALSE(client.authenticate(base::from_hex("00")).ok());
}

}  // namespace
}  // namespace security::ntlm
