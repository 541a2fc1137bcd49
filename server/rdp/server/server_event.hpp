// ServerEvent: what plugged features and the engine send to the live session over one
// unbounded channel, and the bounded wave channel that carries captured sound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "common/base/bytes.hpp"
#include "common/rdp/core/encodable.hpp"
#include "common/runtime/channel.hpp"
#include "server/rdp/acceptor/connection.hpp"
#include "server/rdp/dvc/server.hpp"

namespace tessel {

// The account a client must present. Its debug form never shows the password.
using Credentials = acceptor::Credentials;
// "Credentials { username: \"u\", domain: None, .. }"
std::string credentials_debug(const std::optional<Credentials>& creds);

// Message lists the session gives back once they are written, for the graphics pipeline to
// encode later frames into, so a steady stream reuses the same buffers. Safe from any thread.
class SvcMessagePool {
 public:
  SvcMessagePool() { free_.reserve(kKept); }
  // A list given back earlier (its PDUs keep their buffers), or an empty one.
  std::vector<rdp::SvcMessage> take() {
    std::lock_guard l(mutex_);
    if (free_.empty()) return {};
    auto v = std::move(free_.back());
    free_.pop_back();
    return v;
  }
  // Keeps at most kKept lists; one past that is freed.
  void give(std::vector<rdp::SvcMessage>&& v) {
    std::lock_guard l(mutex_);
    if (free_.size() < kKept) free_.push_back(std::move(v));
  }

 private:
  static constexpr std::size_t kKept = 8;
  std::mutex mutex_;
  std::vector<std::vector<rdp::SvcMessage>> free_;
};

namespace event {
struct Quit {
  std::string reason;
};
struct EvictedByOtherConnection {};
// Messages for the "cliprdr" static channel.
struct Clipboard {
  std::vector<rdp::SvcMessage> messages;
};
// The file list of a file copy, already encoded for the clipboard channel.
struct ClipboardFileCopy {
  std::vector<rdp::SvcMessage> messages;
};
struct Rdpsnd {
  enum class Kind : std::uint8_t { Wave, SetVolume, Close, Error };
  Kind kind = Kind::Close;
  std::uint16_t left = 0;
  std::uint16_t right = 0;
  std::string error;
};
// Complete device-redirection PDUs for the "rdpdr" static channel.
struct Rdpdr {
  std::vector<rdp::SvcMessage> messages;
};
// OpenDeviceChannel (open_device true), or SendMessages on a device's dynamic channel.
struct Urbdrc {
  bool open_device = false;
  std::uint32_t channel_id = 0;
  dvc::DvcMessages messages;
};
struct Camera {
  std::string channel_name;
  std::uint8_t version = 0;
};
struct Echo {
  base::Bytes payload;
};
struct SetCredentials {
  std::optional<Credentials> creds;
};
struct GetLocalAddr {
  runtime::OneshotSender<std::optional<asio::ip::tcp::endpoint>> reply;
};
// Complete DRDYNVC data PDUs of the graphics channel, as static-channel messages.
struct Egfx {
  std::vector<rdp::SvcMessage> messages;
  // Where the list goes once written; none frees it.
  std::shared_ptr<SvcMessagePool> recycle = nullptr;
};
struct AutoDetectRttRequest {};
}  // namespace event

using ServerEvent =
    std::variant<event::Quit, event::EvictedByOtherConnection, event::Clipboard, event::ClipboardFileCopy,
                 event::Rdpsnd, event::Rdpdr, event::Urbdrc, event::Camera, event::Echo, event::SetCredentials,
                 event::GetLocalAddr, event::Egfx, event::AutoDetectRttRequest>;

// The variant's name and main fields ("Quit(\"bye\")", "EvictedByOtherConnection" …), for logs.
std::string server_event_debug(const ServerEvent& ev);

using ServerEventSender = runtime::Sender<ServerEvent>;
using ServerEventReceiver = runtime::Receiver<ServerEvent>;
// A new unbounded server-event channel.
inline std::pair<ServerEventSender, ServerEventReceiver> create_server_event_channel() {
  return runtime::unbounded_channel<ServerEvent>();
}

// One captured sound buffer: audio bytes, timestamp (ms) and optional duration (ms).
struct WaveMessage {
  base::Bytes data;
  std::uint32_t timestamp_ms = 0;
  std::optional<double> duration_ms;
};
inline constexpr size_t kWaveChannelCapacity = 50;
using WaveSender = runtime::Sender<WaveMessage>;
using WaveReceiver = runtime::Receiver<WaveMessage>;

}  // namespace tessel
