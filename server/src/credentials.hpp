// The one account name and password every RDP client must present: where they come from
// (token-only placeholder, keychain, --password, terminal prompt), the loopback rules of the
// relaxed modes, and the PAM check of the normal mode.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "server/platform/command_runner.hpp"

namespace quorix {

// The configured password: immutable once made and overwritten when the last holder lets go.
// It has no formatter on purpose; never log it.
class Password {
 public:
  explicit Password(std::string text) : text_(std::move(text)) {}
  Password(const Password&) = delete;
  Password& operator=(const Password&) = delete;
  ~Password() { base::wipe(text_); }
  std::string_view view() const { return text_; }

 private:
  std::string text_;
};
using SharedPassword = std::shared_ptr<const Password>;

// The option values this step reads.
struct CredentialOptions {
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool keychain = false;
  bool skip_auth = false;
  bool token_only = false;
  bool auto_unlock = false;
  // The bind address in its usual text form: "127.0.0.1:3390", "[::1]:3390".
  std::string bind;
};

struct Credentials {
  std::string username;
  SharedPassword password;
  // --auto-unlock may type the password into the lock screen: only when the password passed
  // the PAM check (neither --skip-auth nor --token-only).
  bool auto_unlock_allowed = false;
};

// Writes `prompt` to the controlling terminal and reads one line with echo off.
using PasswordPrompt = std::function<base::Result<std::string>(std::string_view prompt)>;
// Verifies the account's password (pam_check_password in the server).
using PasswordCheck = std::function<base::Status(std::string_view user, std::string_view password)>;

// The account name: `username` when not empty, else $USER when valid UTF-8 and not empty, else
// the password-database name of the real user id.
base::Result<std::string> resolve_username(const std::optional<std::string>& username);

// The login keychain's generic password for service "quorix" and `account`, read with the
// `security` command; one trailing line feed is removed.
base::Result<std::string> read_keychain_password(platform::CommandRunner& runner,
                                                 std::string_view account);

// 32 bytes of OS entropy as 64 lowercase hex digits: the password of token-only mode, which
// nothing a client types can match.
base::Result<std::string> random_placeholder_password();

// The terminal prompt on /dev/tty with echo switched off; fails without a controlling terminal
// and at end of input.
base::Result<std::string> read_password_from_tty(std::string_view prompt);

// An IPv4 address whose first octet is 127, or exactly ::1 (an IPv4-mapped address is not).
bool is_loopback_address(std::string_view address);
// The same for a bind address "host:port", "[v6]:port" or a bare address.
bool is_loopback_bind(std::string_view bind);

// The token file in the certificate directory: "<cert_dir>/velmora-token".
std::filesystem::path token_file_path(const std::filesystem::path& cert_dir);

// The whole step, in order: account name, password source, loopback rules, then the PAM check
// (or the token-only line / the skip-auth warning). Logs the auto-unlock warning under
// --skip-auth itself, so the caller only reads `auto_unlock_allowed`.
base::Result<Credentials> settle_credentials(const CredentialOptions& options,
                                             platform::CommandRunner& runner,
                                             const PasswordPrompt& prompt,
                                             const PasswordCheck& check);
// The same with the terminal prompt and the PAM check.
base::Result<Credentials> settle_credentials(const CredentialOptions& options,
                                             platform::CommandRunner& runner);

}  // namespace quorix
