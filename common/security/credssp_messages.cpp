// TSRequest and TSCredentials encodings, frame sizing and user names (see credssp.hpp).
#include <fmt/format.h>

#include "common/base/utf16.hpp"
#include "common/security/credssp.hpp"
#include "common/security/der.hpp"

namespace security::credssp {
namespace {

constexpr std::string_view kWhat = "TSRequest";
constexpr size_t kMaxNegoTokens = 8;

base::Result<base::Bytes> octets(const der::Tlv& tagged, std::string_view field) {
  auto c = KX_TRY(der::unwrap(tagged, der::kOctetString, field));
  return base::Bytes(c.begin(), c.end());
}

base::Result<std::vector<base::Bytes>> decode_nego_data(const der::Tlv& tagged) {
  der::Reader outer(tagged.content, kWhat);
  auto list = KX_TRY(outer.expect(der::kSequence, "negoTokens"));
  std::vector<base::Bytes> out;
  der::Reader items(list.content, kWhat);
  while (!items.empty()) {
    auto item = KX_TRY(items.expect(der::kSequence, "NegoDataItem"));
    der::Reader fields(item.content, kWhat);
    auto token = KX_TRY(fields.expect(der::context(0), "negoToken"));
    if (out.size() >= kMaxNegoTokens) return base::Error("TSRequest: too many negoTokens");
    out.push_back(KX_TRY(octets(token, "negoToken")));
  }
  return out;
}

}  // namespace

base::Result<TsRequest> decode_ts_request(base::ByteView data) {
  der::Reader top(data, kWhat);
  auto seq = KX_TRY(top.expect(der::kSequence, "TSRequest"));
  if (!top.empty()) return base::Error("TSRequest: trailing bytes after the message");
  der::Reader r(seq.content, kWhat);
  TsRequest out;
  bool have_version = false;
  int last_tag = -1;
  while (!r.empty()) {
    auto t = KX_TRY(r.next("field"));
    int tag = t.tag;
    if (tag <= last_tag) return base::Error("TSRequest: fields out of order or repeated");
    last_tag = tag;
    switch (t.tag) {
      case der::context(0): {
        auto v = KX_TRY(der::unwrap_integer(t, "TSRequest version"));
        if (v < 1 || v > 0xffff) return base::Error(fmt::format("TSRequest: invalid version {}", v));
        out.version = static_cast<std::uint32_t>(v);
        have_version = true;
        break;
      }
      case der::context(1): out.nego_tokens = KX_TRY(decode_nego_data(t)); break;
      case der::context(2): out.auth_info = KX_TRY(octets(t, "authInfo")); break;
      case der::context(3): out.pub_key_auth = KX_TRY(octets(t, "pubKeyAuth")); break;
      case der::context(4): {
        // NTSTATUS values are sent as 32-bit two's complement; keep the 32 bits.
        auto v = KX_TRY(der::unwrap_integer(t, "TSRequest errorCode"));
        out.error_code = static_cast<std::uint32_t>(static_cast<std::uint64_t>(v));
        break;
      }
      case der::context(5): out.client_nonce = KX_TRY(octets(t, "clientNonce")); break;
      default: break;  // a later extension
    }
  }
  if (!have_version) return base::Error("TSRequest: version is missing");
  return out;
}

base::Bytes encode_ts_request(const TsRequest& r) {
  base::Bytes version = der::tlv(der::context(0), der::integer(r.version));
  base::Bytes nego, auth, pub, err, nonce;
  if (!r.nego_tokens.empty()) {
    base::Bytes items;
    for (const auto& t : r.nego_tokens) {
      base::Bytes item = der::sequence({der::tlv(der::context(0), der::octet_string(t))});
      items.insert(items.end(), item.begin(), item.end());
    }
    nego = der::tlv(der::context(1), der::tlv(der::kSequence, items));
  }
  if (r.auth_info) auth = der::tlv(der::context(2), der::octet_string(*r.auth_info));
  if (r.pub_key_auth) pub = der::tlv(der::context(3), der::octet_string(*r.pub_key_auth));
  if (r.error_code)
    err = der::tlv(der::context(4), der::integer(static_cast<std::int32_t>(*r.error_code)));
  if (r.client_nonce) nonce = der::tlv(der::context(5), der::octet_string(*r.client_nonce));
  return der::sequence({version, nego, auth, pub, err, nonce});
}

base::Result<std::optional<size_t>> ts_request_frame_size(base::ByteView d) {
  if (d.empty()) return std::optional<size_t>{};
  if (d[0] != der::kSequence) return base::Error("invalid sequence tag identifier");
  if (d.size() < 2) return std::optional<size_t>{};
  std::uint8_t b = d[1];
  size_t header = 0, len = 0;
  if (b < 0x80) {
    header = 2;
    len = b;
  } else if (b == 0x81) {
    if (d.size() < 3) return std::optional<size_t>{};
    header = 3;
    len = d[2];
  } else if (b == 0x82) {
    if (d.size() < 4) return std::optional<size_t>{};
    header = 4;
    len = (size_t{d[2]} << 8) | d[3];
  } else {
    return base::Error("invalid length of the length");
  }
  if (header + len > kMaxFrameSize) return base::Error("the length is too big");
  return std::optional<size_t>{header + len};
}

std::string describe(const TsRequest& r) {
  std::string s = fmt::format("TSRequest {{ version: {}", r.version);
  if (!r.nego_tokens.empty()) {
    size_t total = 0;
    for (const auto& t : r.nego_tokens) total += t.size();
    s += fmt::format(", negoTokens: {} ({} bytes)", r.nego_tokens.size(), total);
  }
  if (r.auth_info) s += fmt::format(", authInfo: {} bytes", r.auth_info->size());
  if (r.pub_key_auth) s += fmt::format(", pubKeyAuth: {} bytes", r.pub_key_auth->size());
  if (r.error_code) s += ", errorCode: " + status_name(*r.error_code);
  if (r.client_nonce) s += fmt::format(", clientNonce: {} bytes", r.client_nonce->size());
  return s + " }";
}

base::Result<std::optional<base::Bytes>> FrameBuffer::next() {
  auto size = KX_TRY(ts_request_frame_size(buf_));
  if (!size || buf_.size() < *size) return std::optional<base::Bytes>{};
  base::Bytes frame(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(*size));
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(*size));
  return std::optional<base::Bytes>{std::move(frame)};
}

SecretBytes encode_password_credentials(const PasswordCredentials& c) {
  base::Bytes dom = base::utf8_to_utf16le(c.domain), user = base::utf8_to_utf16le(c.user),
              pass = base::utf8_to_utf16le(c.password.view());
  base::Bytes f0 = der::tlv(der::context(0), der::octet_string(dom));
  base::Bytes f1 = der::tlv(der::context(1), der::octet_string(user));
  base::Bytes p = der::octet_string(pass);
  base::Bytes f2 = der::tlv(der::context(2), p);
  base::Bytes creds = der::sequence({f0, f1, f2});
  base::Bytes wrapped = der::octet_string(creds);
  base::Bytes tagged = der::tlv(der::context(1), wrapped);
  base::Bytes out = der::sequence({der::tlv(der::context(0), der::integer(1)), tagged});
  for (base::Bytes* b : {&pass, &p, &f2, &creds, &wrapped, &tagged}) base::wipe(*b);
  return SecretBytes(std::move(out));
}

base::Result<PasswordCredentials> decode_password_credentials(base::ByteView data) {
  constexpr std::string_view what = "TSCredentials";
  der::Reader top(data, what);
  auto seq = KX_TRY(top.expect(der::kSequence, "TSCredentials"));
  der::Reader r(seq.content, what);
  auto type_t = KX_TRY(r.expect(der::context(0), "credType"));
  auto type = KX_TRY(der::unwrap_integer(type_t, "credType"));
  auto creds_t = KX_TRY(r.expect(der::context(1), "credentials"));
  if (type != 1) return base::Error(fmt::format("TSCredentials: credential type {} is not supported", type));
  auto creds = KX_TRY(der::unwrap(creds_t, der::kOctetString, "credentials"));
  der::Reader pt(creds, "TSPasswordCreds");
  auto pseq = KX_TRY(pt.expect(der::kSequence, "TSPasswordCreds"));
  der::Reader pr(pseq.content, "TSPasswordCreds");
  auto d = KX_TRY(pr.expect(der::context(0), "domainName"));
  auto u = KX_TRY(pr.expect(der::context(1), "userName"));
  auto p = KX_TRY(pr.expect(der::context(2), "password"));
  auto dv = KX_TRY(der::unwrap(d, der::kOctetString, "domainName"));
  auto uv = KX_TRY(der::unwrap(u, der::kOctetString, "userName"));
  auto pv = KX_TRY(der::unwrap(p, der::kOctetString, "password"));
  if (dv.size() % 2 || uv.size() % 2 || pv.size() % 2)
    return base::Error("TSPasswordCreds: a text field has an odd number of bytes");
  PasswordCredentials out;
  out.domain = base::utf16le_to_utf8_lossy(dv, false);
  out.user = base::utf16le_to_utf8_lossy(uv, false);
  std::string pw = base::utf16le_to_utf8_lossy(pv, false);
  out.password = Secret(std::move(pw));
  base::wipe(pw);
  return out;
}

base::Result<UserName> parse_user_name(std::string_view text) {
  UserName u;
  u.full = std::string(text);
  if (text.empty()) return base::Error("the user name is empty");
  if (auto bs = text.find('\\'); bs != std::string_view::npos) {
    u.form = UserName::Form::DomainPrefix;
    u.domain = std::string(text.substr(0, bs));
    u.account = std::string(text.substr(bs + 1));
  } else if (auto at = text.rfind('@'); at != std::string_view::npos) {
    u.form = UserName::Form::DomainSuffix;
    u.account = std::string(text.substr(0, at));
    u.domain = std::string(text.substr(at + 1));
  } else {
    u.account = std::string(text);
  }
  if (u.account.empty() || (u.form != UserName::Form::Plain && u.domain.empty()) ||
      u.account.find_first_of("\\@") != std::string::npos || u.domain.find('\\') != std::string::npos)
    return base::Error(fmt::format("the user name \"{}\" is not of a known form", text));
  return u;
}

std::string status_name(std::uint32_t s) {
  struct Name {
    std::uint32_t code;
    const char* name;
  };
  static constexpr Name kNames[] = {
      {0xC000006D, "STATUS_LOGON_FAILURE"},        {0xC000006A, "STATUS_WRONG_PASSWORD"},
      {0xC0000064, "STATUS_NO_SUCH_USER"},         {0xC000006E, "STATUS_ACCOUNT_RESTRICTION"},
      {0xC000006F, "STATUS_INVALID_LOGON_HOURS"},  {0xC0000070, "STATUS_INVALID_WORKSTATION"},
      {0xC0000071, "STATUS_PASSWORD_EXPIRED"},     {0xC0000072, "STATUS_ACCOUNT_DISABLED"},
      {0xC0000022, "STATUS_ACCESS_DENIED"},        {0xC000000D, "STATUS_INVALID_PARAMETER"},
      {0xC000015B, "STATUS_LOGON_TYPE_NOT_GRANTED"}, {0xC0000193, "STATUS_ACCOUNT_EXPIRED"},
      {0xC0000224, "STATUS_PASSWORD_MUST_CHANGE"}, {0xC0000234, "STATUS_ACCOUNT_LOCKED_OUT"},
  };
  for (const auto& n : kNames)
    if (n.code == s) return fmt::format("{} (0x{:08X})", n.name, s);
  return fmt::format("NTSTATUS 0x{:08X}", s);
}

}  // namespace security::credssp
