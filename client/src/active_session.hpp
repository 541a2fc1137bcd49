// The active session of one connection: decodes what the server sends (slow-path and fast-path
// PDUs, static-channel data) into outputs for the session loop, and encodes what the client
// sends (fast-path input, display-control layouts, channel replies, the closing ultimatum).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client/src/channels.hpp"
#include "client/src/clipboard.hpp"
#include "client/src/connector.hpp"
#include "client/src/graphics.hpp"
#include "common/rdp/core/fastpath_input.hpp"
#include "common/rdp/core/framing.hpp"
#include "common/rdp/rdpdr/client.hpp"

namespace kx_rdp {

struct SessionOutput {
  struct Response {  // bytes to send to the server
    base::Bytes bytes;
  };
  struct GracefulDisconnect {  // "UserInitiated", "ServerInitiated" or "Other(...)"
    std::string reason;
  };
  struct DeactivateAll {};
  // A change of the desktop image or of the pointer.
  struct Graphics {
    graphics::Output what;
  };
  std::variant<Response, GracefulDisconnect, DeactivateAll, Graphics> v;
};

// Error code of a failure that concerns one channel only (an oversized message); the session
// goes on.
inline constexpr int kChannelOnlyFailure = rdp::core::kSvcMessageTooLarge;

// The text of an errorInfo value the server set before it disconnected.
std::string error_info_text(std::uint32_t error_info);

class ActiveSession {
 public:
  explicit ActiveSession(ConnectionResult& r)
      : r_(r), graphics_(r.desktop_width, r.desktop_height, kRemoteFxCodecId, r.software_pointer) {}

  // Makes the memory of the desktop picture resident ahead of the first one (Graphics::prepare).
  void prepare_pictures() { graphics_.prepare(); }

  // Handles one whole PDU from the server.
  base::Result<std::vector<SessionOutput>> process(rdp::core::FrameKind kind, base::ByteView pdu);

  // One fast-path input PDU with `events` in order.
  base::Result<base::Bytes> encode_input(std::span<const rdp::core::FastPathInputEvent> events);
  // The display-control monitor layout for a resize, or nullopt when no display-control
  // channel is usable.
  base::Result<std::optional<base::Bytes>> encode_resize(std::uint16_t width, std::uint16_t height);
  // The client's mouse moved to (x, y): the changes of a pointer drawn into the desktop image.
  std::vector<SessionOutput> move_pointer(std::uint16_t x, std::uint16_t y);
  // MCS Disconnect Provider Ultimatum (rn-user-requested): the client leaves.
  base::Bytes encode_leave();

  std::uint16_t desktop_width() const { return r_.desktop_width; }
  std::uint16_t desktop_height() const { return r_.desktop_height; }
  channels::DrdynvcClient* drdynvc() { return r_.channels.get<channels::DrdynvcClient>(); }
  const graphics::DesktopImage& desktop_image() const { return graphics_.image(); }
  // The clipboard channel, or nullptr when the connection has none.
  clipboard::Channel* clipboard() { return r_.channels.get<clipboard::Channel>(); }
  // The device-redirection channel, or nullptr when no drive is shared.
  rdp::rdpdr::ClientChannel* rdpdr() { return r_.channels.get<rdp::rdpdr::ClientChannel>(); }
  // Messages on the static channel of processor type T as frames; nullopt when T's channel was
  // not joined.
  template <class T>
  base::Result<std::optional<base::Bytes>> encode_channel(
      std::span<const rdp::SvcMessage> messages) {
    return encode_channel(r_.channels.channel_id_of<T>(), messages);
  }

 private:
  base::Status process_share(base::ByteView data, std::vector<SessionOutput>& out);
  base::Status process_channel(std::uint16_t channel_id, base::ByteView data,
                               std::vector<SessionOutput>& out);
  std::string disconnect_reason(std::uint8_t ultimatum_reason) const;
  base::Status graphics_outputs(base::Status st, std::vector<SessionOutput>& out);
  base::Result<std::optional<base::Bytes>> encode_channel(
      std::optional<std::uint16_t> channel_id, std::span<const rdp::SvcMessage> messages);

  ConnectionResult& r_;
  std::uint32_t error_info_ = 0;
  base::Bytes scratch_;
  graphics::Graphics graphics_;
  std::vector<graphics::Output> graphics_out_;
};

}  // namespace kx_rdp
