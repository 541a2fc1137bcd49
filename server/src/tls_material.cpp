#include "server/src/tls_material.hpp"

#include "common/security/openssl_util.hpp"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/base/env.hpp"
#include "common/base/log.hpp"

namespace quorix {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "quorix::tls_material";
constexpr std::int64_t kExpirySoonSeconds = 1'296'000;  // 15 days

base::Error os_error(std::string_view what, int err) {
  return base::Error::msg("{}: {}", what, std::strerror(err));
}

std::string openssl_errors() { return security::ossl::take_errors(); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

base::Result<Fd> open_read(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error("open", errno);
  return Fd(fd);
}

// Reads the whole file behind `fd`. The caller wipes the text when it holds a secret.
base::Status read_all(const Fd& fd, std::string& out) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    int err = errno;
    base::wipe(buf, sizeof buf);
    return os_error("read", err);
  }
  base::wipe(buf, sizeof buf);
  return {};
}

base::Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return os_error("write", n < 0 ? errno : EIO);
  }
  return {};
}

// A new file next to `final_path` created exclusively with `mode` (reduced by the umask), so
// nothing else can have opened it first.
base::Result<std::pair<Fd, fs::path>> create_temp_beside(const fs::path& final_path, mode_t mode) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::uint64_t r = 0;
    if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
      r = static_cast<std::uint64_t>(::getpid()) * 1000003u + static_cast<std::uint64_t>(attempt);
    fs::path tmp = final_path;
    tmp.replace_filename(fmt::format(".{}.{:016x}.tmp", final_path.filename().string(), r));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return std::pair<Fd, fs::path>(Fd(fd), tmp);
    if (errno != EEXIST) return os_error("open", errno);
  }
  return base::Error("open: could not pick a new temporary name");
}

base::Status finish_file(Fd fd, const fs::path& tmp) {
  if (::fsync(fd.get()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return os_error("fsync", err);
  }
  if (::close(fd.release()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return os_error("close", err);
  }
  return {};
}

std::string octal(unsigned v) { return fmt::format("{:o}", v); }

// The shared tail of both branches: public key, DER copies and the server configuration.
base::Result<TlsMaterial> complete(std::vector<base::Bytes> chain, security::PrivateKeyDer key) {
  if (chain.empty()) return base::Error("empty cert chain");
  TlsMaterial m;
  m.public_key = KX_TRY_CTX(security::subject_public_key(chain.front()), "parse cert DER for SPKI");
  m.cert_der = chain.front();
  m.config = KX_TRY_CTX(security::TlsServerContext::create(chain, key),
                        "build the TLS server configuration");
  m.key_der = std::move(key);
  if (base::env::get_raw("SSLKEYLOGFILE")) {
    KX_WARN(kTarget,
            "SSLKEYLOGFILE is set — TLS session keys are being written to that file for "
            "debugging; unset it outside of protocol-capture sessions");
  }
  return m;
}

void check_operator_expiry(const base::Bytes& leaf, const base::Clock& clock) {
  auto not_after = security::certificate_not_after(leaf);
  if (!not_after) return;  // unparsable: the SPKI step reports it
  std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  if (*not_after < now) {
    KX_WARN(kTarget,
            "operator TLS certificate has EXPIRED — clients will reject it; renew it and "
            "restart quorix");
    return;
  }
  std::int64_t left = *not_after - now;
  if (left < kExpirySoonSeconds) {
    KX_WARN(kTarget, "operator TLS certificate expires soon — renew before it lapses",
            kv("days_left", left / 86'400));
  }
}

base::Status write_managed_pair(const fs::path& cert_path, const fs::path& key_path,
                                const std::string& cert_pem, const std::string& key_pem) {
  // Both files go to new names first and are renamed into place, the key last, with any old
  // key removed before the new certificate lands: whatever stops this half-way leaves at most
  // a certificate without a key, which the next start regenerates.
  auto cert_file = KX_TRY_CTX(create_temp_beside(cert_path, 0666),
                              fmt::format("write cert {}", cert_path.string()));
  Fd cert_fd = std::move(cert_file.first);
  const fs::path cert_tmp = cert_file.second;
  if (auto st = write_all(cert_fd.get(), cert_pem); !st) {
    ::unlink(cert_tmp.c_str());
    return std::move(st).take_error().context(fmt::format("write cert {}", cert_path.string()));
  }
  KX_TRY_CTX(finish_file(std::move(cert_fd), cert_tmp),
             fmt::format("write cert {}", cert_path.string()));

  auto created = create_temp_beside(key_path, 0600);
  if (!created) {
    ::unlink(cert_tmp.c_str());
    return std::move(created).take_error().context(fmt::format("create key {}", key_path.string()));
  }
  Fd key_fd = std::move(created->first);
  const fs::path key_tmp = created->second;
  auto fail = [&](base::Error e, std::string_view phrase) {
    ::unlink(key_tmp.c_str());
    ::unlink(cert_tmp.c_str());
    return std::move(e).context(fmt::format("{} {}", phrase, key_path.string()));
  };
  if (auto st = write_all(key_fd.get(), key_pem); !st)
    return fail(std::move(st).take_error(), "write key");
  if (::fchmod(key_fd.get(), 0600) != 0) return fail(os_error("fchmod", errno), "chmod key");
  if (auto st = finish_file(std::move(key_fd), key_tmp); !st)
    return fail(std::move(st).take_error(), "write key");

  if (::unlink(key_path.c_str()) != 0 && errno != ENOENT)
    return fail(os_error("remove the old key", errno), "write key");
  if (::rename(cert_tmp.c_str(), cert_path.c_str()) != 0) {
    int err = errno;
    ::unlink(key_tmp.c_str());
    ::unlink(cert_tmp.c_str());
    return os_error("rename", err).context(fmt::format("write cert {}", cert_path.string()));
  }
  if (::rename(key_tmp.c_str(), key_path.c_str()) != 0) {
    int err = errno;
    ::unlink(key_tmp.c_str());
    return os_error("rename", err).context(fmt::format("write key {}", key_path.string()));
  }
  return {};
}


}  // namespace

base::Result<fs::path> default_cert_dir() {
  auto home = base::env::get_raw("HOME");
  // An empty HOME would put the key under the working directory; treat it as unset.
  if (!home || home->empty()) return base::Error("HOME not set: pass --cert-dir");
  return fs::path(*home) / "Library/Application Support/quorix";
}

base::Result<fs::path> resolve_cert_dir(const std::optional<fs::path>& cert_dir) {
  if (cert_dir) return *cert_dir;
  return default_cert_dir();
}

base::Result<PemKeyPair> load_pem_key(const fs::path& cert, const fs::path& key) {
  const std::string cert_s = cert.string();
  const std::string key_s = key.string();
  PemKeyPair out;
  {
    Fd fd = KX_TRY_CTX(open_read(cert), fmt::format("open cert {}", cert_s));
    std::string text;
    KX_TRY_CTX(read_all(fd, text), fmt::format("parse cert {}", cert_s));
    out.chain = KX_TRY_CTX(security::pem_certificates(text), fmt::format("parse cert {}", cert_s));
    if (out.chain.empty()) return base::Error::msg("no certificates in {}", cert_s);
  }

  struct stat st {};
  if (::stat(key.c_str(), &st) != 0)
    return os_error("stat", errno).context(fmt::format("stat key {}", key_s));
  auto refuse = [&](mode_t mode) {
    return base::Error::msg(
        "private key {} is group/world-accessible (mode {}); refusing to use it. Fix with: "
        "chmod 600 {}",
        key_s, octal(mode & 0777), key_s);
  };
  if ((st.st_mode & 0077) != 0) return refuse(st.st_mode);

  Fd fd = KX_TRY_CTX(open_read(key), fmt::format("open key {}", key_s));
  // The file opened may not be the one inspected; check what was opened as well.
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0)
    return os_error("fstat", errno).context(fmt::format("stat key {}", key_s));
  if ((opened.st_mode & 0077) != 0) return refuse(opened.st_mode);
  std::string text;
  auto read = read_all(fd, text);
  if (!read) {
    base::wipe(text);
    return std::move(read).take_error().context(fmt::format("parse key {}", key_s));
  }
  auto parsed = security::pem_private_key(text);
  base::wipe(text);
  if (!parsed) return std::move(parsed).take_error().context(fmt::format("parse key {}", key_s));
  if (!*parsed) return base::Error::msg("no private key in {}", key_s);
  out.key = std::move(**parsed);
  return out;
}

base::Result<GeneratedCert> generate_self_signed_cert() {
  ERR_clear_error();
  security::ossl::PkeyPtr pkey(EVP_EC_gen("P-256"));
  if (!pkey) return base::Error::msg("generate P-256 key: {}", openssl_errors());
  security::ossl::X509Ptr x(X509_new());
  if (!x) return base::Error::msg("new certificate: {}", openssl_errors());

  // A random positive 127-bit serial.
  unsigned char serial[16];
  if (getrandom(serial, sizeof serial, 0) != static_cast<ssize_t>(sizeof serial))
    return os_error("random serial", errno);
  serial[0] &= 0x7f;
  serial[0] |= 0x01;
  security::ossl::BnPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  X509_NAME* name = X509_get_subject_name(x.get());
  bool ok = bn && X509_set_version(x.get(), X509_VERSION_3) == 1 &&
            BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get())) != nullptr &&
            ASN1_TIME_set_string_X509(X509_getm_notBefore(x.get()), "19750101000000Z") == 1 &&
            ASN1_TIME_set_string_X509(X509_getm_notAfter(x.get()), "40960101000000Z") == 1 &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>("quorix"), -1, -1,
                                       0) == 1 &&
            X509_set_issuer_name(x.get(), name) == 1 && X509_set_pubkey(x.get(), pkey.get()) == 1;
  if (!ok) return base::Error::msg("fill certificate: {}", openssl_errors());

  security::ossl::NamesPtr names(GENERAL_NAMES_new());
  GENERAL_NAME* dns = GENERAL_NAME_new();
  ASN1_IA5STRING* host = ASN1_IA5STRING_new();
  if (!names || !dns || !host || ASN1_STRING_set(host, "localhost", -1) != 1) {
    GENERAL_NAME_free(dns);
    ASN1_IA5STRING_free(host);
    return base::Error::msg("subject alternative name: {}", openssl_errors());
  }
  GENERAL_NAME_set0_value(dns, GEN_DNS, host);
  if (sk_GENERAL_NAME_push(names.get(), dns) <= 0) {
    GENERAL_NAME_free(dns);
    return base::Error::msg("subject alternative name: {}", openssl_errors());
  }
  if (X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return base::Error::msg("subject alternative name: {}", openssl_errors());
  if (X509_sign(x.get(), pkey.get(), EVP_sha256()) <= 0)
    return base::Error::msg("sign certificate: {}", openssl_errors());

  GeneratedCert out;
  int n = i2d_X509(x.get(), nullptr);
  if (n <= 0) return base::Error::msg("encode certificate: {}", openssl_errors());
  out.cert_der.resize(static_cast<size_t>(n));
  unsigned char* p = out.cert_der.data();
  i2d_X509(x.get(), &p);

  security::ossl::P8Ptr p8(EVP_PKEY2PKCS8(pkey.get()));
  if (!p8) return base::Error::msg("encode key: {}", openssl_errors());
  n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr);
  if (n <= 0) return base::Error::msg("encode key: {}", openssl_errors());
  out.key_der.format = security::PrivateKeyFormat::Pkcs8;
  out.key_der.der.resize(static_cast<size_t>(n));
  p = out.key_der.der.data();
  i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p);
  return out;
}

base::Result<TlsMaterial> load_tls_material(const fs::path& cert_dir,
                                            const std::optional<fs::path>& cert,
                                            const std::optional<fs::path>& key,
                                            const base::Clock& clock) {
  if (cert.has_value() != key.has_value())
    return base::Error("--cert and --key must be supplied together (or neither)");

  if (cert && key) {
    KX_INFO(kTarget, "loading operator-supplied TLS cert", kv("cert", cert->string()),
            kv("key", key->string()));
    auto pair = KX_TRY(load_pem_key(*cert, *key));
    check_operator_expiry(pair.chain.front(), clock);
    return complete(std::move(pair.chain), std::move(pair.key));
  }

  const fs::path cert_path = cert_dir / kManagedCertFile;
  const fs::path key_path = cert_dir / kManagedKeyFile;
  struct stat st {};
  if (::stat(cert_path.c_str(), &st) == 0 && ::stat(key_path.c_str(), &st) == 0) {
    KX_INFO(kTarget, "loading persisted TLS cert", kv("dir", cert_dir.string()));
    auto pair = KX_TRY(load_pem_key(cert_path, key_path));
    return complete(std::move(pair.chain), std::move(pair.key));
  }

  KX_INFO(kTarget, "generating new self-signed TLS cert", kv("dir", cert_dir.string()));
  std::error_code ec;
  fs::create_directories(cert_dir, ec);
  if (ec)
    return base::Error(ec.message()).context(fmt::format("create cert dir {}", cert_dir.string()));
  auto generated = KX_TRY_CTX(generate_self_signed_cert(), "generate self-signed cert");
  std::string cert_pem = security::pem_encode("CERTIFICATE", generated.cert_der);
  std::string key_pem = security::pem_encode("PRIVATE KEY", generated.key_der.der);
  auto written = write_managed_pair(cert_path, key_path, cert_pem, key_pem);
  base::wipe(key_pem);
  KX_TRY(std::move(written));
  if (auto st2 = security::check_private_key(generated.key_der); !st2)
    return base::Error::msg("convert key DER: {}", st2.error().to_string());
  std::vector<base::Bytes> chain;
  chain.push_back(std::move(generated.cert_der));
  return complete(std::move(chain), std::move(generated.key_der));
}

}  // namespace quorix
