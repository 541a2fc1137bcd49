// NTLM messages on the wire (see ntlm_messages.hpp).
#include "common/security/ntlm_messages.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/base/utf16.hpp"

namespace security::ntlm {
namespace {

constexpr std::uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

struct Field {
  std::uint16_t len = 0;
  std::uint32_t offset = 0;
};

Field read_field(base::ByteReader& r, std::string_view name) {
  Field f;
  f.len = r.u16le(name);
  (void)r.u16le(name);  // MaxLen is ignored on receipt
  f.offset = r.u32le(name);
  return f;
}

base::Result<base::ByteView> field_bytes(base::ByteView msg, const Field& f, std::string_view what,
                                         std::string_view name) {
  if (f.len == 0) return base::ByteView{};
  if (f.offset > msg.size() || f.len > msg.size() - f.offset)
    return base::Error(fmt::format("{}: {}: {} bytes at offset {} lie outside the {}-byte message", what, name,
                                   f.len, f.offset, msg.size()));
  return msg.subspan(f.offset, f.len);
}

std::string decode_text(base::ByteView b, bool unicode) {
  if (unicode) return base::utf16le_to_utf8_lossy(b, false);
  std::string s;
  s.reserve(b.size());
  for (auto c : b) s.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return s;
}

base::Bytes encode_text(std::string_view s, bool unicode) {
  if (unicode) return base::utf8_to_utf16le(s);
  return base::Bytes(s.begin(), s.end());
}

Version read_version(base::ByteReader& r) {
  Version v;
  v.major = r.u8("ProductMajorVersion");
  v.minor = r.u8("ProductMinorVersion");
  v.build = r.u16le("ProductBuild");
  r.skip(3, "Reserved");
  v.revision = r.u8("NTLMRevisionCurrent");
  return v;
}

void write_version(base::ByteWriter& w, const Version& v) {
  w.u8(v.major);
  w.u8(v.minor);
  w.u16le(v.build);
  w.zeros(3);
  w.u8(v.revision);
}

base::Status check_header(base::ByteReader& r, MessageType expected, std::string_view what) {
  auto sig = r.bytes(8, "Signature");
  std::uint32_t type = r.u32le("MessageType");
  if (!r.ok()) return r.error();
  if (std::memcmp(sig.data(), kSignature, 8) != 0) return base::Error(fmt::format("{}: not an NTLM message", what));
  if (type != static_cast<std::uint32_t>(expected))
    return base::Error(fmt::format("{}: message type {} where {} was expected", what, type,
                                   static_cast<std::uint32_t>(expected)));
  return {};
}

// Lays out payload fields after a fixed header and patches their descriptors.
class PayloadWriter {
 public:
  PayloadWriter(base::ByteWriter& w, size_t header_len) : w_(w), next_(header_len) {}
  // Writes the 8-byte descriptor now and queues the data.
  void field(base::ByteView data) {
    w_.u16le(static_cast<std::uint16_t>(data.size()));
    w_.u16le(static_cast<std::uint16_t>(data.size()));
    w_.u32le(static_cast<std::uint32_t>(next_));
    next_ += data.size();
    pending_.push_back(data);
  }
  void flush() {
    for (auto d : pending_) w_.bytes(d);
  }

 private:
  base::ByteWriter& w_;
  size_t next_;
  std::vector<base::ByteView> pending_;
};

}  // namespace

base::Result<std::vector<AvPair>> decode_av_pairs(base::ByteView data) {
  base::ByteReader r(data, "NTLM target info");
  std::vector<AvPair> out;
  while (true) {
    std::uint16_t id = r.u16le("AvId");
    std::uint16_t len = r.u16le("AvLen");
    auto value = r.bytes(len, "Value");
    if (!r.ok()) return r.error();
    if (id == static_cast<std::uint16_t>(AvId::Eol)) return out;
    if (out.size() >= 64) return base::Error("NTLM target info: too many AV pairs");
    out.push_back(AvPair{id, base::Bytes(value.begin(), value.end())});
  }
}

base::Bytes encode_av_pairs(const std::vector<AvPair>& pairs) {
  base::ByteWriter w;
  for (const auto& p : pairs) {
    if (p.id == static_cast<std::uint16_t>(AvId::Eol)) continue;
    w.u16le(p.id);
    w.u16le(static_cast<std::uint16_t>(p.value.size()));
    w.bytes(p.value);
  }
  w.u16le(0);
  w.u16le(0);
  return w.take();
}

const AvPair* find_av(const std::vector<AvPair>& pairs, AvId id) {
  for (const auto& p : pairs)
    if (p.id == static_cast<std::uint16_t>(id)) return &p;
  return nullptr;
}

bool looks_like_ntlm(base::ByteView data) {
  return data.size() >= 12 && std::memcmp(data.data(), kSignature, 8) == 0;
}

base::Result<MessageType> peek_message_type(base::ByteView data) {
  if (!looks_like_ntlm(data)) return base::Error("not an NTLM message");
  std::uint32_t t = std::uint32_t(data[8]) | std::uint32_t(data[9]) << 8 | std::uint32_t(data[10]) << 16 |
                    std::uint32_t(data[11]) << 24;
  if (t < 1 || t > 3) return base::Error(fmt::format("unknown NTLM message type {}", t));
  return static_cast<MessageType>(t);
}

base::Result<NegotiateMessage> decode_negotiate(base::ByteView data) {
  constexpr std::string_view what = "NTLM NEGOTIATE";
  base::ByteReader r(data, what);
  KX_TRY(check_header(r, MessageType::Negotiate, what));
  NegotiateMessage m;
  m.flags = r.u32le("NegotiateFlags");
  Field dom = read_field(r, "DomainNameFields");
  Field ws = read_field(r, "WorkstationFields");
  if (!r.ok()) return r.error();
  if ((m.flags & flag::kVersion) && r.remaining() >= 8) m.version = read_version(r);
  // The names in NEGOTIATE are always OEM text.
  if (m.flags & flag::kDomainSupplied) m.domain = decode_text(KX_TRY(field_bytes(data, dom, what, "DomainName")), false);
  if (m.flags & flag::kWorkstationSupplied)
    m.workstation = decode_text(KX_TRY(field_bytes(data, ws, what, "Workstation")), false);
  return m;
}

base::Result<ChallengeMessage> decode_challenge(base::ByteView data) {
  constexpr std::string_view what = "NTLM CHALLENGE";
  base::ByteReader r(data, what);
  KX_TRY(check_header(r, MessageType::Challenge, what));
  ChallengeMessage m;
  Field target = read_field(r, "TargetNameFields");
  m.flags = r.u32le("NegotiateFlags");
  auto ch = r.bytes(8, "ServerChallenge");
  r.skip(8, "Reserved");
  Field info = read_field(r, "TargetInfoFields");
  if (!r.ok()) return r.error();
  std::copy(ch.begin(), ch.end(), m.server_challenge.begin());
  if ((m.flags & flag::kVersion) && r.remaining() >= 8) m.version = read_version(r);
  m.target_name = decode_text(KX_TRY(field_bytes(data, target, what, "TargetName")), m.flags & flag::kUnicode);
  auto ti = KX_TRY(field_bytes(data, info, what, "TargetInfo"));
  m.target_info.assign(ti.begin(), ti.end());
  return m;
}

base::Result<AuthenticateMessage> decode_authenticate(base::ByteView data) {
  constexpr std::string_view what = "NTLM AUTHENTICATE";
  base::ByteReader r(data, what);
  KX_TRY(check_header(r, MessageType::Authenticate, what));
  Field lm = read_field(r, "LmChallengeResponseFields");
  Field nt = read_field(r, "NtChallengeResponseFields");
  Field dom = read_field(r, "DomainNameFields");
  Field user = read_field(r, "UserNameFields");
  Field ws = read_field(r, "WorkstationFields");
  Field key = read_field(r, "EncryptedRandomSessionKeyFields");
  AuthenticateMessage m;
  m.flags = r.u32le("NegotiateFlags");
  if (!r.ok()) return r.error();
  // The optional Version and MIC fields are present when the payload starts after them.
  size_t payload_start = data.size();
  for (const Field& f : {lm, nt, dom, user, ws, key})
    if (f.len) payload_start = std::min<size_t>(payload_start, f.offset);
  if (payload_start >= 72 && data.size() >= 72) m.version = read_version(r);
  if (payload_start >= 88 && data.size() >= 88) {
    std::array<std::uint8_t, 16> mic{};
    auto b = r.bytes(16, "MIC");
    if (!r.ok()) return r.error();
    std::copy(b.begin(), b.end(), mic.begin());
    m.mic = mic;
  }
  bool unicode = m.flags & flag::kUnicode;
  auto lmb = KX_TRY(field_bytes(data, lm, what, "LmChallengeResponse"));
  auto ntb = KX_TRY(field_bytes(data, nt, what, "NtChallengeResponse"));
  m.lm_response.assign(lmb.begin(), lmb.end());
  m.nt_response.assign(ntb.begin(), ntb.end());
  m.domain = decode_text(KX_TRY(field_bytes(data, dom, what, "DomainName")), unicode);
  m.user = decode_text(KX_TRY(field_bytes(data, user, what, "UserName")), unicode);
  m.workstation = decode_text(KX_TRY(field_bytes(data, ws, what, "Workstation")), unicode);
  auto kb = KX_TRY(field_bytes(data, key, what, "EncryptedRandomSessionKey"));
  m.encrypted_random_session_key.assign(kb.begin(), kb.end());
  return m;
}

base::Bytes encode(const NegotiateMessage& m) {
  base::ByteWriter w;
  w.bytes(base::ByteView(kSignature, 8));
  w.u32le(static_cast<std::uint32_t>(MessageType::Negotiate));
  std::uint32_t flags = m.flags;
  if (!m.domain.empty()) flags |= flag::kDomainSupplied;
  if (!m.workstation.empty()) flags |= flag::kWorkstationSupplied;
  if (m.version) flags |= flag::kVersion;
  w.u32le(flags);
  base::Bytes dom = encode_text(m.domain, false), ws = encode_text(m.workstation, false);
  PayloadWriter p(w, m.version ? 40 : 32);
  p.field(dom);
  p.field(ws);
  if (m.version) write_version(w, *m.version);
  p.flush();
  return w.take();
}

base::Bytes encode(const ChallengeMessage& m) {
  bool unicode = m.flags & flag::kUnicode;
  base::Bytes target = encode_text(m.target_name, unicode);
  base::ByteWriter w;
  w.bytes(base::ByteView(kSignature, 8));
  w.u32le(static_cast<std::uint32_t>(MessageType::Challenge));
  size_t header = m.version ? 56 : 48;
  // TargetNameFields, then flags, challenge and reserved, then TargetInfoFields.
  w.u16le(static_cast<std::uint16_t>(target.size()));
  w.u16le(static_cast<std::uint16_t>(target.size()));
  w.u32le(static_cast<std::uint32_t>(header));
  w.u32le(m.flags | (m.version ? flag::kVersion : 0));
  w.bytes(m.server_challenge);
  w.zeros(8);
  w.u16le(static_cast<std::uint16_t>(m.target_info.size()));
  w.u16le(static_cast<std::uint16_t>(m.target_info.size()));
  w.u32le(static_cast<std::uint32_t>(header + target.size()));
  if (m.version) write_version(w, *m.version);
  w.bytes(target);
  w.bytes(m.target_info);
  return w.take();
}

base::Bytes encode(const AuthenticateMessage& m) {
  bool unicode = m.flags & flag::kUnicode;
  base::Bytes dom = encode_text(m.domain, unicode), user = encode_text(m.user, unicode),
              ws = encode_text(m.workstation, unicode);
  bool with_version = m.version.has_value() || m.mic.has_value();
  size_t header = m.mic ? 88 : (with_version ? 72 : 64);
  base::ByteWriter w;
  w.bytes(base::ByteView(kSignature, 8));
  w.u32le(static_cast<std::uint32_t>(MessageType::Authenticate));
  // Descriptors in wire order; data laid out as domain, user, workstation, LM, NT, key.
  size_t off_dom = header, off_user = off_dom + dom.size(), off_ws = off_user + user.size();
  size_t off_lm = off_ws + ws.size(), off_nt = off_lm + m.lm_response.size();
  size_t off_key = off_nt + m.nt_response.size();
  auto desc = [&](size_t len, size_t off) {
    w.u16le(static_cast<std::uint16_t>(len));
    w.u16le(static_cast<std::uint16_t>(len));
    w.u32le(static_cast<std::uint32_t>(off));
  };
  desc(m.lm_response.size(), off_lm);
  desc(m.nt_response.size(), off_nt);
  desc(dom.size(), off_dom);
  desc(user.size(), off_user);
  desc(ws.size(), off_ws);
  desc(m.encrypted_random_session_key.size(), off_key);
  w.u32le(m.flags);
  if (with_version) write_version(w, m.version.value_or(Version{}));
  if (m.mic) w.bytes(*m.mic);
  w.bytes(dom);
  w.bytes(user);
  w.bytes(ws);
  w.bytes(m.lm_response);
  w.bytes(m.nt_response);
  w.bytes(m.encrypted_random_session_key);
  return w.take();
}

}  // namespace security::ntlm
