// The one password check of start-up: the account's password verified through PAM (service
// "checkpw"), with our own conversation function answering the password prompts.
#pragma once

#include <string_view>

#include "common/base/result.hpp"

struct pam_message;
struct pam_response;

namespace quorix {

inline constexpr const char* kPamService = "checkpw";

// pam_authenticate and then pam_acct_mgmt for `user` with `password`. An error reads
// "authentication failed: <PAM's text>" (or names the failing PAM call); a refusal by
// account management (expired or locked account) fails the same way as a wrong password.
base::Status pam_check_password(std::string_view user, std::string_view password);

// The conversation handed to PAM. `appdata` is the password as a NUL-terminated string; every
// echo-off prompt is answered with a fresh copy of it (PAM frees the copies), other messages
// get an empty answer.
extern "C" int pam_conversation(int num_msg, const struct pam_message** msg,
                                struct pam_response** resp, void* appdata);

}  // namespace quorix
