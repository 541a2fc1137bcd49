// TLS library: PEM reading, the subject public key CredSSP binds to (checked against the
// openssl tool), server and client contexts, sessions over memory buffers and over loopback TCP.
#include "common/security/tls.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/base/base64.hpp"
#include "tests/tls/test_util.hpp"

namespace {
using namespace std::chrono_literals;
using base::Bytes;

std::string pem(const std::string& label, const std::string& body_b64) {
  return "-----BEGIN " + label + "-----\n" + body_b64 + "\n-----END " + label + "-----\n";
}

TEST(Pem, SectionsAndErrors) {
  struct Case {
    const char* name;
    std::string text;
    int sections;  // -1: error
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"text only", "hello\nworld\n", 0},
      {"one", pem("CERTIFICATE", "AQID"), 1},
      {"crlf and indent", "junk\r\n-----BEGIN X-----\r\n  AQ\r\n ID\r\n-----END X-----\r\n", 1},
      {"three with text between", pem("A", "AQID") + "between\n" + pem("B", "") + pem("C", "AA=="),
       3},
      {"no end", "-----BEGIN CERTIFICATE-----\nAQID\n", -1},
      {"mismatched end", "-----BEGIN A-----\nAQID\n-----END B-----\n", -1},
      {"nested begin", "-----BEGIN A-----\n-----BEGIN B-----\nAQID\n-----END B-----\n", -1},
      {"bad base64", pem("CERTIFICATE", "A*ID"), -1},
      {"truncated base64", pem("CERTIFICATE", "AQI"), -1},
      {"header line",
       "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nAQID\n-----END RSA PRIVATE "
       "KEY-----\n",
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = security::parse_pem(c.text);
    if (c.sections < 0) {
      EXPECT_FALSE(r.ok());
    } else {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(static_cast<int>(r->size()), c.sections);
    }
  }
  auto one = security::parse_pem(pem("CERTIFICATE", "AQID"));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ((*one)[0].label, "CERTIFICATE");
  EXPECT_EQ((*one)[0].der, (Bytes{1, 2, 3}));
}

TEST(Pem, CertificatesAndFirstPrivateKey) {
  std::string text = pem("EC PARAMETERS", "BggqhkjOPQMBBw==") + pem("CERTIFICATE", "AQID") +
                     pem("ENCRYPTED PRIVATE KEY", "BAUG") + pem("EC PRIVATE KEY", "BwgJ") +
                     pem("CERTIFICATE", "BAUG") + pem("PRIVATE KEY", "CgsM");
  auto certs = security::pem_certificates(text);
  ASSERT_TRUE(certs.ok());
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ((*certs)[0], (Bytes{1, 2, 3}));
  EXPECT_EQ((*certs)[1], (Bytes{4, 5, 6}));
  auto key = security::pem_private_key(text);
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(key->has_value());
  EXPECT_EQ((*key)->format, security::PrivateKeyFormat::Sec1);
  EXPECT_EQ((*key)->der, (Bytes{7, 8, 9}));

  auto rsa = security::pem_private_key(pem("RSA PRIVATE KEY", "AQID"));
  ASSERT_TRUE(rsa.ok() && rsa->has_value());
  EXPECT_EQ((*rsa)->format, security::PrivateKeyFormat::Pkcs1);
  auto none =
      security::pem_private_key(pem("CERTIFICATE", "AQID") + pem("ENCRYPTED PRIVATE KEY", "AQID"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(Pem, EncodeRoundTrip) {
  Bytes der(200);
  for (size_t i = 0; i < der.size(); ++i) der[i] = static_cast<std::uint8_t>(i * 7);
  std::string text = security::pem_encode("CERTIFICATE", der);
  EXPECT_EQ(text.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_NE(text.find("\n-----END CERTIFICATE-----\n"), std::string::npos);
  for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
    EXPECT_LE(nl - pos, 64u);
  auto back = security::pem_certificates(text);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0], der);
}

struct Pair {
  std::vector<Bytes> chain;
  security::PrivateKeyDer key;
};

Pair load_pair(const std::filesystem::path& cert, const std::filesystem::path& key) {
  Pair p;
  p.chain = security::pem_certificates(kx_test::read_text(cert)).value();
  p.key = std::move(**security::pem_private_key(kx_test::read_text(key)));
  return p;
}

class TlsWithCerts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kx_test::have_openssl_cli()) GTEST_SKIP() << "the openssl tool is not installed";
    ASSERT_TRUE(kx_test::make_cert(dir_ / "ec.pem", dir_ / "ec.key", "ec"));
    ec_ = load_pair(dir_ / "ec.pem", dir_ / "ec.key");
    auto ctx = security::TlsServerContext::create(ec_.chain, ec_.key);
    ASSERT_TRUE(ctx.ok()) << ctx.error().to_string();
    server_ = *ctx;
  }
  kx_test::TempDir dir_;
  Pair ec_;
  std::shared_ptr<const security::TlsServerContext> server_;
};

// The BIT STRING contents of the SubjectPublicKeyInfo, as the openssl tool sees them.
TEST_F(TlsWithCerts, SubjectPublicKeyMatchesOpensslTool) {
  // EC: the SPKI DER ends with the 65-byte uncompressed point, which is the BIT STRING content.
  std::string spki_b64;
  ASSERT_EQ(kx_test::shell("openssl x509 -in '" + (dir_ / "ec.pem").string() +
                               "' -pubkey -noout | openssl pkey -pubin -outform DER | base64 -w0",
                           &spki_b64),
            0);
  Bytes spki = base::base64_decode(spki_b64).value();
  auto pk = security::subject_public_key(ec_.chain[0]);
  ASSERT_TRUE(pk.ok()) << pk.error().to_string();
  ASSERT_EQ(pk->size(), 65u);
  EXPECT_EQ((*pk)[0], 0x04);
  EXPECT_TRUE(std::equal(pk->begin(), pk->end(), spki.end() - 65));

  // RSA: the BIT STRING holds the RSAPublicKey structure.
  ASSERT_TRUE(kx_test::make_cert(dir_ / "rsa.pem", dir_ / "rsa.key", "rsa"));
  std::string rsa_b64;
  ASSERT_EQ(
      kx_test::shell("openssl x509 -in '" + (dir_ / "rsa.pem").string() +
                         "' -pubkey -noout | openssl rsa -pubin -RSAPublicKey_out -outform DER "
                         "2>/dev/null | base64 -w0",
                     &rsa_b64),
      0);
  auto rsa = load_pair(dir_ / "rsa.pem", dir_ / "rsa.key");
  EXPECT_EQ(*security::subject_public_key(rsa.chain[0]), base::base64_decode(rsa_b64).value());

  EXPECT_FALSE(security::subject_public_key(Bytes{0x30, 0x03, 0x02, 0x01, 0x01}).ok());
  EXPECT_FALSE(security::subject_public_key(Bytes{}).ok());
}

TEST_F(TlsWithCerts, NotAfterMatchesOpensslTool) {
  std::string epoch;
  ASSERT_EQ(kx_test::shell("date -u -d \"$(openssl x509 -in '" + (dir_ / "ec.pem").string() +
                               "' -noout -enddate | cut -d= -f2)\" +%s",
                           &epoch),
            0);
  auto t = security::certificate_not_after(ec_.chain[0]);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, std::stoll(epoch));
}

TEST_F(TlsWithCerts, ServerContextRefusesMismatchedOrBrokenInput) {
  ASSERT_TRUE(kx_test::make_cert(dir_ / "other.pem", dir_ / "other.key", "ec"));
  auto other = load_pair(dir_ / "other.pem", dir_ / "other.key");
  auto mismatch = security::TlsServerContext::create(ec_.chain, other.key);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message(), "the private key does not match the certificate");

  EXPECT_FALSE(security::TlsServerContext::create({}, ec_.key).ok());
  std::vector<Bytes> junk = {Bytes{1, 2, 3}};
  EXPECT_FALSE(security::TlsServerContext::create(junk, ec_.key).ok());
  security::PrivateKeyDer wrong_form(security::PrivateKeyFormat::Pkcs1, ec_.key.der);
  EXPECT_FALSE(security::TlsServerContext::create(ec_.chain, wrong_form).ok());
  EXPECT_FALSE(security::check_private_key(wrong_form).ok());
  EXPECT_TRUE(security::check_private_key(ec_.key).ok());
}

// Moves ciphertext between two memory sessions until both handshakes are complete.
void pump_handshake(security::TlsSession& c, security::TlsSession& s) {
  for (int i = 0; i < 20; ++i) {
    auto cd = c.handshake();
    ASSERT_TRUE(cd.ok()) << cd.error().to_string();
    s.put_input(c.take_output());
    auto sd = s.handshake();
    ASSERT_TRUE(sd.ok()) << sd.error().to_string();
    c.put_input(s.take_output());
    if (*cd && *sd) return;
  }
  FAIL() << "handshake did not complete";
}

TEST_F(TlsWithCerts, MemorySessionsBothVersions) {
  for (auto v : {security::TlsVersion::Tls12, security::TlsVersion::Tls13}) {
    SCOPED_TRACE(v == security::TlsVersion::Tls12 ? "TLS 1.2" : "TLS 1.3");
    security::TlsClientOptions o;
    o.verify = false;
    o.server_name = "localhost";
    o.min_version = v;
    o.max_version = v;
    auto cctx = security::TlsClientContext::create(o);
    ASSERT_TRUE(cctx.ok());
    auto c = security::TlsSession::client(*cctx).value();
    auto s = security::TlsSession::server(server_).value();
    pump_handshake(c, s);
    EXPECT_TRUE(c.handshake_done());
    EXPECT_EQ(c.version(), v == security::TlsVersion::Tls12 ? "TLSv1.2" : "TLSv1.3");
    EXPECT_EQ(s.version(), c.version());
    EXPECT_EQ(*c.peer_subject_public_key(), *security::subject_public_key(ec_.chain[0]));
    EXPECT_EQ(*c.peer_certificate(), ec_.chain[0]);
    EXPECT_FALSE(s.peer_certificate().ok());  // no client certificate is asked for

    Bytes big(100'000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(c.write(big).ok());
    s.put_input(c.take_output());
    Bytes got;
    std::uint8_t buf[4096];
    for (;;) {
      size_t n = s.read(buf).value();
      if (n == 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got, big);
    c.put_input(s.take_output());  // TLS 1.3 tickets

    ASSERT_TRUE(s.write(Bytes{'o', 'k'}).ok());
    s.close();
    c.put_input(s.take_output());
    EXPECT_EQ(c.read(buf).value(), 2u);
    EXPECT_EQ(c.read(buf).value(), 0u);
    EXPECT_TRUE(c.peer_closed());
  }
}

TEST_F(TlsWithCerts, ClientVerification) {
  struct Case {
    const char* name;
    std::string ca_file;
    std::string server_name;
    bool ok;
  };
  const Case cases[] = {
      {"trusted, no name", (dir_ / "ec.pem").string(), "", true},
      {"name not in certificate", (dir_ / "ec.pem").string(), "kx.example", false},
      {"untrusted", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    security::TlsClientOptions o;
    o.verify = true;
    o.ca_file = c.ca_file;
    o.server_name = c.server_name;
    auto cs = security::TlsSession::client(security::TlsClientContext::create(o).value()).value();
    auto ss = security::TlsSession::server(server_).value();
    bool failed = false;
    for (int i = 0; i < 20 && !failed; ++i) {
      auto cd = cs.handshake();
      if (!cd) {
        failed = true;
        EXPECT_NE(cd.error().to_string().find("certificate verification"), std::string::npos)
            << cd.error().to_string();
        break;
      }
      ss.put_input(cs.take_output());
      (void)ss.handshake();
      cs.put_input(ss.take_output());
      if (*cd) break;
    }
    EXPECT_EQ(!failed, c.ok);
  }
}

TEST_F(TlsWithCerts, GarbageFromPeerIsAnError) {
  auto s = security::TlsSession::server(server_).value();
  s.put_input(
      Bytes{0x03, 0x00, 0x00, 0x13, 0x0e, 0xe0, 0, 0, 0, 0, 0, 0x01, 0, 0x08, 0, 0x0b, 0, 0, 0});
  EXPECT_FALSE(s.handshake().ok());
  auto t = security::TlsSession::server(server_).value();
  t.put_input(Bytes{0x16, 0x03, 0x01});
  EXPECT_FALSE(*t.handshake());  // needs more
  t.put_eof();
  EXPECT_FALSE(t.handshake().ok());
}

int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(TlsWithCerts, FdStreamsOverLoopback) {
  std::uint16_t port = 0;
  int lfd = listen_loopback(port);
  ASSERT_GE(lfd, 0);
  std::string server_error;
  std::thread server([&] {
    int fd = ::accept(lfd, nullptr, nullptr);
    auto st = security::TlsFdStream::accept(fd, server_, 5s);
    if (!st) {
      server_error = st.error().to_string();
    } else {
      std::uint8_t buf[5];
      if (auto r = st->read_exact(buf); !r)
        server_error = r.error().to_string();
      else if (auto w = st->write_all(base::ByteView(buf, 5)); !w)
        server_error = w.error().to_string();
      (void)st->shutdown();
    }
    ::close(fd);
  });
  security::TlsClientOptions o;
  o.verify = false;
  int fd = connect_loopback(port);
  ASSERT_GE(fd, 0);
  auto c = security::TlsFdStream::connect(fd, security::TlsClientContext::create(o).value(), 5s);
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_EQ(c->session().version(), "TLSv1.3");
  EXPECT_EQ(*c->session().peer_subject_public_key(), *security::subject_public_key(ec_.chain[0]));
  const std::string msg = "hello";
  ASSERT_TRUE(
      c->write_all(base::ByteView(reinterpret_cast<const std::uint8_t*>(msg.data()), 5)).ok());
  std::uint8_t back[5];
  ASSERT_TRUE(c->read_exact(back).ok());
  EXPECT_EQ(std::string(back, back + 5), msg);
  EXPECT_EQ(c->read_some(back).value(), 0u);  // close_notify
  server.join();
  EXPECT_EQ(server_error, "");
  ::close(fd);
  ::close(lfd);
}

TEST_F(TlsWithCerts, FdHandshakeTimesOutAndSeesPeerClose) {
  std::uint16_t port = 0;
  int lfd = listen_loopback(port);
  ASSERT_GE(lfd, 0);
  security::TlsClientOptions o;
  o.verify = false;
  auto ctx = security::TlsClientContext::create(o).value();
  {
    // The peer accepts (in the backlog) and never answers.
    int fd = connect_loopback(port);
    auto start = std::chrono::steady_clock::now();
    auto c = security::TlsFdStream::connect(fd, ctx, 200ms);
    ASSERT_FALSE(c.ok());
    EXPECT_NE(c.error().to_string().find("timed out"), std::string::npos) << c.error().to_string();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ::close(fd);
    ::close(::accept(lfd, nullptr, nullptr));  // drain it from the backlog
  }
  {
    // The peer closes at once.
    std::thread closer([&] { ::close(::accept(lfd, nullptr, nullptr)); });
    int fd = connect_loopback(port);
    closer.join();
    auto c = security::TlsFdStream::connect(fd, ctx, 2s);
    EXPECT_FALSE(c.ok());
    ::close(fd);
  }
  ::close(lfd);
}

}  // namespace
