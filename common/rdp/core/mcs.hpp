// MCS (T.125) PDUs of RDP: the BER-encoded Connect-Initial and Connect-Response with their
// domain parameters, and the PER-encoded domain PDUs (Erect Domain, Attach User, Channel Join,
// Send Data, Disconnect Provider Ultimatum). Encoders write the MCS PDU only; the helpers at
// the end wrap it in TPKT and X.224 Data.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"

namespace rdp::core {

// MCS ids in RDP are offsets from this base in the PER encoding of user ids.
constexpr std::uint16_t kMcsUserIdBase = 1001;

struct DomainParameters {
  std::uint32_t max_channel_ids = 34;
  std::uint32_t max_user_ids = 2;
  std::uint32_t max_token_ids = 0;
  std::uint32_t num_priorities = 1;
  std::uint32_t min_throughput = 0;
  std::uint32_t max_height = 1;
  std::uint32_t max_mcs_pdu_size = 65535;
  std::uint32_t protocol_version = 2;

  // The values a client proposes as target, minimum and maximum.
  static DomainParameters target() { return {}; }
  static DomainParameters minimum() { return {1, 1, 1, 1, 0, 1, 1056, 2}; }
  static DomainParameters maximum() { return {65535, 65535, 65535, 1, 0, 1, 65535, 2}; }
  bool operator==(const DomainParameters&) const = default;
};

struct McsConnectInitial {
  base::Bytes calling_domain_selector{1};
  base::Bytes called_domain_selector{1};
  bool upward_flag = true;
  DomainParameters target_parameters = DomainParameters::target();
  DomainParameters minimum_parameters = DomainParameters::minimum();
  DomainParameters maximum_parameters = DomainParameters::maximum();
  base::Bytes user_data;  // the GCC Conference Create Request

  base::Status encode(base::ByteWriter& w) const;
  static base::Result<McsConnectInitial> decode(base::ByteView data);
  bool operator==(const McsConnectInitial&) const = default;
};

// Result values of MCS confirms (T.125 Result).
enum class McsResult : std::uint8_t {
  Successful = 0,
  DomainMerging = 1,
  DomainNotHierarchical = 2,
  NoSuchChannel = 3,
  NoSuchDomain = 4,
  NoSuchUser = 5,
  NotAdmitted = 6,
  OtherUserId = 7,
  ParametersUnacceptable = 8,
  TokenNotAvailable = 9,
  TokenNotPossessed = 10,
  TooManyChannels = 11,
  TooManyTokens = 12,
  TooManyUsers = 13,
  UnspecifiedFailure = 14,
  UserRejected = 15,
};
// "rt-successful" and so on; "rt-<n>" for a value outside the list.
std::string mcs_result_name(std::uint8_t result);

struct McsConnectResponse {
  std::uint8_t result = 0;  // an McsResult value
  std::uint32_t called_connect_id = 0;
  DomainParameters domain_parameters;
  base::Bytes user_data;  // the GCC Conference Create Response

  base::Status encode(base::ByteWriter& w) const;
  static base::Result<McsConnectResponse> decode(base::ByteView data);
  bool operator==(const McsConnectResponse&) const = default;
};

// DomainMCSPDU choice indices used by RDP.
enum class DomainMcsPduType : std::uint8_t {
  ErectDomainRequest = 1,
  DisconnectProviderUltimatum = 8,
  AttachUserRequest = 10,
  AttachUserConfirm = 11,
  ChannelJoinRequest = 14,
  ChannelJoinConfirm = 15,
  SendDataRequest = 25,
  SendDataIndication = 26,
};

struct ErectDomainRequest {
  std::uint32_t sub_height = 0;
  std::uint32_t sub_interval = 0;
  base::Status encode(base::ByteWriter& w) const;
  static base::Result<ErectDomainRequest> decode(base::ByteView data);
  bool operator==(const ErectDomainRequest&) const = default;
};

enum class DisconnectReason : std::uint8_t {
  DomainDisconnected = 0,
  ProviderInitiated = 1,
  TokenPurged = 2,
  UserRequested = 3,
  ChannelPurged = 4,
};
// "rn-user-requested" and so on; "rn-<n>" for a value outside the list.
std::string disconnect_reason_name(std::uint8_t reason);

struct DisconnectProviderUltimatum {
  std::uint8_t reason = static_cast<std::uint8_t>(DisconnectReason::UserRequested);
  base::Status encode(base::ByteWriter& w) const;
  static base::Result<DisconnectProviderUltimatum> decode(base::ByteView data);
  bool operator==(const DisconnectProviderUltimatum&) const = default;
};

struct AttachUserRequest {
  base::Status encode(base::ByteWriter& w) const;
  static base::Result<AttachUserRequest> decode(base::ByteView data);
  bool operator==(const AttachUserRequest&) const = default;
};

struct AttachUserConfirm {
  std::uint8_t result = 0;
  std::optional<std::uint16_t> initiator;
  base::Status encode(base::ByteWriter& w) const;
  static base::Result<AttachUserConfirm> decode(base::ByteView data);
  bool operator==(const AttachUserConfirm&) const = default;
};

struct ChannelJoinRequest {
  std::uint16_t initiator = 0;
  std::uint16_t channel_id = 0;
  base::Status encode(base::ByteWriter& w) const;
  static base::Result<ChannelJoinRequest> decode(base::ByteView data);
  bool operator==(const ChannelJoinRequest&) const = default;
};

struct ChannelJoinConfirm {
  std::uint8_t result = 0;
  std::uint16_t initiator = 0;
  std::uint16_t requested = 0;
  std::optional<std::uint16_t> channel_id;
  base::Status encode(base::ByteWriter& w) const;
  static base::Result<ChannelJoinConfirm> decode(base::ByteView data);
  bool operator==(const ChannelJoinConfirm&) const = default;
};

// Send Data priorities and segmentation bits.
constexpr std::uint8_t kMcsPriorityTop = 0;
constexpr std::uint8_t kMcsPriorityHigh = 1;
constexpr std::uint8_t kMcsPriorityMedium = 2;
constexpr std::uint8_t kMcsPriorityLow = 3;
constexpr std::uint8_t kMcsSegmentationBegin = 0x2;
constexpr std::uint8_t kMcsSegmentationEnd = 0x1;

// Send Data Request (client to server) and Indication (server to client) share a layout.
// `user_data` is a view: into the decoded input, or supplied by the encoder's caller.
struct SendData {
  std::uint16_t initiator = 0;
  std::uint16_t channel_id = 0;
  std::uint8_t priority = kMcsPriorityHigh;
  std::uint8_t segmentation = kMcsSegmentationBegin | kMcsSegmentationEnd;
  base::ByteView user_data;

  bool operator==(const SendData& o) const {
    return initiator == o.initiator && channel_id == o.channel_id && priority == o.priority &&
           segmentation == o.segmentation &&
           std::equal(user_data.begin(), user_data.end(), o.user_data.begin(), o.user_data.end());
  }
};

struct SendDataRequest : SendData {
  base::Status encode(base::ByteWriter& w) const;
  static base::Result<SendDataRequest> decode(base::ByteView data);
};
struct SendDataIndication : SendData {
  base::Status encode(base::ByteWriter& w) const;
  static base::Result<SendDataIndication> decode(base::ByteView data);
};

// Writes just the Send Data header for `user_data_length` bytes that the caller appends
// itself (so large payloads need not be copied into a SendData first). Fails above 0x7FFF.
base::Status encode_send_data_header(base::ByteWriter& w, bool indication, std::uint16_t initiator,
                                     std::uint16_t channel_id, std::size_t user_data_length,
                                     std::uint8_t priority = kMcsPriorityHigh,
                                     std::uint8_t segmentation = kMcsSegmentationBegin |
                                                                 kMcsSegmentationEnd);
// The size of that header: 7 bytes, 8 when the length takes two bytes.
std::size_t send_data_header_size(std::size_t user_data_length);

using McsDomainPdu = std::variant<ErectDomainRequest, DisconnectProviderUltimatum,
                                  AttachUserRequest, AttachUserConfirm, ChannelJoinRequest,
                                  ChannelJoinConfirm, SendDataRequest, SendDataIndication>;

// The PDU's name ("MCS Channel Join Request" and so on), for logs.
std::string_view mcs_pdu_name(const McsDomainPdu& pdu);

base::Status encode_mcs_pdu(base::ByteWriter& w, const McsDomainPdu& pdu);
// Any of the domain PDUs above; another choice is an error naming its index.
base::Result<McsDomainPdu> decode_mcs_pdu(base::ByteView data);

// The same inside TPKT + X.224 Data.
base::Status encode_mcs_frame(base::ByteWriter& w, const McsDomainPdu& pdu);
base::Result<McsDomainPdu> decode_mcs_frame(base::ByteView frame);

}  // namespace rdp::core
