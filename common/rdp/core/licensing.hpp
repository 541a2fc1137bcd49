// Licensing PDUs as far as an RDP server without a licence server needs them: the licensing
// preamble with its security header, and the Licensing Error Message, of which the server sends
// the "valid client" form (STATUS_VALID_CLIENT, ST_NO_TRANSITION) to end the licensing phase.
// Other licensing messages are kept as raw bodies.
#pragma once

#include <cstdint>
#include <optional>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "common/rdp/core/security_header.hpp"

namespace rdp::core {

constexpr std::uint8_t kLicenseRequest = 0x01;
constexpr std::uint8_t kLicensePlatformChallenge = 0x02;
constexpr std::uint8_t kLicenseNewLicense = 0x03;
constexpr std::uint8_t kLicenseUpgradeLicense = 0x04;
constexpr std::uint8_t kLicenseInfo = 0x12;
constexpr std::uint8_t kLicenseNewLicenseRequest = 0x13;
constexpr std::uint8_t kLicensePlatformChallengeResponse = 0x15;
constexpr std::uint8_t kLicenseErrorAlert = 0xFF;

constexpr std::uint8_t kPreambleVersion3 = 0x03;
constexpr std::uint8_t kExtendedErrorMsgSupported = 0x80;

constexpr std::uint32_t kErrInvalidServerCertificate = 0x00000001;
constexpr std::uint32_t kErrNoLicense = 0x00000002;
constexpr std::uint32_t kErrInvalidMac = 0x00000003;
constexpr std::uint32_t kErrInvalidScope = 0x00000004;
constexpr std::uint32_t kErrNoLicenseServer = 0x00000006;
constexpr std::uint32_t kStatusValidClient = 0x00000007;
constexpr std::uint32_t kErrInvalidClient = 0x00000008;
constexpr std::uint32_t kErrInvalidProductId = 0x0000000B;
constexpr std::uint32_t kErrInvalidMessageLen = 0x0000000C;

constexpr std::uint32_t kStTotalAbort = 0x00000001;
constexpr std::uint32_t kStNoTransition = 0x00000002;
constexpr std::uint32_t kStResetPhaseToStart = 0x00000003;
constexpr std::uint32_t kStResendLastMessage = 0x00000004;

constexpr std::uint16_t kBbErrorBlob = 0x0004;

struct LicenseErrorMessage {
  std::uint32_t error_code = kStatusValidClient;
  std::uint32_t state_transition = kStNoTransition;
  std::uint16_t blob_type = kBbErrorBlob;
  base::Bytes blob;
  bool operator==(const LicenseErrorMessage&) const = default;
};

// A licensing PDU: security header, preamble, and either an error message or a raw body.
struct LicensingPdu {
  BasicSecurityHeader security{kSecLicensePkt, 0};
  std::uint8_t msg_type = kLicenseErrorAlert;
  std::uint8_t flags = kPreambleVersion3;
  std::optional<LicenseErrorMessage> error;  // when msg_type is ERROR_ALERT
  base::Bytes body;                          // the message body of any other type

  // The Server License Error PDU - Valid Client.
  static LicensingPdu valid_client();
  bool is_valid_client() const {
    return error && error->error_code == kStatusValidClient &&
           error->state_transition == kStNoTransition;
  }

  // The MCS user data: security header, preamble and message.
  base::Status encode(base::ByteWriter& w) const;
  static base::Result<LicensingPdu> decode(base::ByteView data);
  bool operator==(const LicensingPdu&) const = default;
};

}  // namespace rdp::core
