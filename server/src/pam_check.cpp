#include "server/src/pam_check.hpp"

#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/base/bytes.hpp"
#include "common/base/utf16.hpp"

namespace quorix {
namespace {

// Overwrites and frees the answers already made when the conversation has to give up.
void free_responses(pam_response* r, int n) {
  for (int i = 0; i < n; ++i) {
    if (r[i].resp) {
      base::wipe(r[i].resp, std::strlen(r[i].resp));
      std::free(r[i].resp);
    }
  }
  std::free(r);
}

std::string pam_text(pam_handle_t* h, int rc) {
  const char* s = pam_strerror(h, rc);
  if (!s || !*s) return "unknown PAM error";
  std::string text(s);
  if (base::is_valid_utf8(text)) return text;
  return base::utf16_to_utf8_lossy(base::utf8_to_utf16(text));
}

// A copy of a secret that is overwritten when it goes out of scope.
struct WipedString {
  std::string s;
  ~WipedString() { base::wipe(s); }
};

}  // namespace

extern "C" int pam_conversation(int num_msg, const struct pam_message** msg,
                                struct pam_response** resp, void* appdata) {
  if (num_msg < 1 || !msg || !resp) return PAM_CONV_ERR;
  const char* password = static_cast<const char*>(appdata);
  auto* out =
      static_cast<pam_response*>(std::calloc(static_cast<size_t>(num_msg), sizeof(pam_response)));
  if (!out) return PAM_BUF_ERR;
  for (int i = 0; i < num_msg; ++i) {
    if (!msg[i] || msg[i]->msg_style != PAM_PROMPT_ECHO_OFF) continue;
    if (!password) {
      free_responses(out, num_msg);
      return PAM_CONV_ERR;
    }
    out[i].resp = ::strdup(password);
    if (!out[i].resp) {
      free_responses(out, num_msg);
      return PAM_BUF_ERR;
    }
    out[i].resp_retcode = 0;
  }
  *resp = out;
  return PAM_SUCCESS;
}

base::Status pam_check_password(std::string_view user, std::string_view password) {
  if (user.find('\0') != std::string_view::npos) return base::Error("username contains NUL");
  if (password.find('\0') != std::string_view::npos) return base::Error("password contains NUL");
  const std::string service(kPamService);
  const std::string name(user);
  WipedString pw{std::string(password)};

  pam_conv conv{&pam_conversation, pw.s.data()};
  pam_handle_t* h = nullptr;
  int rc = pam_start(service.c_str(), name.c_str(), &conv, &h);
  if (rc != PAM_SUCCESS) return base::Error::msg("pam_start failed: rc={}", rc);

  rc = pam_set_item(h, PAM_AUTHTOK, pw.s.c_str());
  // Linux-PAM keeps PAM_AUTHTOK to modules and refuses it from an application with
  // PAM_BAD_ITEM; the modules then ask for the password through the conversation instead.
  if (rc != PAM_SUCCESS && rc != PAM_BAD_ITEM) {
    pam_end(h, rc);
    return base::Error::msg("pam_set_item(AUTHTOK) failed: rc={}", rc);
  }
  rc = pam_authenticate(h, 0);
  if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(h, 0);
  std::string text;
  if (rc != PAM_SUCCESS) text = pam_text(h, rc);
  pam_end(h, rc);
  if (rc != PAM_SUCCESS) return base::Error::msg("authentication failed: {}", text);
  return {};
}

}  // namespace quorix
