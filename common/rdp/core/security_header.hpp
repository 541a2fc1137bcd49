// The basic security header (TS_SECURITY_HEADER) that leads the Client Info, licensing,
// multitransport and auto-detect PDUs. Encrypted PDUs of standard RDP security are not
// supported: a header with SEC_ENCRYPT set is refused.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"

namespace rdp::core {

constexpr std::uint16_t kSecExchangePkt = 0x0001;
constexpr std::uint16_t kSecTransportReq = 0x0002;
constexpr std::uint16_t kSecTransportRsp = 0x0004;
constexpr std::uint16_t kSecEncrypt = 0x0008;
constexpr std::uint16_t kSecResetSeqno = 0x0010;
constexpr std::uint16_t kSecIgnoreSeqno = 0x0020;
constexpr std::uint16_t kSecInfoPkt = 0x0040;
constexpr std::uint16_t kSecLicensePkt = 0x0080;
constexpr std::uint16_t kSecLicenseEncryptCs = 0x0200;
constexpr std::uint16_t kSecRedirectionPkt = 0x0400;
constexpr std::uint16_t kSecSecureChecksum = 0x0800;
constexpr std::uint16_t kSecAutodetectReq = 0x1000;
constexpr std::uint16_t kSecAutodetectRsp = 0x2000;
constexpr std::uint16_t kSecHeartbeat = 0x4000;
constexpr std::uint16_t kSecFlagsHiValid = 0x8000;

struct BasicSecurityHeader {
  std::uint16_t flags = 0;
  std::uint16_t flags_hi = 0;

  void encode(base::ByteWriter& w) const {
    w.u16le(flags);
    w.u16le(flags_hi);
  }
  // Reads the header for `what` (the PDU's name, for errors). When `required_flag` is not 0
  // the header must carry it.
  static base::Result<BasicSecurityHeader> decode(base::ByteReader& r, std::string_view what,
                                                  std::uint16_t required_flag);
  bool operator==(const BasicSecurityHeader&) const = default;
};

}  // namespace rdp::core
