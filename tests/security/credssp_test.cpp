// CredSSP: TSRequest encoding and framing, and our initiator against our acceptor in-process.
#include "common/security/credssp.hpp"

#include <gtest/gtest.h>

#include "common/security/crypto.hpp"
#include "common/security/spnego.hpp"

namespace security::credssp {
namespace {

using base::Bytes;
using base::from_hex;
using base::to_hex;

const Bytes kServerKey = from_hex("3082010a0282010100c0ffee0123456789abcdef0203010001");
const std::string kToken = "0123456789abcdef0123456789abcdef-token";

ntlm::CandidateSource password_then_token(std::string password) {
  return [password](const ntlm::ClientIdentity& id) -> base::Result<std::vector<Secret>> {
    std::string_view user = id.user;
    if (user != "alice" && user != "alice@example.test") return base::Error("invalid username");
    std::vector<Secret> out;
    out.emplace_back(password);
    out.emplace_back(kToken);
    return out;
  };
}

struct Outcome {
  bool client_ok = false;
  bool server_finished = false;
  std::optional<base::Error> client_error;
  std::optional<base::Error> server_error;
  Bytes server_error_reply;
  size_t candidate = 99;
  std::optional<PasswordCredentials> delegated;
  std::uint32_t client_version = 0, server_version = 0;
  bool server_saw_spnego = false;
  int round_trips = 0;
};

// Runs one exchange through the byte interfaces, as a TLS stream would carry it.
Outcome exchange(InitiatorConfig ic, AcceptorConfig ac, ntlm::CandidateSource src) {
  Outcome o;
  Initiator client(std::move(ic));
  Acceptor server(std::move(ac), std::move(src));
  auto first = client.start();
  if (!first) {
    o.client_error = first.error();
    return o;
  }
  Bytes to_server = *first;
  for (int i = 0; i < 6; ++i) {
    // The frame size helper must agree with the encoder.
    auto size = ts_request_frame_size(to_server);
    EXPECT_TRUE(size.ok() && *size && **size == to_server.size());
    AcceptorStep s = server.feed(to_server);
    if (s.kind == AcceptorStep::Kind::Failed) {
      o.server_error = s.error;
      o.server_error_reply = s.output;
      if (!s.output.empty()) {
        auto r = client.feed(s.output);
        if (!r) o.client_error = r.error();
      }
      break;
    }
    if (s.kind == AcceptorStep::Kind::Finished) {
      o.server_finished = true;
      o.candidate = server.candidate_index();
      o.delegated = server.delegated();
      break;
    }
    ++o.round_trips;
    auto r = client.feed(s.output);
    if (!r) {
      o.client_error = r.error();
      break;
    }
    to_server = r->output;
    if (r->done) o.client_ok = true;
  }
  o.client_version = client.negotiated_version();
  o.server_version = server.negotiated_version();
  o.server_saw_spnego = server.peer_used_spnego();
  return o;
}

InitiatorConfig client_config(std::string user, std::string password, std::uint32_t version, bool spnego) {
  InitiatorConfig c;
  c.user = std::move(user);
  c.password = Secret(password);
  c.workstation = "CLIENT";
  c.server_public_key = kServerKey;
  c.max_version = version;
  c.spnego = spnego;
  return c;
}

AcceptorConfig server_config(std::uint32_t version = kMaxVersion) {
  AcceptorConfig a;
  a.server_public_key = kServerKey;
  a.max_version = version;
  return a;
}

class EveryVersion : public ::testing::TestWithParam<std::tuple<std::uint32_t, bool>> {};

TEST_P(EveryVersion, RightPasswordWrongPasswordAndToken) {
  auto [version, spnego] = GetParam();
  {
    Outcome o = exchange(client_config("alice", "s3cret", version, spnego), server_config(), password_then_token("s3cret"));
    ASSERT_FALSE(o.client_error) << o.client_error->to_string();
    ASSERT_FALSE(o.server_error) << o.server_error->to_string();
    EXPECT_TRUE(o.client_ok);
    EXPECT_TRUE(o.server_finished);
    EXPECT_EQ(o.candidate, 0u);
    EXPECT_EQ(o.round_trips, 2);
    EXPECT_EQ(o.client_version, version);
    EXPECT_EQ(o.server_version, version);
    EXPECT_EQ(o.server_saw_spnego, spnego);
    ASSERT_TRUE(o.delegated);
    EXPECT_EQ(o.delegated->user, "alice");
    EXPECT_EQ(o.delegated->password.view(), "s3cret");
  }
  {
    // The token is the second candidate: accepted when the password does not match.
    Outcome o = exchange(client_config("alice", kToken, version, spnego), server_config(), password_then_token("s3cret"));
    ASSERT_FALSE(o.server_error) << o.server_error->to_string();
    EXPECT_TRUE(o.server_finished);
    EXPECT_EQ(o.candidate, 1u);
  }
  {
    Outcome o = exchange(client_config("alice", "wrong", version, spnego), server_config(), password_then_token("s3cret"));
    EXPECT_FALSE(o.server_finished);
    ASSERT_TRUE(o.server_error);
    EXPECT_EQ(o.server_error->code(), ntlm::kLogonFailureCode);
    EXPECT_EQ(o.server_error->message(), "NTLM: the credentials do not match");
    if (version >= 3) {
      // The error TSRequest carries STATUS_LOGON_FAILURE, and the client says so.
      auto r = decode_ts_request(o.server_error_reply);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->error_code, std::optional<std::uint32_t>(0xC000006D));
      ASSERT_TRUE(o.client_error);
      EXPECT_EQ(o.client_error->message(), "the server refused the logon: STATUS_LOGON_FAILURE (0xC000006D)");
    } else {
      EXPECT_TRUE(o.server_error_reply.empty()) << "version 2 has no errorCode";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, EveryVersion,
                         ::testing::Combine(::testing::Values(2u, 3u, 4u, 5u, 6u), ::testing::Bool()),
                         [](const auto& p) {
                           return "v" + std::to_string(std::get<0>(p.param)) +
                                  (std::get<1>(p.param) ? "_spnego" : "_raw");
                         });

TEST(CredsspExchange, VersionIsTheLowerOfBoth) {
  for (std::uint32_t server : {2u, 4u, 5u, 6u}) {
    for (std::uint32_t client : {2u, 3u, 6u}) {
      Outcome o = exchange(client_config("alice", "pw", client, false), server_config(server), password_then_token("pw"));
      EXPECT_TRUE(o.server_finished) << client << "/" << server;
      EXPECT_EQ(o.client_version, std::min(client, server));
      EXPECT_EQ(o.server_version, std::min(client, server));
    }
  }
}

TEST(CredsspExchange, UserNameForms) {
  // Domain-prefixed and UPN forms reach the candidate source as NTLM carries them.
  auto src = [](const ntlm::ClientIdentity& id) -> base::Result<std::vector<Secret>> {
    std::vector<Secret> v;
    if ((id.user == "alice" && id.domain == "CORP") || (id.user == "alice@example.test" && id.domain.empty()))
      v.emplace_back("pw");
    return v;
  };
  EXPECT_TRUE(exchange(client_config("CORP\\alice", "pw", 6, true), server_config(), src).server_finished);
  EXPECT_TRUE(exchange(client_config("alice@example.test", "pw", 6, false), server_config(), src).server_finished);
  Outcome bad = exchange(client_config("bob", "pw", 6, false), server_config(), password_then_token("pw"));
  ASSERT_TRUE(bad.server_error);
  EXPECT_EQ(bad.server_error->message(), "invalid username");
  EXPECT_FALSE(exchange(client_config("\\x", "pw", 6, false), server_config(), src).client_ok);
}

TEST(CredsspExchange, PublicKeyMismatchIsRefusedByBothSides) {
  for (std::uint32_t v : {4u, 6u}) {
    // The client sees another key than the server holds (a relay in between).
    InitiatorConfig c = client_config("alice", "pw", v, false);
    c.server_public_key = from_hex("3082010a0282010100badbad");
    Outcome o = exchange(std::move(c), server_config(), password_then_token("pw"));
    EXPECT_FALSE(o.server_finished);
    ASSERT_TRUE(o.server_error);
    EXPECT_NE(o.server_error->message().find("public key proof does not match"), std::string::npos);
  }
}

TEST(CredsspExchange, ClientChecksTheServerProof) {
  // A server that answers with the wrong proof (here: for another key) is refused.
  Initiator client(client_config("alice", "pw", 3, false));
  AcceptorConfig other = server_config();
  Acceptor server(other, password_then_token("pw"));
  auto m1 = client.start();
  ASSERT_TRUE(m1.ok());
  auto s1 = server.feed(*m1);
  auto m2 = client.feed(s1.output);
  ASSERT_TRUE(m2.ok());
  auto s2 = server.feed(m2->output);
  ASSERT_EQ(s2.kind, AcceptorStep::Kind::Reply);
  auto req = decode_ts_request(s2.output);
  ASSERT_TRUE(req.ok());
  ASSERT_TRUE(req->pub_key_auth);
  req->pub_key_auth->back() ^= 0x40;
  auto r = client.feed(encode_ts_request(*req));
  ASSERT_FALSE(r.ok());
  // Nothing more is accepted after a failure.
  EXPECT_FALSE(client.feed(s2.output).ok());
}

TEST(CredsspExchange, MalformedAndOutOfOrderInput) {
  Acceptor server(server_config(), password_then_token("pw"));
  auto s = server.feed(from_hex("300a"));
  EXPECT_EQ(s.kind, AcceptorStep::Kind::Failed);
  EXPECT_EQ(s.error->message(), "TsRequest");
  EXPECT_TRUE(s.output.empty());
  auto again = server.feed(encode_ts_request(TsRequest{}));
  EXPECT_EQ(again.kind, AcceptorStep::Kind::Failed);
  EXPECT_EQ(again.error->message(), "attempted to feed client request to CredSSP sequence in an unexpected state");

  // A first message without a token, with a foreign token, or naming no NTLM.
  Acceptor a2(server_config(), password_then_token("pw"));
  EXPECT_EQ(a2.feed(encode_ts_request(TsRequest{})).kind, AcceptorStep::Kind::Failed);
  Acceptor a3(server_config(), password_then_token("pw"));
  TsRequest foreign;
  foreign.nego_tokens.push_back(from_hex("deadbeef"));
  EXPECT_EQ(a3.feed(encode_ts_request(foreign)).kind, AcceptorStep::Kind::Failed);
  Acceptor a4(server_config(), password_then_token("pw"));
  TsRequest kerberos_only;
  kerberos_only.nego_tokens.push_back(spnego::encode_init({from_hex("2a864886f712010202")}, std::nullopt));
  auto s4 = a4.feed(encode_ts_request(kerberos_only));
  EXPECT_EQ(s4.kind, AcceptorStep::Kind::Failed);
  EXPECT_EQ(s4.error->message(), "the client offers no NTLM mechanism");
}

// A client that lists Kerberos first (as desktop clients do): the acceptor selects NTLM, asks
// for its first message, and then requires the mechanism list MIC. Driven by hand with our NTLM
// initiator so each SPNEGO token is the one such a client sends.
base::Result<AcceptorStep> second_choice_exchange(bool send_mic) {
  std::vector<Bytes> mechs{from_hex("2a864886f712010202"), Bytes(spnego::ntlm_oid().begin(), spnego::ntlm_oid().end())};
  Acceptor server(server_config(), password_then_token("pw"));
  TsRequest init;
  init.nego_tokens.push_back(spnego::encode_init(mechs, std::nullopt));
  auto s1 = server.feed(encode_ts_request(init));
  if (s1.kind != AcceptorStep::Kind::Reply) return base::Error("first reply");
  auto r1 = KX_TRY(decode_ts_request(s1.output));
  auto sel = KX_TRY(spnego::decode_resp(r1.nego_tokens.at(0)));
  if (sel.state != spnego::NegState::AcceptIncomplete || !sel.supported_mech || sel.response_token)
    return base::Error("NTLM was not selected");

  ntlm::InitiatorConfig nc;
  nc.user = "alice";
  nc.password = Secret("pw");
  ntlm::Initiator client(std::move(nc));
  spnego::NegTokenResp neg;
  neg.response_token = KX_TRY(client.negotiate());
  TsRequest m2;
  m2.nego_tokens.push_back(spnego::encode_resp(neg));
  auto s2 = server.feed(encode_ts_request(m2));
  if (s2.kind != AcceptorStep::Kind::Reply) return base::Error("challenge reply");
  auto r2 = KX_TRY(decode_ts_request(s2.output));
  auto ch = KX_TRY(spnego::decode_resp(r2.nego_tokens.at(0)));
  if (!ch.response_token) return base::Error("no CHALLENGE");

  spnego::NegTokenResp auth;
  auth.response_token = KX_TRY(client.authenticate(*ch.response_token));
  ntlm::Session& session = *client.session();
  if (send_mic) auth.mech_list_mic = session.sign(spnego::encode_mech_type_list(mechs));
  TsRequest m3;
  m3.nego_tokens.push_back(spnego::encode_resp(auth));
  Bytes nonce(kNonceSize, 0x11);
  std::string magic = "CredSSP Client-To-Server Binding Hash";
  auto hash = crypto::sha256({base::ByteView(reinterpret_cast<const std::uint8_t*>(magic.c_str()), magic.size() + 1),
                              nonce, kServerKey});
  m3.pub_key_auth = session.wrap(hash);
  m3.client_nonce = nonce;
  auto s3 = server.feed(encode_ts_request(m3));
  if (s3.kind == AcceptorStep::Kind::Reply) {
    // The acceptor answers with accept-completed and its own MIC, which verifies.
    auto r3 = KX_TRY(decode_ts_request(s3.output));
    auto done = KX_TRY(spnego::decode_resp(r3.nego_tokens.at(0)));
    if (done.state != spnego::NegState::AcceptCompleted || !done.mech_list_mic) return base::Error("no completion");
    KX_TRY(session.verify(spnego::encode_mech_type_list(mechs), *done.mech_list_mic));
  }
  return s3;
}

TEST(CredsspExchange, NtlmAsSecondSpnegoChoiceNeedsTheMechListMic) {
  auto with_mic = second_choice_exchange(true);
  ASSERT_TRUE(with_mic.ok()) << with_mic.error().to_string();
  EXPECT_EQ(with_mic->kind, AcceptorStep::Kind::Reply);
  auto without = second_choice_exchange(false);
  ASSERT_TRUE(without.ok()) << without.error().to_string();
  ASSERT_EQ(without->kind, AcceptorStep::Kind::Failed);
  EXPECT_EQ(without->error->message(), "the SPNEGO mechanism list MIC is missing");
}

TEST(TsRequestCodec, RoundTripAndErrorCodeForms) {
  TsRequest r;
  r.version = 6;
  r.nego_tokens = {from_hex("010203"), Bytes(300, 0x5a)};
  r.auth_info = from_hex("aa");
  r.pub_key_auth = Bytes(200, 1);
  r.error_code = 0xC000006D;
  r.client_nonce = Bytes(32, 7);
  Bytes enc = encode_ts_request(r);
  auto back = decode_ts_request(enc);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back->version, 6u);
  EXPECT_EQ(back->nego_tokens, r.nego_tokens);
  EXPECT_EQ(back->auth_info, r.auth_info);
  EXPECT_EQ(back->pub_key_auth, r.pub_key_auth);
  EXPECT_EQ(back->error_code, r.error_code);
  EXPECT_EQ(back->client_nonce, r.client_nonce);
  // The NTSTATUS is sent as a four-byte negative INTEGER; a five-byte positive form is read too.
  EXPECT_NE(to_hex(enc).find("a406" "0204c000006d"), std::string::npos);
  auto five = decode_ts_request(from_hex("300ca003020106a40502030000ff00"));
  EXPECT_FALSE(five.ok()) << "length mismatch must fail";
  auto positive = decode_ts_request(from_hex("300ea003020106a407020500c000006d"));
  ASSERT_TRUE(positive.ok()) << positive.error().to_string();
  EXPECT_EQ(positive->error_code, std::optional<std::uint32_t>(0xC000006D));

  // Every truncation fails cleanly; missing version fails; trailing bytes fail.
  for (size_t n = 0; n < enc.size(); ++n) EXPECT_FALSE(decode_ts_request(base::ByteView(enc.data(), n)).ok()) << n;
  EXPECT_FALSE(decode_ts_request(from_hex("3000")).ok());
  Bytes trailing = encode_ts_request(TsRequest{});
  trailing.push_back(0);
  EXPECT_FALSE(decode_ts_request(trailing).ok());
  // A non-minimal length form is still read.
  auto long_form = decode_ts_request(from_hex("308105a003020102"));
  ASSERT_TRUE(long_form.ok());
  EXPECT_EQ(long_form->version, 2u);
}

TEST(TsRequestCodec, FrameSize) {
  struct Case {
    const char* hex;
    std::optional<size_t> size;  // nullopt: more bytes
    const char* error;           // non-null: this error
  };
  const Case cases[] = {
      {"", std::nullopt, nullptr},
      {"30", std::nullopt, nullptr},
      {"3005", 7, nullptr},
      {"307f", 0x81, nullptr},
      {"3081", std::nullopt, nullptr},
      {"308110", 0x13, nullptr},  // long form of a small length: measured as sent
      {"308200", std::nullopt, nullptr},
      {"30820010", 0x14, nullptr},
      {"30820100", 0x104, nullptr},
      {"3082fffb", 0xffff, nullptr},
      {"3082fffc", std::nullopt, "the length is too big"},
      {"31", std::nullopt, "invalid sequence tag identifier"},
      {"3080", std::nullopt, "invalid length of the length"},
      {"3083", std::nullopt, "invalid length of the length"},
  };
  for (const auto& c : cases) {
    auto r = ts_request_frame_size(from_hex(c.hex));
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.hex;
      EXPECT_EQ(r.error().message(), c.error) << c.hex;
    } else {
      ASSERT_TRUE(r.ok()) << c.hex;
      EXPECT_EQ(*r, c.size) << c.hex;
    }
  }
}

TEST(TsRequestCodec, FrameBufferSplitsAStream) {
  TsRequest a;
  a.nego_tokens = {Bytes(200, 1)};
  TsRequest b;
  b.pub_key_auth = Bytes(20, 2);
  Bytes stream = encode_ts_request(a);
  Bytes eb = encode_ts_request(b);
  stream.insert(stream.end(), eb.begin(), eb.end());
  stream.push_back(0x03);  // the next protocol's first byte
  FrameBuffer fb;
  std::vector<Bytes> frames;
  for (auto byte : stream) {  // one byte at a time, as a slow stream would deliver it
    fb.push(base::ByteView(&byte, 1));
    if (frames.size() == 2) continue;  // the rest is not CredSSP
    auto f = fb.next();
    ASSERT_TRUE(f.ok());
    if (*f) frames.push_back(**f);
  }
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], encode_ts_request(a));
  EXPECT_EQ(frames[1], eb);
  EXPECT_EQ(fb.take_rest(), Bytes{0x03});
  FrameBuffer bad;
  bad.push(from_hex("31"));
  EXPECT_FALSE(bad.next().ok());

  // The description names sizes and the status, never the contents.
  TsRequest d;
  d.nego_tokens = {from_hex("4e544c4d")};
  d.error_code = 0xC000006D;
  EXPECT_EQ(describe(d), "TSRequest { version: 6, negoTokens: 1 (4 bytes), errorCode: STATUS_LOGON_FAILURE (0xC000006D) }");
}

TEST(TsCredentials, RoundTripAndRefusals) {
  PasswordCredentials c{"DOM", "usér", Secret("pässword")};
  SecretBytes enc = encode_password_credentials(c);
  auto back = decode_password_credentials(enc.view());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->domain, "DOM");
  EXPECT_EQ(back->user, "usér");
  EXPECT_EQ(back->password.view(), "pässword");
  // Smart-card credentials (type 2) are refused.
  Bytes smartcard = from_hex("3009a003020102a1020400");
  auto sc = decode_password_credentials(smartcard);
  ASSERT_FALSE(sc.ok());
  EXPECT_EQ(sc.error().message(), "TSCredentials: credential type 2 is not supported");
}

TEST(UserNames, Forms) {
  auto p = parse_user_name("CORP\\alice");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->account, "alice");
  EXPECT_EQ(p->domain, "CORP");
  EXPECT_EQ(p->form, UserName::Form::DomainPrefix);
  auto s = parse_user_name("alice@corp.example");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->account, "alice");
  EXPECT_EQ(s->domain, "corp.example");
  EXPECT_EQ(s->form, UserName::Form::DomainSuffix);
  EXPECT_EQ(parse_user_name("alice")->form, UserName::Form::Plain);
  for (const char* bad : {"", "\\alice", "CORP\\", "@x", "alice@", "a\\b\\c", "a\\b@c"})
    EXPECT_FALSE(parse_user_name(bad).ok()) << bad;
}

}  // namespace
}  // namespace security::credssp
