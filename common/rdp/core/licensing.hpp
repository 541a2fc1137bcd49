// Licensing PDUs as far as an RDP server without a licence server needs them: the licensing
// preamble with its security header, and the Licensing Error Message, of which the server sends
// the "valid client" form (STATUS_VALID_CLIENT, ST_NO_TRANSITION) to end the licensing phase.
// Other licensing messages are kept as raw bodies.
#pragma once

#include <cstdint>
#include <array>
#include <optional>
#include <string>
#include <vector>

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

// LICENSE_BINARY_BLOB types.
constexpr std::uint16_t kBbRandomBlob = 0x0002;
constexpr std::uint16_t kBbCertificateBlob = 0x0003;
constexpr std::uint16_t kBbKeyExchgAlgBlob = 0x000D;
constexpr std::uint16_t kBbScopeBlob = 0x000E;
constexpr std::uint16_t kBbClientUserNameBlob = 0x000F;
constexpr std::uint16_t kBbClientMachineNameBlob = 0x0010;

constexpr std::uint32_t kKeyExchangeAlgRsa = 0x00000001;
// PlatformId: CLIENT_OS_ID_WINNT_POST_52 | CLIENT_IMAGE_ID_MICROSOFT.
constexpr std::uint32_t kPlatformIdWinNtPost52 = 0x04010000;

struct LicenseBlob {
  std::uint16_t type = 0;
  base::Bytes data;
  bool operator==(const LicenseBlob&) const = default;
};

// SERVER_LICENSE_REQUEST (the body after the preamble).
struct ServerLicenseRequest {
  std::array<std::uint8_t, 32> server_random{};
  std::uint32_t product_version = 0;
  base::Bytes company_name;  // UTF-16LE as sent
  base::Bytes product_id;
  LicenseBlob key_exchange_list;
  LicenseBlob server_certificate;  // empty data when the server sent none
  std::vector<LicenseBlob> scopes;

  base::Status encode(base::ByteWriter& w) const;
  static base::Result<ServerLicenseRequest> decode(base::ByteView body);
  bool operator==(const ServerLicenseRequest&) const = default;
};

// CLIENT_NEW_LICENSE_REQUEST (the body after the preamble).
struct ClientNewLicenseRequest {
  std::uint32_t key_exchange_alg = kKeyExchangeAlgRsa;
  std::uint32_t platform_id = kPlatformIdWinNtPost52;
  std::array<std::uint8_t, 32> client_random{};
  base::Bytes encrypted_premaster_secret;  // BB_RANDOM_BLOB
  std::string user_name;                   // BB_CLIENT_USER_NAME_BLOB, sent NUL-terminated
  std::string machine_name;                // BB_CLIENT_MACHINE_NAME_BLOB, sent NUL-terminated

  base::Status encode(base::ByteWriter& w) const;
  static base::Result<ClientNewLicenseRequest> decode(base::ByteView body);
  bool operator==(const ClientNewLicenseRequest&) const = default;
};

// The RSA public key of a proprietary server certificate (PROPRIETARYSERVERCERTIFICATE with its
// RSA_PUBLIC_KEY): the exponent and the modulus, little-endian as sent (padding included).
struct ProprietaryPublicKey {
  std::uint32_t exponent = 0;
  base::Bytes modulus;
  std::uint32_t bit_length = 0;
};
// The key of a SERVER_CERTIFICATE in the proprietary form; an X.509 chain is refused.
base::Result<ProprietaryPublicKey> proprietary_public_key(base::ByteView server_certificate);

}  // namespace rdp::core
