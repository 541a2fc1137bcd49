// NTLM messages on the wire: NEGOTIATE, CHALLENGE and AUTHENTICATE with their negotiate flags,
// version field and target-info AV pairs. Decoders accept outside input and never read past it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"

namespace security::ntlm {

namespace flag {
inline constexpr std::uint32_t kUnicode = 0x00000001;
inline constexpr std::uint32_t kOem = 0x00000002;
inline constexpr std::uint32_t kRequestTarget = 0x00000004;
inline constexpr std::uint32_t kSign = 0x00000010;
inline constexpr std::uint32_t kSeal = 0x00000020;
inline constexpr std::uint32_t kDatagram = 0x00000040;
inline constexpr std::uint32_t kLmKey = 0x00000080;
inline constexpr std::uint32_t kNtlm = 0x00000200;
inline constexpr std::uint32_t kAnonymous = 0x00000800;
inline constexpr std::uint32_t kDomainSupplied = 0x00001000;
inline constexpr std::uint32_t kWorkstationSupplied = 0x00002000;
inline constexpr std::uint32_t kAlwaysSign = 0x00008000;
inline constexpr std::uint32_t kTargetTypeDomain = 0x00010000;
inline constexpr std::uint32_t kTargetTypeServer = 0x00020000;
inline constexpr std::uint32_t kExtendedSessionSecurity = 0x00080000;
inline constexpr std::uint32_t kIdentify = 0x00100000;
inline constexpr std::uint32_t kRequestNonNtSessionKey = 0x00400000;
inline constexpr std::uint32_t kTargetInfo = 0x00800000;
inline constexpr std::uint32_t kVersion = 0x02000000;
inline constexpr std::uint32_t k128 = 0x20000000;
inline constexpr std::uint32_t kKeyExchange = 0x40000000;
inline constexpr std::uint32_t k56 = 0x80000000;
}  // namespace flag

enum class MessageType : std::uint32_t { Negotiate = 1, Challenge = 2, Authenticate = 3 };

// AV pair identifiers of the target information.
enum class AvId : std::uint16_t {
  Eol = 0,
  NbComputerName = 1,
  NbDomainName = 2,
  DnsComputerName = 3,
  DnsDomainName = 4,
  DnsTreeName = 5,
  Flags = 6,
  Timestamp = 7,
  SingleHost = 8,
  TargetName = 9,
  ChannelBindings = 10,
};
// MsvAvFlags bits.
inline constexpr std::uint32_t kAvFlagMicPresent = 0x00000002;

struct AvPair {
  std::uint16_t id = 0;
  base::Bytes value;
};

// Parses a list up to (and without) MsvAvEOL; a list without EOL is an error.
base::Result<std::vector<AvPair>> decode_av_pairs(base::ByteView data);
// Encodes the pairs followed by MsvAvEOL (pairs with id Eol are skipped).
base::Bytes encode_av_pairs(const std::vector<AvPair>& pairs);
const AvPair* find_av(const std::vector<AvPair>& pairs, AvId id);

struct Version {
  std::uint8_t major = 10;
  std::uint8_t minor = 0;
  std::uint16_t build = 0;
  std::uint8_t revision = 0x0f;  // NTLMSSP_REVISION_W2K3
};

struct NegotiateMessage {
  std::uint32_t flags = 0;
  std::string domain;
  std::string workstation;
  std::optional<Version> version;
};

struct ChallengeMessage {
  std::uint32_t flags = 0;
  std::string target_name;
  std::array<std::uint8_t, 8> server_challenge{};
  base::Bytes target_info;  // encoded AV pairs, EOL included
  std::optional<Version> version;
};

struct AuthenticateMessage {
  base::Bytes lm_response;
  base::Bytes nt_response;
  std::string domain;
  std::string user;
  std::string workstation;
  base::Bytes encrypted_random_session_key;
  std::uint32_t flags = 0;
  std::optional<Version> version;
  // Set when the message has room for a MIC (offset 72, 16 bytes).
  std::optional<std::array<std::uint8_t, 16>> mic;
};

inline constexpr size_t kMicOffset = 72;

// The message type of an NTLM message (after checking the "NTLMSSP\0" signature).
base::Result<MessageType> peek_message_type(base::ByteView data);
bool looks_like_ntlm(base::ByteView data);

base::Result<NegotiateMessage> decode_negotiate(base::ByteView data);
base::Result<ChallengeMessage> decode_challenge(base::ByteView data);
base::Result<AuthenticateMessage> decode_authenticate(base::ByteView data);

base::Bytes encode(const NegotiateMessage& m);
base::Bytes encode(const ChallengeMessage& m);
// With `m.mic` set the message carries the Version field and a MIC (zeros unless given).
base::Bytes encode(const AuthenticateMessage& m);

}  // namespace security::ntlm
