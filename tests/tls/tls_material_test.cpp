// Server TLS material: the managed self-signed pair (what the openssl tool sees in it, file
// modes, reuse), the key-file rule, operator chains, expiry warnings, SSLKEYLOGFILE, and real
// `openssl s_client` handshakes against a listener on the resulting server context.
#include "server/src/tls_material.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/credentials/log_capture.hpp"
#include "tests/tls/test_util.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

unsigned file_mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 0777;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// A P-256 certificate valid from `from` to `to` seconds relative to now, written with its key.
void make_cert_valid_for(const fs::path& cert, const fs::path& key, long from, long to) {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), from);
  X509_gmtime_adj(X509_getm_notAfter(x), to);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("expiry test"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, k);
  X509_sign(x, k, EVP_sha256());
  FILE* f = std::fopen(cert.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(key.c_str(), "w");
  PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  ::chmod(key.c_str(), 0600);
  X509_free(x);
  EVP_PKEY_free(k);
}

class TlsMaterial : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kx_test::have_openssl_cli()) GTEST_SKIP() << "the openssl tool is not installed";
    home_ = std::make_unique<ScopedEnv>("HOME", home_dir_.path().c_str());
    keylog_ = std::make_unique<ScopedEnv>("SSLKEYLOGFILE", nullptr);
  }
  fs::path cert_dir() const { return home_dir_.path() / "Library/Application Support/quorix"; }
  base::Result<quorix::TlsMaterial> managed() {
    return quorix::load_tls_material(cert_dir(), std::nullopt, std::nullopt);
  }
  base::Result<quorix::TlsMaterial> operator_pair(const fs::path& c, const fs::path& k) {
    return quorix::load_tls_material(cert_dir(), c, k);
  }

  kx_test::TempDir home_dir_;
  kx_test::TempDir work_;
  std::unique_ptr<ScopedEnv> home_, keylog_;
  kx_test::CapturingSink sink_;
};

TEST_F(TlsMaterial, DefaultCertDir) {
  EXPECT_EQ(*quorix::default_cert_dir(), cert_dir());
  EXPECT_EQ(*quorix::resolve_cert_dir(fs::path("/elsewhere")), fs::path("/elsewhere"));
  {
    ScopedEnv raw("HOME", "/tmp/h\xff\xfe");
    EXPECT_EQ(quorix::default_cert_dir()->string(),
              "/tmp/h\xff\xfe/Library/Application Support/quorix");
  }
  for (const char* v : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv unset("HOME", v);
    auto r = quorix::resolve_cert_dir(std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "HOME not set: pass --cert-dir");
  }
}

TEST_F(TlsMaterial, GeneratedPairAsTheOpensslToolSeesIt) {
  ScopedUmask um(0);
  auto m = managed();
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  const fs::path cert = cert_dir() / "cert.pem";
  const fs::path key = cert_dir() / "key.pem";
  EXPECT_TRUE(sink_.contains("INFO quorix::tls_material generating new self-signed TLS cert dir=" +
                             cert_dir().string()));
  EXPECT_EQ(file_mode(key), 0600u);
  EXPECT_EQ(file_mode(cert), 0666u);
  EXPECT_EQ(file_mode(cert_dir()), 0777u);
  // No temporary files are left behind.
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(cert_dir())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 2u);

  std::string text;
  ASSERT_EQ(kx_test::shell("openssl x509 -in '" + cert.string() + "' -noout -text", &text), 0);
  for (const char* want :
       {"Public Key Algorithm: id-ecPublicKey", "NIST CURVE: P-256",
        "Signature Algorithm: ecdsa-with-SHA256", "Not Before: Jan  1 00:00:00 1975 GMT",
        "Not After : Jan  1 00:00:00 4096 GMT", "Subject: CN = quorix", "Issuer: CN = quorix",
        "X509v3 Subject Alternative Name:", "DNS:localhost\n", "Version: 3 (0x2)"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  for (const char* absent :
       {"Key Usage", "Basic Constraints", "Authority Key Identifier", "CA:TRUE", "DNS:localhost,"})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << "\n" << text;
  std::string exts;
  ASSERT_EQ(kx_test::shell("openssl x509 -in '" + cert.string() +
                               "' -noout -ext subjectAltName,keyUsage,extendedKeyUsage,"
                               "basicConstraints,authorityKeyIdentifier 2>&1",
                           &exts),
            0);
  EXPECT_EQ(exts, "X509v3 Subject Alternative Name: \n    DNS:localhost\n");

  // The key is an unencrypted PKCS#8 P-256 key that matches the certificate.
  std::string key_pem = kx_test::read_text(key);
  EXPECT_EQ(key_pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  std::string a, b;
  ASSERT_EQ(kx_test::shell("openssl pkey -in '" + key.string() + "' -pubout", &a), 0);
  ASSERT_EQ(kx_test::shell("openssl x509 -in '" + cert.string() + "' -noout -pubkey", &b), 0);
  EXPECT_EQ(a, b);

  // The material is what the files hold.
  auto chain = security::pem_certificates(kx_test::read_text(cert)).value();
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(m->cert_der, chain[0]);
  EXPECT_EQ(m->public_key, *security::subject_public_key(chain[0]));
  EXPECT_EQ(m->public_key.size(), 65u);
  EXPECT_EQ(m->key_der.format, security::PrivateKeyFormat::Pkcs8);
  EXPECT_EQ(m->key_der.der, (*security::pem_private_key(key_pem))->der);
  ASSERT_NE(m->config, nullptr);

  // Nothing of the key reaches the log.
  for (const auto& line : sink_.lines()) {
    for (size_t pos = 28; pos + 40 < key_pem.size(); pos += 40)
      EXPECT_EQ(line.find(key_pem.substr(pos, 40)), std::string::npos) << line;
  }
}

TEST_F(TlsMaterial, UmaskDoesNotLoosenOrBreakTheKeyMode) {
  for (mode_t mask : {mode_t{0077}, mode_t{0277}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    fs::remove_all(cert_dir());
    ScopedUmask um(mask);
    ASSERT_TRUE(managed().ok());
    EXPECT_EQ(file_mode(cert_dir() / "key.pem"), 0600u);
    EXPECT_EQ(file_mode(cert_dir() / "cert.pem"), 0666u & ~static_cast<unsigned>(mask));
  }
}

TEST_F(TlsMaterial, SecondStartServesTheSameCertificate) {
  auto first = managed();
  ASSERT_TRUE(first.ok());
  std::string cert_before = kx_test::read_text(cert_dir() / "cert.pem");
  std::string key_before = kx_test::read_text(cert_dir() / "key.pem");
  sink_.clear();
  auto second = managed();
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_TRUE(sink_.contains("INFO quorix::tls_material loading persisted TLS cert dir=" +
                             cert_dir().string()));
  EXPECT_FALSE(sink_.contains("generating"));
  EXPECT_EQ(second->cert_der, first->cert_der);
  EXPECT_EQ(second->public_key, first->public_key);
  EXPECT_EQ(kx_test::read_text(cert_dir() / "cert.pem"), cert_before);
  EXPECT_EQ(kx_test::read_text(cert_dir() / "key.pem"), key_before);
}

TEST_F(TlsMaterial, ReadableKeyIsRefusedAndNotRegenerated) {
  ASSERT_TRUE(managed().ok());
  const fs::path key = cert_dir() / "key.pem";
  std::string cert_before = kx_test::read_text(cert_dir() / "cert.pem");
  for (unsigned mode : {0644u, 0640u, 0604u, 0660u, 0601u}) {
    SCOPED_TRACE(mode);
    ::chmod(key.c_str(), mode);
    auto r = managed();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              fmt::format("private key {} is group/world-accessible (mode {:o}); refusing to use "
                          "it. Fix with: chmod 600 {}",
                          key.string(), mode, key.string()));
    EXPECT_EQ(kx_test::read_text(cert_dir() / "cert.pem"), cert_before);
  }
  // Only the key file's own mode counts, not the directory's.
  ::chmod(key.c_str(), 0600);
  ::chmod(cert_dir().c_str(), 0777);
  EXPECT_TRUE(managed().ok());
  ::chmod(key.c_str(), 0400);
  EXPECT_TRUE(managed().ok());
}

TEST_F(TlsMaterial, LoneFileIsReplacedWithANewPair) {
  ASSERT_TRUE(managed().ok());
  std::string cert_before = kx_test::read_text(cert_dir() / "cert.pem");
  fs::remove(cert_dir() / "key.pem");
  ASSERT_TRUE(managed().ok());
  EXPECT_TRUE(sink_.contains("generating new self-signed TLS cert"));
  EXPECT_NE(kx_test::read_text(cert_dir() / "cert.pem"), cert_before);
  EXPECT_EQ(file_mode(cert_dir() / "key.pem"), 0600u);

  cert_before = kx_test::read_text(cert_dir() / "cert.pem");
  fs::remove(cert_dir() / "cert.pem");
  auto m = managed();
  ASSERT_TRUE(m.ok());
  EXPECT_NE(kx_test::read_text(cert_dir() / "cert.pem"), cert_before);
}

TEST_F(TlsMaterial, PersistedPairThatCannotBeUsedStopsStartUp) {
  ASSERT_TRUE(managed().ok());
  kx_test::write_text(cert_dir() / "cert.pem", "-----BEGIN CERTIFICATE-----\nAQID\n");
  auto r = managed();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "parse cert " + (cert_dir() / "cert.pem").string());
  EXPECT_EQ(kx_test::read_text(cert_dir() / "cert.pem"), "-----BEGIN CERTIFICATE-----\nAQID\n");
}

TEST_F(TlsMaterial, UncreatableDirectory) {
  kx_test::write_text(work_ / "file", "x");
  auto r = quorix::load_tls_material(work_ / "file" / "sub", std::nullopt, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "create cert dir " + (work_ / "file" / "sub").string());
}

TEST_F(TlsMaterial, OperatorChainWithAnUnrelatedSection) {
  ASSERT_TRUE(kx_test::make_cert(work_ / "leaf.pem", work_ / "leaf.key", "ec", 365, "leaf"));
  ASSERT_TRUE(kx_test::make_cert(work_ / "ca.pem", work_ / "ca.key", "ec", 365, "ca"));
  std::string params;
  ASSERT_EQ(kx_test::shell("openssl ecparam -name prime256v1", &params), 0);
  kx_test::write_text(work_ / "chain.pem", "leading text\n" +
                                               kx_test::read_text(work_ / "leaf.pem") + params +
                                               kx_test::read_text(work_ / "ca.pem"));
  auto pair = quorix::load_pem_key(work_ / "chain.pem", work_ / "leaf.key");
  ASSERT_TRUE(pair.ok()) << pair.error().to_string();
  ASSERT_EQ(pair->chain.size(), 2u);
  EXPECT_EQ(pair->chain[0],
            security::pem_certificates(kx_test::read_text(work_ / "leaf.pem"))->at(0));
  EXPECT_EQ(pair->chain[1],
            security::pem_certificates(kx_test::read_text(work_ / "ca.pem"))->at(0));

  auto m = operator_pair(work_ / "chain.pem", work_ / "leaf.key");
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  EXPECT_EQ(m->cert_der, pair->chain[0]);
  EXPECT_TRUE(sink_.contains("INFO quorix::tls_material loading operator-supplied TLS cert cert=" +
                             (work_ / "chain.pem").string() +
                             " key=" + (work_ / "leaf.key").string()));
  EXPECT_FALSE(sink_.contains("expires soon"));
  EXPECT_FALSE(fs::exists(cert_dir()));  // the managed pair is not touched

  // PKCS#1 and SEC1 keys load as well.
  ASSERT_TRUE(kx_test::make_cert(work_ / "rsa.pem", work_ / "rsa.key", "rsa", 365));
  ASSERT_EQ(
      kx_test::shell("openssl rsa -in '" + (work_ / "rsa.key").string() + "' -traditional -out '" +
                     (work_ / "rsa1.key").string() + "' 2>/dev/null"),
      0);
  ::chmod((work_ / "rsa1.key").c_str(), 0600);
  EXPECT_TRUE(operator_pair(work_ / "rsa.pem", work_ / "rsa1.key").ok());
  ASSERT_EQ(kx_test::shell("openssl ec -in '" + (work_ / "leaf.key").string() + "' -out '" +
                           (work_ / "sec1.key").string() + "' 2>/dev/null"),
            0);
  ::chmod((work_ / "sec1.key").c_str(), 0600);
  ASSERT_EQ(kx_test::read_text(work_ / "sec1.key").rfind("-----BEGIN EC PRIVATE KEY-----", 0), 0u);
  EXPECT_TRUE(operator_pair(work_ / "leaf.pem", work_ / "sec1.key").ok());
}

TEST_F(TlsMaterial, OperatorPairErrors) {
  ASSERT_TRUE(kx_test::make_cert(work_ / "c.pem", work_ / "k.pem", "ec", 365));
  ASSERT_TRUE(kx_test::make_cert(work_ / "c2.pem", work_ / "k2.pem", "ec", 365));
  const auto p = [&](const char* n) { return (work_ / n).string(); };
  kx_test::write_text(work_ / "empty.pem", "nothing here\n");
  kx_test::write_text(work_ / "junkleaf.pem",
                      "-----BEGIN CERTIFICATE-----\nAQIDBA==\n-----END CERTIFICATE-----\n");
  kx_test::write_text(work_ / "certonly.key", kx_test::read_text(work_ / "c.pem"));
  ::chmod(p("certonly.key").c_str(), 0600);
  kx_test::write_text(work_ / "badkey.key",
                      "-----BEGIN PRIVATE KEY-----\n!!\n-----END PRIVATE KEY-----\n");
  ::chmod(p("badkey.key").c_str(), 0600);

  struct Case {
    const char* name;
    std::optional<fs::path> cert, key;
    std::string message;  // the outermost message
  };
  const Case cases[] = {
      {"lone cert", work_ / "c.pem", std::nullopt,
       "--cert and --key must be supplied together (or neither)"},
      {"lone key", std::nullopt, work_ / "k.pem",
       "--cert and --key must be supplied together (or neither)"},
      {"missing cert", work_ / "nope.pem", work_ / "k.pem", "open cert " + p("nope.pem")},
      {"no certificates", work_ / "empty.pem", work_ / "k.pem",
       "no certificates in " + p("empty.pem")},
      {"missing key", work_ / "c.pem", work_ / "nope.key", "stat key " + p("nope.key")},
      {"key file holds only a certificate", work_ / "c.pem", work_ / "certonly.key",
       "no private key in " + p("certonly.key")},
      {"key not base64", work_ / "c.pem", work_ / "badkey.key", "parse key " + p("badkey.key")},
      {"leaf not X.509", work_ / "junkleaf.pem", work_ / "k.pem", "parse cert DER for SPKI"},
      {"key of another certificate", work_ / "c.pem", work_ / "k2.pem",
       "build the TLS server configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = quorix::load_tls_material(cert_dir(), c.cert, c.key);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message) << r.error().to_string();
  }
  EXPECT_FALSE(sink_.contains("EXPIRED"));
  EXPECT_FALSE(sink_.contains("expires soon"));
}

TEST_F(TlsMaterial, OperatorExpiryWarnings) {
  const long day = 86'400;
  struct Case {
    const char* name;
    long from, to;
    std::string warning;  // empty: none
  };
  const Case cases[] = {
      {"expired an hour ago", -30 * day, -3600,
       "WARN quorix::tls_material operator TLS certificate has EXPIRED — clients will reject it; "
       "renew it and restart quorix"},
      {"14 days and some hours left", -day, 14 * day + 5 * 3600,
       "WARN quorix::tls_material operator TLS certificate expires soon — renew before it lapses "
       "days_left=14"},
      {"under a day left", -day, 3600,
       "WARN quorix::tls_material operator TLS certificate expires soon — renew before it lapses "
       "days_left=0"},
      {"15 days and an hour left", -day, 15 * day + 3600, ""},
      {"a year left", -day, 365 * day, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_.clear();
    make_cert_valid_for(work_ / "e.pem", work_ / "e.key", c.from, c.to);
    auto r = operator_pair(work_ / "e.pem", work_ / "e.key");
    ASSERT_TRUE(r.ok()) << r.error().to_string();  // warnings never stop start-up
    if (c.warning.empty()) {
      EXPECT_FALSE(sink_.contains("EXPIRED"));
      EXPECT_FALSE(sink_.contains("expires soon"));
    } else {
      EXPECT_EQ(sink_.count(c.warning), 1u) << c.warning;
    }
  }
  // The exact 15-day boundary, with an injected clock.
  make_cert_valid_for(work_ / "e.pem", work_ / "e.key", -day, 30 * day);
  auto der = security::pem_certificates(kx_test::read_text(work_ / "e.pem"))->at(0);
  std::int64_t not_after = *security::certificate_not_after(der);
  struct Edge {
    std::int64_t left;
    std::string needle;
  };
  const Edge edges[] = {
      {1'296'000, ""}, {1'295'999, "days_left=14"}, {0, "days_left=0"}, {-1, "has EXPIRED"}};
  for (const auto& e : edges) {
    SCOPED_TRACE(e.left);
    sink_.clear();
    base::ManualClock clock;
    clock.set_wall(base::WallTime(std::chrono::seconds(not_after - e.left)));
    ASSERT_TRUE(
        quorix::load_tls_material(cert_dir(), work_ / "e.pem", work_ / "e.key", clock).ok());
    if (e.needle.empty())
      EXPECT_TRUE(sink_.lines().size() == 1) << sink_.lines().back();
    else
      EXPECT_TRUE(sink_.contains(e.needle));
  }
}

TEST_F(TlsMaterial, KeyLogFileWarningWhenSetEvenEmpty) {
  ASSERT_TRUE(managed().ok());
  EXPECT_FALSE(sink_.contains("SSLKEYLOGFILE"));
  ScopedEnv empty("SSLKEYLOGFILE", "");
  ASSERT_TRUE(managed().ok());
  EXPECT_EQ(sink_.count("WARN quorix::tls_material SSLKEYLOGFILE is set — TLS session keys are "
                        "being written to that file for debugging; unset it outside of "
                        "protocol-capture sessions"),
            1u);
}

// Accepts one connection within a few seconds, serves a line over TLS and closes.
std::thread serve_once(int lfd, std::shared_ptr<const security::TlsServerContext> ctx,
                       std::string* error) {
  return std::thread([lfd, ctx, error] {
    pollfd p{lfd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) {
      *error = "no connection";
      return;
    }
    int fd = ::accept(lfd, nullptr, nullptr);
    auto s = security::TlsFdStream::accept(fd, ctx, 5s);
    if (!s) {
      *error = s.error().to_string();
    } else {
      const std::string line = "kx-hello\n";
      if (auto w = s->write_all(
              base::ByteView(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
          !w)
        *error = w.error().to_string();
      (void)s->shutdown();
    }
    ::close(fd);
  });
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

TEST_F(TlsMaterial, OpensslSClientHandshakes) {
  auto m = managed();
  ASSERT_TRUE(m.ok());
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    std::uint16_t port = 0;
    int lfd = listen_loopback(port);
    ASSERT_GE(lfd, 0);
    std::string error;
    std::thread server = serve_once(lfd, m->config, &error);
    std::string out;
    int rc =
        kx_test::shell("timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                           " " + version + " -brief -ign_eof </dev/null 2>&1",
                       &out);
    server.join();
    ::close(lfd);
    EXPECT_EQ(error, "");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find(std::string("Protocol version: ") +
                       (std::string(version) == "-tls1_2" ? "TLSv1.2" : "TLSv1.3")),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Peer certificate: CN = quorix"), std::string::npos) << out;
    EXPECT_NE(out.find("kx-hello"), std::string::npos) << out;
  }
}

TEST_F(TlsMaterial, OperatorChainIsServedWhole) {
  ASSERT_TRUE(kx_test::make_cert(work_ / "leaf.pem", work_ / "leaf.key", "ec", 365, "leaf"));
  ASSERT_TRUE(kx_test::make_cert(work_ / "ca.pem", work_ / "ca.key", "ec", 365, "ca"));
  kx_test::write_text(work_ / "chain.pem", kx_test::read_text(work_ / "leaf.pem") +
                                               kx_test::read_text(work_ / "ca.pem"));
  auto m = operator_pair(work_ / "chain.pem", work_ / "leaf.key");
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  std::uint16_t port = 0;
  int lfd = listen_loopback(port);
  ASSERT_GE(lfd, 0);
  std::string error;
  std::thread server = serve_once(lfd, m->config, &error);
  std::string out;
  kx_test::shell("timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                     " -showcerts -ign_eof </dev/null 2>/dev/null",
                 &out);
  server.join();
  ::close(lfd);
  EXPECT_EQ(error, "");
  size_t certs = 0;
  for (size_t pos = 0; (pos = out.find("-----BEGIN CERTIFICATE-----", pos)) != std::string::npos;
       ++pos)
    ++certs;
  EXPECT_EQ(certs, 2u) << out;
}

// Secrets go to the SSLKEYLOGFILE file (mode 0600) only when it names one. Runs in a child
// process because the file is chosen once per process.
TEST_F(TlsMaterial, KeyLogFileReceivesSecrets) {
  const fs::path log = work_ / "keys.log";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    base::log::set_sink(nullptr);
    ::setenv("SSLKEYLOGFILE", log.c_str(), 1);
    auto m = managed();
    if (!m) ::_exit(2);
    security::TlsClientOptions o;
    o.verify = false;
    auto c = security::TlsSession::client(security::TlsClientContext::create(o).value()).value();
    auto s = security::TlsSession::server(m->config).value();
    for (int i = 0; i < 10; ++i) {
      auto cd = c.handshake();
      s.put_input(c.take_output());
      auto sd = s.handshake();
      c.put_input(s.take_output());
      if (!cd || !sd) ::_exit(3);
      if (*cd && *sd) ::_exit(0);
    }
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::string text = kx_test::read_text(log);
  EXPECT_NE(text.find("SERVER_HANDSHAKE_TRAFFIC_SECRET "), std::string::npos) << text;
  EXPECT_EQ(file_mode(log), 0600u);
}

}  // namespace
