// The Client Info PDU: the basic security header (SEC_INFO_PKT) and TS_INFO_PACKET with its
// extended part (client address and directory, time zone, session id, performance flags,
// auto-reconnect cookie, dynamic time zone). The password is a secret: it is wiped when the
// value is destroyed and never appears in errors or in describe().
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "common/rdp/core/security_header.hpp"

namespace rdp::core {

// TS_INFO_PACKET flags.
constexpr std::uint32_t kInfoMouse = 0x00000001;
constexpr std::uint32_t kInfoDisableCtrlAltDel = 0x00000002;
constexpr std::uint32_t kInfoAutologon = 0x00000008;
constexpr std::uint32_t kInfoUnicode = 0x00000010;
constexpr std::uint32_t kInfoMaximizeShell = 0x00000020;
constexpr std::uint32_t kInfoLogonNotify = 0x00000040;
constexpr std::uint32_t kInfoCompression = 0x00000080;
constexpr std::uint32_t kInfoEnableWindowsKey = 0x00000100;
constexpr std::uint32_t kInfoRemoteConsoleAudio = 0x00002000;
constexpr std::uint32_t kInfoForceEncryptedCsPdu = 0x00004000;
constexpr std::uint32_t kInfoRail = 0x00008000;
constexpr std::uint32_t kInfoLogonErrors = 0x00010000;
constexpr std::uint32_t kInfoMouseHasWheel = 0x00020000;
constexpr std::uint32_t kInfoPasswordIsScPin = 0x00040000;
constexpr std::uint32_t kInfoNoAudioPlayback = 0x00080000;
constexpr std::uint32_t kInfoUsingSavedCreds = 0x00100000;
constexpr std::uint32_t kInfoAudioCapture = 0x00200000;
constexpr std::uint32_t kInfoVideoDisable = 0x00400000;
constexpr std::uint32_t kInfoHidefRailSupported = 0x02000000;

// Client address families.
constexpr std::uint16_t kAfInet = 0x0002;
constexpr std::uint16_t kAfInet6 = 0x0017;

// Field limits (bytes without the terminator).
constexpr std::size_t kMaxInfoStringBytes = 512;

struct SystemTime {
  std::uint16_t year = 0;
  std::uint16_t month = 0;
  std::uint16_t day_of_week = 0;
  std::uint16_t day = 0;
  std::uint16_t hour = 0;
  std::uint16_t minute = 0;
  std::uint16_t second = 0;
  std::uint16_t milliseconds = 0;
  bool operator==(const SystemTime&) const = default;
};

// TS_TIME_ZONE_INFORMATION (172 bytes).
struct TimeZoneInformation {
  std::int32_t bias = 0;
  std::string standard_name;  // at most 31 UTF-16 code units
  SystemTime standard_date;
  std::int32_t standard_bias = 0;
  std::string daylight_name;
  SystemTime daylight_date;
  std::int32_t daylight_bias = 0;
  bool operator==(const TimeZoneInformation&) const = default;
};

// ARC_CS_PRIVATE_PACKET: the client's proof for an automatic reconnection. The verifier is a
// secret of the session.
struct AutoReconnectCookie {
  std::uint32_t version = 1;
  std::uint32_t logon_id = 0;
  std::array<std::uint8_t, 16> security_verifier{};
  bool operator==(const AutoReconnectCookie&) const = default;
};

// TS_EXTENDED_INFO_PACKET. Every field after client_dir is optional and is written up to the
// last one present.
struct ExtendedClientInfo {
  std::uint16_t client_address_family = kAfInet;
  std::string client_address;
  std::string client_dir;
  std::optional<TimeZoneInformation> time_zone;
  std::optional<std::uint32_t> session_id;
  std::optional<std::uint32_t> performance_flags;
  std::optional<AutoReconnectCookie> auto_reconnect;  // written with cbAutoReconnectCookie
  // cbAutoReconnectCookie was (or is to be) sent as 0: clients commonly end the packet with an
  // empty cookie length, and keeping it lets a decoded packet be written back unchanged.
  bool empty_auto_reconnect_length = false;
  std::optional<std::uint16_t> reserved1;
  std::optional<std::uint16_t> reserved2;
  std::optional<std::string> dynamic_dst_time_zone_key_name;
  std::optional<std::uint16_t> dynamic_daylight_time_disabled;
  bool operator==(const ExtendedClientInfo&) const = default;
};

// TS_INFO_PACKET. Text fields are UTF-8 here; on the wire they are UTF-16LE when `flags`
// carries kInfoUnicode, else single-byte (taken as Latin-1).
struct ClientInfo {
  std::uint32_t code_page = 0;
  std::uint32_t flags = kInfoMouse | kInfoUnicode | kInfoLogonNotify | kInfoLogonErrors |
                        kInfoDisableCtrlAltDel | kInfoEnableWindowsKey | kInfoMaximizeShell;
  std::string domain;
  std::string user_name;
  std::string password;
  std::string alternate_shell;
  std::string working_dir;
  std::optional<ExtendedClientInfo> extra;

  ClientInfo() = default;
  ClientInfo(const ClientInfo&) = default;
  ClientInfo(ClientInfo&&) = default;
  ClientInfo& operator=(const ClientInfo&) = default;
  ClientInfo& operator=(ClientInfo&&) = default;
  ~ClientInfo() { base::wipe(password); }

  base::Status encode(base::ByteWriter& w) const;
  static base::Result<ClientInfo> decode(base::ByteView data);
  // A one-line summary for logs: user, domain, flags, whether a password and an auto-reconnect
  // cookie are present. No secret is included.
  std::string describe() const;
  bool operator==(const ClientInfo&) const = default;
};

// The Client Info PDU as carried in the MCS Send Data Request user data.
struct ClientInfoPdu {
  BasicSecurityHeader security{kSecInfoPkt, 0};
  ClientInfo info;

  base::Status encode(base::ByteWriter& w) const;
  static base::Result<ClientInfoPdu> decode(base::ByteView data);
  bool operator==(const ClientInfoPdu&) const = default;
};

}  // namespace rdp::core
