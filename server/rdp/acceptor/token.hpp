// The token credential and the credentials proxy of CredSSP: the configured account's
// password is the first candidate secret, the text of the token file the second.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.hpp"
#include "common/security/secret.hpp"

namespace tessel::acceptor::token {

// The shortest token accepted, in bytes after trimming.
inline constexpr size_t kMinTokenLength = 32;

// Sets (or with nullopt removes) the process-wide token file path. Set once at start-up.
void set_token_file(std::optional<std::string> path);
std::optional<std::string> token_file();

// The account part of a user name: after a backslash ("DOMAIN\user"), before an at-sign
// ("user@domain"), else the whole name.
std::string_view account_name(std::string_view user);

// The largest token file read; a larger one is no token.
inline constexpr size_t kMaxTokenFileSize = 4096;

// Reads the token file afresh: its trimmed text when it is valid UTF-8 and at least 32 bytes
// long, else nothing. It is opened without blocking and used only when it is a regular file of
// at most 4 KiB that group and others can neither read nor write (it is a password); anything
// else is no token, with one warning per problem.
std::optional<security::Secret> read_token();

// The secrets a presented user may prove, in order: the configured password, then the token.
// A presented account name that differs from the configured one (case-sensitive) is refused
// with "invalid username" before any secret is tried.
base::Result<std::vector<security::Secret>> auth_data_candidates_by_user(
    std::string_view presented_user, std::string_view configured_user,
    const security::Secret& configured_password);

}  // namespace tessel::acceptor::token
