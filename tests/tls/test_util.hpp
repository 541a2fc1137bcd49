// Helpers for the TLS tests: a temporary directory, files, shell commands and certificates made
// with the openssl command-line tool (an independent implementation to check ours against).
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kx_test {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kx-tls-test-XXXXXX";
    if (::mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Runs `cmd` through /bin/sh and returns its exit status; its standard output goes to `out`.
inline int shell(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::array<char, 4096> buf{};
  std::string text;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) text.append(buf.data(), n);
  int rc = ::pclose(p);
  if (out) *out = std::move(text);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline bool have_openssl_cli() { return shell("command -v openssl >/dev/null 2>&1") == 0; }

// A self-signed certificate and key (PKCS#8, mode 0600) from `openssl req`; `key_type` is
// "ec" (P-256) or "rsa". Returns false when the tool failed.
inline bool make_cert(const std::filesystem::path& cert, const std::filesystem::path& key,
                      const std::string& key_type = "ec", int days = 30,
                      const std::string& cn = "kx test") {
  std::string newkey =
      key_type == "rsa" ? "-newkey rsa:2048" : "-newkey ec -pkeyopt ec_paramgen_curve:P-256";
  std::string cmd = "openssl req -x509 " + newkey + " -nodes -sha256 -keyout '" + key.string() +
                    "' -out '" + cert.string() + "' -subj '/CN=" + cn + "' -days " +
                    std::to_string(days) + " >/dev/null 2>&1";
  if (shell(cmd) != 0) return false;
  return ::chmod(key.c_str(), 0600) == 0;
}

}  // namespace kx_test
