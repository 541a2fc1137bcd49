#include "server/src/credentials.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/base/env.hpp"
#include "common/base/log.hpp"
#include "common/base/utf16.hpp"
#include "server/src/pam_check.hpp"

namespace quorix {
namespace {
constexpr std::string_view kTarget = "quorix::credentials";

base::Error os_error(std::string_view what, int err) {
  return base::Error::msg("{}: {}", what, std::strerror(err));
}

// Restores the terminal's settings when the prompt ends, however it ends.
class EchoOff {
 public:
  EchoOff(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  ~EchoOff() { ::tcsetattr(fd_, TCSAFLUSH, &saved_); }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_;
};

void write_tty(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

base::Result<std::string> resolve_username(const std::optional<std::string>& username) {
  if (username && !username->empty()) return *username;
  if (auto user = base::env::get("USER"); user && !user->empty()) return *user;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(4096);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_name) {
    std::string name(found->pw_name);
    if (!name.empty() && base::is_valid_utf8(name)) return name;
  }
  return base::Error("no username: pass --username or set $USER");
}

base::Result<std::string> read_keychain_password(platform::CommandRunner& runner,
                                                 std::string_view account) {
  std::vector<std::string> argv = {"security", "find-generic-password", "-s", "quorix",
                                   "-a",       std::string(account),    "-w"};
  auto result = runner.run(argv);
  if (!result) return std::move(result).take_error().context("invoke security(1)");
  platform::CommandOutput out = std::move(result).value();
  base::wipe(out.err);
  if (!out.success()) {
    base::wipe(out.out);
    return base::Error::msg(
        "keychain entry not found (run: security add-generic-password -s quorix -a {} -w)",
        account);
  }
  if (!base::is_valid_utf8(out.out)) {
    base::wipe(out.out);
    return base::Error("keychain returned non-UTF8 bytes");
  }
  if (!out.out.empty() && out.out.back() == '\n') out.out.pop_back();
  if (out.out.empty()) {
    base::wipe(out.out);
    return base::Error("keychain entry for quorix is empty");
  }
  return std::move(out.out);
}

base::Result<std::string> random_placeholder_password() {
  unsigned char bytes[32];
  if (::getentropy(bytes, sizeof bytes) != 0)
    return base::Error::msg("random placeholder: {}", std::strerror(errno));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  base::wipe(bytes, sizeof bytes);
  return out;
}

base::Result<std::string> read_password_from_tty(std::string_view prompt) {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return os_error("no controlling terminal (open /dev/tty)", errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return os_error("not a terminal", errno);
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
  quiet.c_lflag |= ECHONL | ICANON;
  if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) return os_error("switch terminal echo off", errno);
  std::string line;
  bool ended = false;
  {
    EchoOff restore(fd, saved);
    write_tty(fd, prompt);
    char c = 0;
    for (;;) {
      ssize_t n = ::read(fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        base::wipe(line);
        base::wipe(&c, 1);
        return os_error("read the terminal", err);
      }
      if (n == 0) break;
      if (c == '\n') {
        ended = true;
        break;
      }
      line.push_back(c);
    }
    base::wipe(&c, 1);
  }
  if (!ended) {
    base::wipe(line);
    write_tty(fd, "\n");
    return base::Error("end of input before a line was entered");
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

bool is_loopback_address(std::string_view address) {
  std::string a(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, a.c_str(), &v6) == 1)
    return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  return false;
}

bool is_loopback_bind(std::string_view bind) {
  std::string_view host = bind;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    host = host.substr(1, close - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    host = host.substr(0, host.find(':'));
  }
  return is_loopback_address(host);
}

std::filesystem::path token_file_path(const std::filesystem::path& cert_dir) {
  return cert_dir / "velmora-token";
}

base::Result<Credentials> settle_credentials(const CredentialOptions& o,
                                             platform::CommandRunner& runner,
                                             const PasswordPrompt& prompt,
                                             const PasswordCheck& check) {
  Credentials c;
  c.username = KX_TRY(resolve_username(o.username));

  std::string password;
  if (o.token_only) {
    password = KX_TRY(random_placeholder_password());
  } else if (o.keychain) {
    password = KX_TRY(read_keychain_password(runner, c.username));
  } else if (o.password) {
    KX_WARN(kTarget,
            "--password is visible to any local user via `ps` and may be saved in shell history; "
            "prefer --keychain (headless) or the interactive prompt. Kept only for compatibility "
            "/ scripted tests.");
    password = *o.password;
  } else {
    auto typed = prompt(fmt::format("Password for {}: ", c.username));
    if (!typed) return std::move(typed).take_error().context("read password from terminal");
    password = std::move(typed).value();
  }
  c.password = std::make_shared<const Password>(std::move(password));
  base::wipe(password);

  if (o.token_only) {
    if (!is_loopback_bind(o.bind))
      return base::Error::msg("--token-only refused on non-loopback bind {} — rebind to 127.0.0.1",
                              o.bind);
    KX_INFO(kTarget, "token-only mode: accepting the Velmora token only", kv("user", c.username));
  } else if (o.skip_auth) {
    if (!is_loopback_bind(o.bind))
      return base::Error::msg(
          "--skip-auth refused on non-loopback bind {} — remove --skip-auth or rebind to 127.0.0.1",
          o.bind);
    KX_WARN(kTarget,
            "--skip-auth set; using --password verbatim without PAM check (loopback only)");
  } else {
    if (auto st = check(c.username, c.password->view()); !st)
      return std::move(st).take_error().context(fmt::format("PAM auth failed for {}", c.username));
    KX_INFO(kTarget, "PAM auth ok", kv("user", c.username));
  }
  if (o.auto_unlock && o.skip_auth && !o.token_only)
    KX_WARN(kTarget, "--auto-unlock has no effect under --skip-auth; ignoring");
  c.auto_unlock_allowed = o.auto_unlock && !o.skip_auth && !o.token_only;
  return c;
}

base::Result<Credentials> settle_credentials(const CredentialOptions& options,
                                             platform::CommandRunner& runner) {
  return settle_credentials(options, runner, &read_password_from_tty, &pam_check_password);
}

}  // namespace quorix
