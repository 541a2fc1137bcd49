#include "common/rdp/core/client_info.hpp"

#include <algorithm>

#include "common/rdp/core/wire_text.hpp"

namespace rdp::core {

namespace {

constexpr std::size_t kTimeZoneSize = 172;
constexpr std::size_t kAutoReconnectCookieSize = 28;

// The wire form of one TS_INFO_PACKET text field, terminator excluded.
base::Bytes text_bytes(std::string_view text, bool unicode) {
  if (unicode) return base::utf8_to_utf16le(text);
  std::string l = utf8_to_latin1(text);
  return base::Bytes(l.begin(), l.end());
}

std::string read_info_string(base::ByteReader& r, std::size_t cb, bool unicode,
                             std::string_view field) {
  auto v = r.bytes(cb + (unicode ? 2 : 1), field);
  if (!r.ok()) return {};
  auto text = v.first(cb);
  if (unicode) return base::utf16le_to_utf8_lossy(text, true);
  auto end = std::find(text.begin(), text.end(), 0);
  return latin1_to_utf8(text.first(static_cast<std::size_t>(end - text.begin())));
}

void write_system_time(base::ByteWriter& w, const SystemTime& t) {
  for (std::uint16_t v :
       {t.year, t.month, t.day_of_week, t.day, t.hour, t.minute, t.second, t.milliseconds})
    w.u16le(v);
}

SystemTime read_system_time(base::ByteReader& r) {
  SystemTime t;
  t.year = r.u16le("wYear");
  t.month = r.u16le("wMonth");
  t.day_of_week = r.u16le("wDayOfWeek");
  t.day = r.u16le("wDay");
  t.hour = r.u16le("wHour");
  t.minute = r.u16le("wMinute");
  t.second = r.u16le("wSecond");
  t.milliseconds = r.u16le("wMilliseconds");
  return t;
}

void write_time_zone(base::ByteWriter& w, const TimeZoneInformation& tz) {
  w.i32le(tz.bias);
  write_fixed_utf16(w, tz.standard_name, 64);
  write_system_time(w, tz.standard_date);
  w.i32le(tz.standard_bias);
  write_fixed_utf16(w, tz.daylight_name, 64);
  write_system_time(w, tz.daylight_date);
  w.i32le(tz.daylight_bias);
}

TimeZoneInformation read_time_zone(base::ByteReader& r) {
  TimeZoneInformation tz;
  tz.bias = r.i32le("Bias");
  tz.standard_name = read_fixed_utf16(r, 64, "StandardName");
  tz.standard_date = read_system_time(r);
  tz.standard_bias = r.i32le("StandardBias");
  tz.daylight_name = read_fixed_utf16(r, 64, "DaylightName");
  tz.daylight_date = read_system_time(r);
  tz.daylight_bias = r.i32le("DaylightBias");
  return tz;
}

base::Status check_cb(std::size_t cb, std::string_view field) {
  if (cb > 0xFFFF || cb > kMaxInfoStringBytes + 2)
    return base::Error::msg("TS_INFO_PACKET: {}: {} bytes exceed the limit", field, cb);
  return {};
}

base::Status encode_extra(base::ByteWriter& w, const ExtendedClientInfo& x) {
  base::Bytes address = base::utf8_to_utf16le(x.client_address);
  address.insert(address.end(), {0, 0});
  base::Bytes dir = base::utf8_to_utf16le(x.client_dir);
  dir.insert(dir.end(), {0, 0});
  KX_TRY(check_cb(address.size(), "cbClientAddress"));
  KX_TRY(check_cb(dir.size(), "cbClientDir"));
  w.u16le(x.client_address_family);
  w.u16le(static_cast<std::uint16_t>(address.size()));
  w.bytes(address);
  w.u16le(static_cast<std::uint16_t>(dir.size()));
  w.bytes(dir);

  const bool present[] = {x.time_zone.has_value(),
                          x.session_id.has_value(),
                          x.performance_flags.has_value(),
                          x.auto_reconnect.has_value() || x.empty_auto_reconnect_length,
                          x.reserved1.has_value(),
                          x.reserved2.has_value(),
                          x.dynamic_dst_time_zone_key_name.has_value(),
                          x.dynamic_daylight_time_disabled.has_value()};
  int last = -1;
  for (int i = 0; i < static_cast<int>(std::size(present)); ++i)
    if (present[i]) last = i;
  int i = 0;
  auto more = [&] { return i++ <= last; };
  if (more()) write_time_zone(w, x.time_zone.value_or(TimeZoneInformation{}));
  if (more()) w.u32le(x.session_id.value_or(0));
  if (more()) w.u32le(x.performance_flags.value_or(0));
  if (more()) {
    if (x.auto_reconnect) {
      w.u16le(kAutoReconnectCookieSize);
      w.u32le(kAutoReconnectCookieSize);
      w.u32le(x.auto_reconnect->version);
      w.u32le(x.auto_reconnect->logon_id);
      w.bytes(x.auto_reconnect->security_verifier);
    } else {
      w.u16le(0);
    }
  }
  if (more()) w.u16le(x.reserved1.value_or(0));
  if (more()) w.u16le(x.reserved2.value_or(0));
  if (more()) {
    base::Bytes key = base::utf8_to_utf16le(x.dynamic_dst_time_zone_key_name.value_or(""));
    if (key.size() > 254)
      return base::Error::msg(
          "TS_EXTENDED_INFO_PACKET: cbDynamicDSTTimeZoneKeyName: {} bytes exceed 254", key.size());
    w.u16le(static_cast<std::uint16_t>(key.size()));
    w.bytes(key);
  }
  if (more()) w.u16le(x.dynamic_daylight_time_disabled.value_or(0));
  return {};
}

base::Result<ExtendedClientInfo> decode_extra(base::ByteReader& r) {
  ExtendedClientInfo x;
  x.client_address_family = r.u16le("clientAddressFamily");
  std::uint16_t cb_address = r.u16le("cbClientAddress");
  x.client_address = r.utf16le(cb_address & ~1u, "clientAddress");
  if (cb_address & 1) r.skip(1, "clientAddress");
  std::uint16_t cb_dir = r.u16le("cbClientDir");
  x.client_dir = r.utf16le(cb_dir & ~1u, "clientDir");
  if (cb_dir & 1) r.skip(1, "clientDir");
  if (!r.ok()) return r.error();
  if (r.remaining() < kTimeZoneSize) return x;
  x.time_zone = read_time_zone(r);
  if (r.remaining() < 4) return x;
  x.session_id = r.u32le("clientSessionId");
  if (r.remaining() < 4) return x;
  x.performance_flags = r.u32le("performanceFlags");
  if (r.remaining() < 2) return x;
  std::uint16_t cb_cookie = r.u16le("cbAutoReconnectCookie");
  x.empty_auto_reconnect_length = cb_cookie == 0;
  if (cb_cookie != 0) {
    if (cb_cookie != kAutoReconnectCookieSize)
      return base::Error::msg(
          "TS_EXTENDED_INFO_PACKET: cbAutoReconnectCookie: expected 0 or 28, got {}", cb_cookie);
    base::ByteReader c = r.sub(cb_cookie, "autoReconnectCookie");
    std::uint32_t cb_len = c.u32le("cbLen");
    AutoReconnectCookie arc;
    arc.version = c.u32le("Version");
    arc.logon_id = c.u32le("LogonId");
    auto verifier = c.bytes(16, "SecurityVerifier");
    if (!r.ok()) return r.error();
    if (!c.ok()) return c.error();
    if (cb_len != kAutoReconnectCookieSize)
      return base::Error::msg("ARC_CS_PRIVATE_PACKET: cbLen: expected 28, got {}", cb_len);
    std::copy(verifier.begin(), verifier.end(), arc.security_verifier.begin());
    x.auto_reconnect = arc;
  }
  if (r.remaining() < 2) return x;
  x.reserved1 = r.u16le("reserved1");
  if (r.remaining() < 2) return x;
  x.reserved2 = r.u16le("reserved2");
  if (r.remaining() < 2) return x;
  std::uint16_t cb_key = r.u16le("cbDynamicDSTTimeZoneKeyName");
  x.dynamic_dst_time_zone_key_name = r.utf16le(cb_key & ~1u, "dynamicDSTTimeZoneKeyName");
  if (cb_key & 1) r.skip(1, "dynamicDSTTimeZoneKeyName");
  if (!r.ok()) return r.error();
  if (r.remaining() < 2) return x;
  x.dynamic_daylight_time_disabled = r.u16le("dynamicDaylightTimeDisabled");
  return x;
}

}  // namespace

base::Status ClientInfo::encode(base::ByteWriter& w) const {
  const bool unicode = (flags & kInfoUnicode) != 0;
  const std::string* fields[] = {&domain, &user_name, &password, &alternate_shell, &working_dir};
  static constexpr std::string_view kNames[] = {"cbDomain", "cbUserName", "cbPassword",
                                                "cbAlternateShell", "cbWorkingDir"};
  base::Bytes wire[5];
  for (int i = 0; i < 5; ++i) {
    wire[i] = text_bytes(*fields[i], unicode);
    if (wire[i].size() > kMaxInfoStringBytes) {
      for (auto& b : wire) base::wipe(b);
      return base::Error::msg("TS_INFO_PACKET: {}: {} bytes exceed {}", kNames[i], wire[i].size(),
                              kMaxInfoStringBytes);
    }
  }
  w.u32le(code_page);
  w.u32le(flags);
  for (auto& b : wire) w.u16le(static_cast<std::uint16_t>(b.size()));
  for (auto& b : wire) {
    w.bytes(b);
    w.zeros(unicode ? 2 : 1);
  }
  for (auto& b : wire) base::wipe(b);
  if (extra) KX_TRY(encode_extra(w, *extra));
  return {};
}

base::Result<ClientInfo> ClientInfo::decode(base::ByteView data) {
  base::ByteReader r(data, "TS_INFO_PACKET");
  ClientInfo ci;
  ci.code_page = r.u32le("CodePage");
  ci.flags = r.u32le("flags");
  std::uint16_t cb[5];
  static constexpr std::string_view kNames[] = {"cbDomain", "cbUserName", "cbPassword",
                                                "cbAlternateShell", "cbWorkingDir"};
  for (int i = 0; i < 5; ++i) cb[i] = r.u16le(kNames[i]);
  if (!r.ok()) return r.error();
  const bool unicode = (ci.flags & kInfoUnicode) != 0;
  for (int i = 0; i < 5; ++i) {
    if (cb[i] > kMaxInfoStringBytes)
      return base::Error::msg("TS_INFO_PACKET: {}: {} exceeds {}", kNames[i], cb[i],
                              kMaxInfoStringBytes);
    if (unicode && (cb[i] & 1))
      return base::Error::msg("TS_INFO_PACKET: {}: odd length {}", kNames[i], cb[i]);
  }
  ci.domain = read_info_string(r, cb[0], unicode, "Domain");
  ci.user_name = read_info_string(r, cb[1], unicode, "UserName");
  ci.password = read_info_string(r, cb[2], unicode, "Password");
  ci.alternate_shell = read_info_string(r, cb[3], unicode, "AlternateShell");
  ci.working_dir = read_info_string(r, cb[4], unicode, "WorkingDir");
  if (!r.ok()) return r.error();
  if (r.remaining() > 0) {
    base::ByteReader x(r.rest(), "TS_EXTENDED_INFO_PACKET");
    ci.extra = KX_TRY(decode_extra(x));
  }
  return ci;
}

std::string ClientInfo::describe() const {
  return fmt::format(
      "ClientInfo {{ user: {:?}, domain: {:?}, flags: 0x{:08X}, password: {}, auto_reconnect: {} "
      "}}",
      user_name, domain, flags, password.empty() ? "absent" : "present",
      extra && extra->auto_reconnect ? "present" : "absent");
}

base::Status ClientInfoPdu::encode(base::ByteWriter& w) const {
  security.encode(w);
  return info.encode(w);
}

base::Result<ClientInfoPdu> ClientInfoPdu::decode(base::ByteView data) {
  base::ByteReader r(data, "Client Info PDU");
  ClientInfoPdu p;
  p.security = KX_TRY(BasicSecurityHeader::decode(r, "Client Info PDU", kSecInfoPkt));
  p.info = KX_TRY_CTX(ClientInfo::decode(r.rest()), "Client Info PDU");
  return p;
}

}  // namespace rdp::core
