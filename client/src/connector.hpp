// The client's RDP connection sequence over our protocol library: X.224 negotiation, the TLS
// upgrade, CredSSP, MCS basic settings and channel joins, Client Info, licensing, the
// capability exchange and connection finalization. Every step has a time limit
// (step_time_limit()); a failure is one text: the stage phrase, ": ", and the cause.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/src/config.hpp"
#include "client/src/transport.hpp"
#include "common/rdp/core/capabilities.hpp"
#include "common/rdp/core/multitransport.hpp"
#include "common/rdp/core/svc.hpp"

namespace kx_rdp {

// Stage phrases of the error texts.
inline constexpr std::string_view kStageX224 = "X.224 协商失败";
inline constexpr std::string_view kStageTls = "TLS 升级失败";
inline constexpr std::string_view kNoPublicKey = "服务器证书里没有公钥";
inline constexpr std::string_view kStageLogin = "登录或能力协商失败（CredSSP / 账号 / 权限）";

// What the session needs of a finished connection sequence.
// The codec id under which the client announces RemoteFX in its Bitmap Codecs set.
inline constexpr std::uint8_t kRemoteFxCodecId = 3;

struct ConnectionResult {
  std::uint16_t user_channel_id = 0;
  std::uint16_t io_channel_id = 0;
  std::uint16_t server_channel_id = 0x03EA;
  std::uint32_t share_id = 0;
  std::uint16_t desktop_width = 0;  // the size the server accepted
  std::uint16_t desktop_height = 0;
  std::uint32_t selected_protocol = 0;
  rdp::core::StaticChannelSet channels;  // each with its joined channel id
  std::size_t svc_chunk_size = rdp::core::kChannelChunkLength;
  // The server takes fast-path input (its Input capability set); otherwise input goes as
  // slow-path Input PDUs.
  bool fastpath_input = true;
  // PDUs that arrived during finalization and belong to the session (updates, channel data).
  std::vector<ReceivedPdu> early_pdus;
  // The server's Initiate Multitransport Request, when the client announced multitransport
  // (its request id and cookie for the UDP tunnel); answering it is the caller's choice.
  std::optional<rdp::core::InitiateMultitransportRequest> multitransport_request;
  bool webp_frames = false;  // from the configuration: "frame" images as WebP
  // From the configuration: the pointer is drawn into the desktop image.
  bool software_pointer = false;
};

// True when `data` (the user data of a Send Data Indication on the I/O channel) begins with a
// share control header (totalLength covering the data, pduType with TS_PROTOCOL_VERSION) rather
// than the basic security header of a licensing or auto-detect PDU.
bool looks_like_share_control(base::ByteView data);

// The largest desktop a server may announce: 1..32,766 a side (the graphics pipeline's limit)
// and at most 64 MiB of RGBA, like the pipeline's frame buffer.
inline constexpr std::uint32_t kMaxDesktopSide = 32'766;
inline constexpr std::size_t kMaxDesktopBytes = std::size_t{64} << 20;
base::Status check_desktop_size(std::uint32_t width, std::uint32_t height);

// The capability sets this client confirms.
std::vector<rdp::core::CapabilitySet> client_capabilities(const ConnectorConfig& cfg);

// Runs the whole sequence on `t` (plain TCP, upgraded in place). `channels` are the static
// channels in the order they are announced.
asio::awaitable<base::Result<ConnectionResult>> connect_sequence(
    Transport& t, const ConnectorConfig& cfg, const std::string& host,
    const std::string& client_address, rdp::core::StaticChannelSet channels);

}  // namespace kx_rdp
