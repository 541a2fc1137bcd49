#include "common/rdp/core/client_info.hpp"

#include <gtest/gtest.h>

namespace rdp::core {
namespace {

using base::Bytes;
using base::from_hex;
using base::to_hex;

template <class T>
Bytes encode(const T& v) {
  base::ByteWriter w;
  auto st = v.encode(w);
  EXPECT_TRUE(st.ok()) << st.error().to_string();
  return w.take();
}

ClientInfo full_info() {
  ClientInfo ci;
  ci.code_page = 0x0409;
  ci.flags |= kInfoAutologon;
  ci.domain = "CORP";
  ci.user_name = "jöhn";
  ci.password = "s3cret-Pässword";
  ci.alternate_shell = "";
  ci.working_dir = "C:\\work";
  ExtendedClientInfo x;
  x.client_address_family = kAfInet;
  x.client_address = "192.168.1.20";
  x.client_dir = "C:\\Windows\\System32\\mstscax.dll";
  TimeZoneInformation tz;
  tz.bias = -60;
  tz.standard_name = "W. Europe Standard Time";
  tz.standard_date = {0, 10, 0, 5, 3, 0, 0, 0};
  tz.daylight_name = "W. Europe Daylight Time";
  tz.daylight_date = {0, 3, 0, 5, 2, 0, 0, 0};
  tz.daylight_bias = -60;
  x.time_zone = tz;
  x.session_id = 0;
  x.performance_flags = 0x7;
  AutoReconnectCookie arc;
  arc.logon_id = 42;
  for (int i = 0; i < 16; ++i) arc.security_verifier[i] = static_cast<std::uint8_t>(0xA0 + i);
  x.auto_reconnect = arc;
  x.reserved1 = 0;
  x.reserved2 = 0;
  x.dynamic_dst_time_zone_key_name = "W. Europe Standard Time";
  x.dynamic_daylight_time_disabled = 0;
  ci.extra = x;
  return ci;
}

TEST(ClientInfo, RoundTripsFullAndPartialForms) {
  ClientInfo full = full_info();
  ClientInfo basic = full;
  basic.extra.reset();
  ClientInfo address_only = full;
  address_only.extra = ExtendedClientInfo{};
  address_only.extra->client_address_family = kAfInet6;
  address_only.extra->client_address = "::1";
  ClientInfo up_to_perf = full;
  up_to_perf.extra->auto_reconnect.reset();
  up_to_perf.extra->reserved1.reset();
  up_to_perf.extra->reserved2.reset();
  up_to_perf.extra->dynamic_dst_time_zone_key_name.reset();
  up_to_perf.extra->dynamic_daylight_time_disabled.reset();
  ClientInfo ansi = basic;
  ansi.flags &= ~kInfoUnicode;
  for (const auto& ci : {full, basic, address_only, up_to_perf, ansi}) {
    ClientInfoPdu pdu{{kSecInfoPkt, 0}, ci};
    Bytes wire = encode(pdu);
    auto back = ClientInfoPdu::decode(wire);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(back->info, ci) << ci.describe();
  }
}

TEST(ClientInfo, EmptyCookieLengthAtTheEndIsKept) {
  ClientInfo ci = full_info();
  ci.extra->auto_reconnect.reset();
  ci.extra->reserved1.reset();
  ci.extra->reserved2.reset();
  ci.extra->dynamic_dst_time_zone_key_name.reset();
  ci.extra->dynamic_daylight_time_disabled.reset();
  Bytes wire = encode(ci);
  wire.insert(wire.end(), {0, 0});  // cbAutoReconnectCookie = 0, as clients send it
  auto back = ClientInfo::decode(wire);
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->extra->auto_reconnect);
  EXPECT_TRUE(back->extra->empty_auto_reconnect_length);
  EXPECT_EQ(encode(*back), wire);
}

TEST(ClientInfo, WireLayoutOfTheFixedPart) {
  ClientInfo ci;
  ci.code_page = 0;
  ci.flags = kInfoUnicode | kInfoMouse;
  ci.user_name = "ab";
  ci.password = "x";
  Bytes wire = encode(ClientInfoPdu{{kSecInfoPkt, 0}, ci});
  EXPECT_EQ(to_hex(wire),
            "40000000"  // SEC_INFO_PKT
            "00000000"
            "11000000"  // CodePage, flags
            "0000"
            "0400"
            "0200"
            "0000"
            "0000"  // cb fields exclude the terminator
            "0000"
            "610062000000"
            "78000000"
            "0000"
            "0000");
  // The ANSI form uses one-byte terminators.
  ci.flags = kInfoMouse;
  ci.password.clear();
  ci.user_name = "é";
  Bytes ansi = encode(ci);
  EXPECT_EQ(to_hex(ansi),
            "00000000"
            "01000000"
            "0000"
            "0100"
            "0000"
            "0000"
            "0000"
            "00"
            "e900"
            "00"
            "00"
            "00");
  auto back = ClientInfo::decode(ansi);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->user_name, "é");
}

TEST(ClientInfo, AutoReconnectCookieLayout) {
  ClientInfo ci = full_info();
  Bytes wire = encode(ci);
  // cbAutoReconnectCookie 28, then cbLen 28, version 1, logon id 42, the verifier.
  std::string hex = to_hex(wire);
  EXPECT_NE(hex.find("1c00"
                     "1c000000"
                     "01000000"
                     "2a000000"
                     "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"),
            std::string::npos);
}

TEST(ClientInfo, MalformedInputNamesTheFieldAndNeverThePassword) {
  ClientInfo ci = full_info();
  Bytes wire = encode(ClientInfoPdu{{kSecInfoPkt, 0}, ci});
  // Every truncation inside the fixed part and the strings fails; past them the extended
  // fields are optional, so a cut there either fails or yields a shorter valid packet.
  for (std::size_t n = 0; n < wire.size(); ++n) {
    auto r = ClientInfoPdu::decode(base::ByteView(wire).first(n));
    if (!r.ok()) {
      EXPECT_EQ(r.error().to_string().find("s3cret"), std::string::npos);
    }
  }
  struct Case {
    Bytes data;
    const char* expect;
  };
  auto header_with = [](std::uint16_t cb_password, std::uint32_t flags) {
    base::ByteWriter w;
    w.u16le(kSecInfoPkt);
    w.u16le(0);
    w.u32le(0);
    w.u32le(flags);
    w.u16le(0);
    w.u16le(0);
    w.u16le(cb_password);
    w.u16le(0);
    w.u16le(0);
    return w.take();
  };
  const Case cases[] = {
      {header_with(514, kInfoUnicode), "cbPassword"},
      {header_with(3, kInfoUnicode), "odd length"},
      {header_with(6, kInfoUnicode), "Domain"},  // the strings are missing
      {from_hex("4000000000000000"), "flags"},
      {from_hex("0800000000000000"), "SEC_ENCRYPT"},
      {from_hex("0000000000000000 10000000 0000000000000000 0000"), "lacks"},
  };
  for (const auto& c : cases) {
    auto r = ClientInfoPdu::decode(c.data);
    ASSERT_FALSE(r.ok()) << to_hex(c.data);
    EXPECT_NE(r.error().to_string().find(c.expect), std::string::npos) << r.error().to_string();
  }
  // A cookie of another size is refused.
  std::string hex = to_hex(wire);
  auto at = hex.find("1c001c000000");
  ASSERT_NE(at, std::string::npos);
  Bytes bad = wire;
  bad[at / 2] = 0x1B;
  EXPECT_FALSE(ClientInfoPdu::decode(bad).ok());
}

TEST(ClientInfo, DescribeOmitsSecrets) {
  ClientInfo ci = full_info();
  std::string d = ci.describe();
  EXPECT_EQ(d.find("s3cret"), std::string::npos);
  EXPECT_NE(d.find("password: present"), std::string::npos);
  EXPECT_NE(d.find("auto_reconnect: present"), std::string::npos);
  EXPECT_NE(d.find("jöhn"), std::string::npos);
}

TEST(ClientInfo, OverlongFieldsAreRefusedOnEncode) {
  ClientInfo ci;
  ci.password = std::string(300, 'p');  // 600 bytes as UTF-16
  base::ByteWriter w;
  auto st = ci.encode(w);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string().find("ppp"), std::string::npos);
}

}  // namespace
}  // namespace rdp::core
