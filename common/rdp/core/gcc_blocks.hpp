// The settings blocks carried in the GCC conference PDUs: the client's core, security, network,
// cluster, monitor, extended monitor, message channel and multitransport data, and the
// server's core, security, network, message channel and multitransport data. Blocks of other
// types are kept raw and written back unchanged, in the order they arrived.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"

namespace rdp::core {

// User data header types.
constexpr std::uint16_t kCsCore = 0xC001;
constexpr std::uint16_t kCsSecurity = 0xC002;
constexpr std::uint16_t kCsNet = 0xC003;
constexpr std::uint16_t kCsCluster = 0xC004;
constexpr std::uint16_t kCsMonitor = 0xC005;
constexpr std::uint16_t kCsMcsMsgChannel = 0xC006;
constexpr std::uint16_t kCsMonitorEx = 0xC008;
constexpr std::uint16_t kCsMultitransport = 0xC00A;
constexpr std::uint16_t kScCore = 0x0C01;
constexpr std::uint16_t kScSecurity = 0x0C02;
constexpr std::uint16_t kScNet = 0x0C03;
constexpr std::uint16_t kScMcsMsgChannel = 0x0C04;
constexpr std::uint16_t kScMultitransport = 0x0C08;

// Limits a decoder enforces.
constexpr std::size_t kMaxStaticChannels = 31;
constexpr std::size_t kMaxMonitors = 16;

// RDP versions in the core data.
constexpr std::uint32_t kRdpVersion4 = 0x00080001;
constexpr std::uint32_t kRdpVersion5Plus = 0x00080004;
constexpr std::uint32_t kRdpVersion10 = 0x00080005;

// Client earlyCapabilityFlags.
constexpr std::uint16_t kRnsUdCsSupportErrinfoPdu = 0x0001;
constexpr std::uint16_t kRnsUdCsWant32BppSession = 0x0002;
constexpr std::uint16_t kRnsUdCsSupportStatusInfoPdu = 0x0004;
constexpr std::uint16_t kRnsUdCsStrongAsymmetricKeys = 0x0008;
constexpr std::uint16_t kRnsUdCsValidConnectionType = 0x0020;
constexpr std::uint16_t kRnsUdCsSupportMonitorLayoutPdu = 0x0040;
constexpr std::uint16_t kRnsUdCsSupportNetcharAutodetect = 0x0080;
constexpr std::uint16_t kRnsUdCsSupportDynvcGfxProtocol = 0x0100;
constexpr std::uint16_t kRnsUdCsSupportDynamicTimeZone = 0x0200;
constexpr std::uint16_t kRnsUdCsSupportHeartbeatPdu = 0x0400;
constexpr std::uint16_t kRnsUdCsSupportSkipChannelJoin = 0x0800;

// Server earlyCapabilityFlags.
constexpr std::uint32_t kRnsUdScEdgeActionsSupportedV1 = 0x00000001;
constexpr std::uint32_t kRnsUdScDynamicDstSupported = 0x00000002;
constexpr std::uint32_t kRnsUdScEdgeActionsSupportedV2 = 0x00000004;
constexpr std::uint32_t kRnsUdScSkipChannelJoinSupported = 0x00000008;

// Multitransport flags (client and server).
constexpr std::uint32_t kTransportTypeUdpFecR = 0x00000001;
constexpr std::uint32_t kTransportTypeUdpFecL = 0x00000004;
constexpr std::uint32_t kTransportTypeUdpPreferred = 0x00000100;
constexpr std::uint32_t kSoftSyncTcpToUdp = 0x00000200;

// TS_UD_CS_CORE. The optional tail fields are written up to the last one present; an absent
// field before a present one is written as zero.
struct ClientCoreData {
  std::uint32_t version = kRdpVersion5Plus;
  std::uint16_t desktop_width = 1024;
  std::uint16_t desktop_height = 768;
  std::uint16_t color_depth = 0xCA01;  // RNS_UD_COLOR_8BPP
  std::uint16_t sas_sequence = 0xAA03;
  std::uint32_t keyboard_layout = 0;
  std::uint32_t client_build = 0;
  std::string client_name;  // at most 15 UTF-16 code units are sent
  std::uint32_t keyboard_type = 4;
  std::uint32_t keyboard_sub_type = 0;
  std::uint32_t keyboard_function_key = 12;
  std::string ime_file_name;  // at most 31 code units
  std::optional<std::uint16_t> post_beta2_color_depth;
  std::optional<std::uint16_t> client_product_id;
  std::optional<std::uint32_t> serial_number;
  std::optional<std::uint16_t> high_color_depth;
  std::optional<std::uint16_t> supported_color_depths;
  std::optional<std::uint16_t> early_capability_flags;
  std::optional<std::string> client_dig_product_id;  // at most 31 code units
  std::optional<std::uint8_t> connection_type;
  std::optional<std::uint8_t> pad1octet;
  std::optional<std::uint32_t> server_selected_protocol;
  std::optional<std::uint32_t> desktop_physical_width;
  std::optional<std::uint32_t> desktop_physical_height;
  std::optional<std::uint16_t> desktop_orientation;
  std::optional<std::uint32_t> desktop_scale_factor;
  std::optional<std::uint32_t> device_scale_factor;
  bool operator==(const ClientCoreData&) const = default;
};

struct ClientSecurityData {
  std::uint32_t encryption_methods = 0;
  std::uint32_t ext_encryption_methods = 0;
  bool operator==(const ClientSecurityData&) const = default;
};

// CHANNEL_DEF options.
constexpr std::uint32_t kChannelOptionInitialized = 0x80000000;
constexpr std::uint32_t kChannelOptionEncryptRdp = 0x40000000;
constexpr std::uint32_t kChannelOptionPriHigh = 0x08000000;
constexpr std::uint32_t kChannelOptionPriMed = 0x04000000;
constexpr std::uint32_t kChannelOptionPriLow = 0x02000000;
constexpr std::uint32_t kChannelOptionCompressRdp = 0x00800000;
constexpr std::uint32_t kChannelOptionCompress = 0x00400000;
constexpr std::uint32_t kChannelOptionShowProtocol = 0x00200000;
constexpr std::uint32_t kRemoteControlPersistent = 0x00100000;

struct ChannelDef {
  std::string name;  // up to 7 characters (8 bytes with the NUL)
  std::uint32_t options = 0;
  bool operator==(const ChannelDef&) const = default;
};

struct ClientNetworkData {
  std::vector<ChannelDef> channels;  // at most 31
  bool operator==(const ClientNetworkData&) const = default;
};

// TS_UD_CS_CLUSTER flags.
constexpr std::uint32_t kRedirectionSupported = 0x00000001;
constexpr std::uint32_t kRedirectedSessionIdFieldValid = 0x00000002;
constexpr std::uint32_t kRedirectedSmartcard = 0x00000040;

struct ClientClusterData {
  std::uint32_t flags = 0;
  std::uint32_t redirected_session_id = 0;
  bool operator==(const ClientClusterData&) const = default;
};

constexpr std::uint32_t kTsMonitorPrimary = 0x00000001;

// TS_MONITOR_DEF, shared by the client monitor data and the Monitor Layout PDU: bounds are
// inclusive, so right = left + width - 1, bottom = top + height - 1.
struct MonitorDef {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;   // inclusive
  std::int32_t bottom = 0;  // inclusive
  std::uint32_t flags = 0;
  bool operator==(const MonitorDef&) const = default;

  static MonitorDef from_size(std::int32_t left, std::int32_t top, std::uint32_t width,
                              std::uint32_t height, bool primary);
};

struct ClientMonitorData {
  std::uint32_t flags = 0;
  std::vector<MonitorDef> monitors;  // at most 16
  bool operator==(const ClientMonitorData&) const = default;
};

struct MonitorAttributes {
  std::uint32_t physical_width = 0;
  std::uint32_t physical_height = 0;
  std::uint32_t orientation = 0;
  std::uint32_t desktop_scale_factor = 100;
  std::uint32_t device_scale_factor = 100;
  bool operator==(const MonitorAttributes&) const = default;
};

struct ClientMonitorExtendedData {
  std::uint32_t flags = 0;
  std::vector<MonitorAttributes> monitors;  // at most 16
  bool operator==(const ClientMonitorExtendedData&) const = default;
};

struct ClientMessageChannelData {
  std::uint32_t flags = 0;
  bool operator==(const ClientMessageChannelData&) const = default;
};

struct MultitransportChannelData {
  std::uint32_t flags = 0;
  bool operator==(const MultitransportChannelData&) const = default;
};

// A block this library does not interpret: its type and its body (header excluded).
struct RawGccBlock {
  std::uint16_t type = 0;
  base::Bytes body;
  bool operator==(const RawGccBlock&) const = default;
};

struct ClientGccBlocks {
  std::optional<ClientCoreData> core;
  std::optional<ClientSecurityData> security;
  std::optional<ClientNetworkData> network;
  std::optional<ClientClusterData> cluster;
  std::optional<ClientMonitorData> monitor;
  std::optional<ClientMessageChannelData> message_channel;
  std::optional<MultitransportChannelData> multitransport;
  std::optional<ClientMonitorExtendedData> monitor_extended;
  std::vector<RawGccBlock> unknown;
  // The block types in the order they were decoded (unknown ones included); the encoder keeps
  // this order and appends blocks that are not listed in the order above.
  std::vector<std::uint16_t> order;

  base::Status encode(base::ByteWriter& w) const;
  // A repeated block type, a block header with a length below 4 or past the end, or a block
  // whose body is malformed is an error naming the block.
  static base::Result<ClientGccBlocks> decode(base::ByteView data);
  // Compares the blocks; `order` is not compared.
  bool operator==(const ClientGccBlocks& o) const;
};

struct ServerCoreData {
  std::uint32_t version = kRdpVersion5Plus;
  std::optional<std::uint32_t> client_requested_protocols;
  std::optional<std::uint32_t> early_capability_flags;
  bool operator==(const ServerCoreData&) const = default;
};

// TS_UD_SC_SEC1. With method and level 0 the block carries nothing else.
struct ServerSecurityData {
  std::uint32_t encryption_method = 0;
  std::uint32_t encryption_level = 0;
  base::Bytes server_random;
  base::Bytes server_certificate;
  bool operator==(const ServerSecurityData&) const = default;
};

struct ServerNetworkData {
  std::uint16_t mcs_channel_id = 1003;
  std::vector<std::uint16_t> channel_ids;  // at most 31
  bool operator==(const ServerNetworkData&) const = default;
};

struct ServerMessageChannelData {
  std::uint16_t mcs_channel_id = 0;
  bool operator==(const ServerMessageChannelData&) const = default;
};

struct ServerGccBlocks {
  std::optional<ServerCoreData> core;
  std::optional<ServerSecurityData> security;
  std::optional<ServerNetworkData> network;
  std::optional<ServerMessageChannelData> message_channel;
  std::optional<MultitransportChannelData> multitransport;
  std::vector<RawGccBlock> unknown;
  std::vector<std::uint16_t> order;

  base::Status encode(base::ByteWriter& w) const;
  static base::Result<ServerGccBlocks> decode(base::ByteView data);
  bool operator==(const ServerGccBlocks& o) const;
};

}  // namespace rdp::core
