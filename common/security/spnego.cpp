// SPNEGO tokens carrying NTLM (see spnego.hpp).
#include "common/security/spnego.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/security/der.hpp"

namespace security::spnego {
namespace {

constexpr std::uint8_t kNtlmOid[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0a};
constexpr std::uint8_t kSpnegoOid[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x02};
constexpr std::string_view kInit = "SPNEGO NegTokenInit";
constexpr std::string_view kResp = "SPNEGO NegTokenResp";
constexpr size_t kMaxMechs = 32;

base::Result<base::Bytes> octets(const der::Tlv& tagged, std::string_view field) {
  auto c = KX_TRY(der::unwrap(tagged, der::kOctetString, field));
  return base::Bytes(c.begin(), c.end());
}

base::Result<NegTokenInit> decode_init_body(base::ByteView seq_bytes) {
  der::Reader outer(seq_bytes, kInit);
  auto seq = KX_TRY(outer.expect(der::kSequence, "NegTokenInit"));
  der::Reader r(seq.content, kInit);
  NegTokenInit out;
  bool have_mechs = false;
  while (!r.empty()) {
    auto t = KX_TRY(r.next("field"));
    switch (t.tag) {
      case der::context(0): {
        der::Reader list_outer(t.content, kInit);
        auto list = KX_TRY(list_outer.expect(der::kSequence, "mechTypes"));
        out.mech_types_der.assign(list.whole.begin(), list.whole.end());
        der::Reader mechs(list.content, kInit);
        while (!mechs.empty()) {
          auto oid = KX_TRY(mechs.expect(der::kOid, "mechTypes"));
          if (out.mech_types.size() >= kMaxMechs) return base::Error(fmt::format("{}: too many mechanisms", kInit));
          out.mech_types.emplace_back(oid.content.begin(), oid.content.end());
        }
        have_mechs = true;
        break;
      }
      case der::context(1): break;  // reqFlags: not used
      case der::context(2): out.mech_token = KX_TRY(octets(t, "mechToken")); break;
      case der::context(3): out.mech_list_mic = KX_TRY(octets(t, "mechListMIC")); break;
      default: break;  // negHints and later extensions
    }
  }
  if (!have_mechs) return base::Error(fmt::format("{}: mechTypes is missing", kInit));
  return out;
}

}  // namespace

base::ByteView ntlm_oid() { return base::ByteView(kNtlmOid, sizeof kNtlmOid); }

bool looks_like_init(base::ByteView token) {
  return !token.empty() && (token[0] == der::application(0) || token[0] == der::context(0));
}
bool looks_like_resp(base::ByteView token) { return !token.empty() && token[0] == der::context(1); }

base::Result<NegTokenInit> decode_init(base::ByteView token) {
  der::Reader top(token, kInit);
  auto first = KX_TRY(top.next("token"));
  if (!top.empty()) return base::Error(fmt::format("{}: trailing bytes", kInit));
  if (first.tag == der::context(0)) return decode_init_body(first.content);
  if (first.tag != der::application(0)) return base::Error(fmt::format("{}: not an initial token", kInit));
  der::Reader r(first.content, kInit);
  auto oid = KX_TRY(r.expect(der::kOid, "thisMech"));
  if (base::ByteView(oid.content).size() != sizeof kSpnegoOid ||
      !std::equal(oid.content.begin(), oid.content.end(), kSpnegoOid))
    return base::Error(fmt::format("{}: the mechanism is not SPNEGO", kInit));
  auto body = KX_TRY(r.expect(der::context(0), "negTokenInit"));
  return decode_init_body(body.content);
}

base::Result<NegTokenResp> decode_resp(base::ByteView token) {
  der::Reader top(token, kResp);
  auto wrapper = KX_TRY(top.expect(der::context(1), "negTokenResp"));
  if (!top.empty()) return base::Error(fmt::format("{}: trailing bytes", kResp));
  der::Reader outer(wrapper.content, kResp);
  auto seq = KX_TRY(outer.expect(der::kSequence, "NegTokenResp"));
  der::Reader r(seq.content, kResp);
  NegTokenResp out;
  while (!r.empty()) {
    auto t = KX_TRY(r.next("field"));
    switch (t.tag) {
      case der::context(0): {
        auto c = KX_TRY(der::unwrap(t, der::kEnumerated, "negState"));
        auto v = KX_TRY(der::decode_integer(c, "negState"));
        if (v < 0 || v > 3) return base::Error(fmt::format("{}: negState {} is unknown", kResp, v));
        out.state = static_cast<NegState>(v);
        break;
      }
      case der::context(1): {
        auto c = KX_TRY(der::unwrap(t, der::kOid, "supportedMech"));
        out.supported_mech = base::Bytes(c.begin(), c.end());
        break;
      }
      case der::context(2): out.response_token = KX_TRY(octets(t, "responseToken")); break;
      case der::context(3): out.mech_list_mic = KX_TRY(octets(t, "mechListMIC")); break;
      default: break;
    }
  }
  return out;
}

base::Bytes encode_mech_type_list(const std::vector<base::Bytes>& mechs) {
  base::Bytes content;
  for (const auto& m : mechs) {
    base::Bytes oid = der::tlv(der::kOid, m);
    content.insert(content.end(), oid.begin(), oid.end());
  }
  return der::tlv(der::kSequence, content);
}

base::Bytes encode_init(const std::vector<base::Bytes>& mechs, std::optional<base::ByteView> mech_token) {
  base::Bytes types = der::tlv(der::context(0), encode_mech_type_list(mechs));
  base::Bytes token;
  if (mech_token) token = der::tlv(der::context(2), der::octet_string(*mech_token));
  base::Bytes init = der::tlv(der::context(0), der::sequence({types, token}));
  return der::wrap(der::application(0), {der::tlv(der::kOid, base::ByteView(kSpnegoOid, sizeof kSpnegoOid)), init});
}

base::Bytes encode_resp(const NegTokenResp& resp) {
  base::Bytes state, mech, token, mic;
  if (resp.state) {
    std::uint8_t v = static_cast<std::uint8_t>(*resp.state);
    state = der::tlv(der::context(0), der::tlv(der::kEnumerated, base::ByteView(&v, 1)));
  }
  if (resp.supported_mech) mech = der::tlv(der::context(1), der::tlv(der::kOid, *resp.supported_mech));
  if (resp.response_token) token = der::tlv(der::context(2), der::octet_string(*resp.response_token));
  if (resp.mech_list_mic) mic = der::tlv(der::context(3), der::octet_string(*resp.mech_list_mic));
  return der::tlv(der::context(1), der::sequence({state, mech, token, mic}));
}

}  // namespace security::spnego
