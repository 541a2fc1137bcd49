// The interfaces the server's features implement and plug into the session engine: the input
// handler with its events, one factory per feature, and the graphics-pipeline handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "common/rdp/core/svc.hpp"
#include "common/rdp/rdpsnd/rdpsnd.hpp"
#include "common/runtime/channel.hpp"
#include "common/runtime/mutex.hpp"
#include "server/rdp/dvc/server.hpp"
#include "server/rdp/server/camera_sink.hpp"
#include "server/rdp/server/rdpeusb.hpp"
#include "server/rdp/server/server_event.hpp"

namespace tessel {

// ---- input ------------------------------------------------------------------------------

struct KeyPressed {
  std::uint8_t scancode = 0;
  bool extended = false;
};
struct KeyReleased {
  std::uint8_t scancode = 0;
  bool extended = false;
};
struct UnicodePressed {
  std::uint16_t unit = 0;
};
struct UnicodeReleased {
  std::uint16_t unit = 0;
};
struct KeySynchronize {
  std::uint8_t lock_flags = 0;  // 0x04 is Caps Lock
};
using KeyboardEvent =
    std::variant<KeyPressed, KeyReleased, UnicodePressed, UnicodeReleased, KeySynchronize>;

namespace mouse {
struct Move {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  bool operator==(const Move&) const = default;
};
#define KX_MOUSE_UNIT(Name)                       \
  struct Name {                                   \
    bool operator==(const Name&) const = default; \
  }
KX_MOUSE_UNIT(RightPressed);
KX_MOUSE_UNIT(RightReleased);
KX_MOUSE_UNIT(LeftPressed);
KX_MOUSE_UNIT(LeftReleased);
KX_MOUSE_UNIT(MiddlePressed);
KX_MOUSE_UNIT(MiddleReleased);
KX_MOUSE_UNIT(Button4Pressed);
KX_MOUSE_UNIT(Button4Released);
KX_MOUSE_UNIT(Button5Pressed);
KX_MOUSE_UNIT(Button5Released);
#undef KX_MOUSE_UNIT
struct VerticalScroll {
  std::int16_t value = 0;
  bool operator==(const VerticalScroll&) const = default;
};
struct Scroll {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Scroll&) const = default;
};
struct RelMove {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const RelMove&) const = default;
};
}  // namespace mouse

using MouseEvent =
    std::variant<mouse::Move, mouse::RightPressed, mouse::RightReleased, mouse::LeftPressed,
                 mouse::LeftReleased, mouse::MiddlePressed, mouse::MiddleReleased,
                 mouse::Button4Pressed, mouse::Button4Released, mouse::Button5Pressed,
                 mouse::Button5Released, mouse::VerticalScroll, mouse::Scroll, mouse::RelMove>;

// Receives the client's input. Called only under the handler's async mutex, from the engine
// thread or from blocking-pool jobs; must not block.
class RdpServerInputHandler {
 public:
  virtual ~RdpServerInputHandler() = default;
  virtual void keyboard(const KeyboardEvent& event) = 0;
  virtual void mouse(const MouseEvent& event) = 0;
};

using SharedInputHandler =
    std::shared_ptr<runtime::Guarded<std::unique_ptr<RdpServerInputHandler>>>;

// ---- static-channel backends ------------------------------------------------------------

// The backend of a static channel whose channel server the engine provides (clipboard, sound,
// device redirection): it gets the channel's start and every complete message and answers with
// messages to send on the same channel.
class StaticChannelBackend {
 public:
  virtual ~StaticChannelBackend() = default;
  virtual base::Result<std::vector<rdp::SvcMessage>> start() {
    return std::vector<rdp::SvcMessage>{};
  }
  virtual base::Result<std::vector<rdp::SvcMessage>> process(base::ByteView payload) = 0;
  // The largest reassembled message the channel accepts (a clipboard takes large copies).
  virtual std::size_t max_message_size() const { return rdp::core::kMaxSvcMessageSize; }
  // A message larger than max_message_size() was dropped; `head` is its first chunk's data.
  virtual base::Result<std::vector<rdp::SvcMessage>> refused(base::ByteView /*head*/) {
    return std::vector<rdp::SvcMessage>{};
  }
  // The sound channel's wave operation: one captured wave with its timestamp (ms) as messages
  // for the channel. Only a sound backend answers it.
  virtual base::Result<std::vector<rdp::SvcMessage>> wave(base::ByteView /*audio*/,
                                                          std::uint32_t /*timestamp_ms*/) {
    return base::Error("this channel backend does not send sound waves");
  }
  // The sound channel's format of the waves it sends while it streams; none otherwise.
  virtual std::optional<rdp::rdpsnd::AudioFormat> wave_format() const { return std::nullopt; }
};

// ---- device redirection -----------------------------------------------------------------

// Request id → waiter for device I/O replies; shared by the handle and the channel server.
struct IoRouter {
  std::mutex mutex;
  std::map<std::uint32_t, runtime::OneshotSender<base::Bytes>> waiters;
};
// Open client file handles.
struct HandleCache {
  std::mutex mutex;
  std::map<std::uint32_t, std::string> handles;
};
// What a device-redirection backend keeps for its device I/O: it sends requests to the session
// as Rdpdr server events.
struct RdpdrHandle {
  ServerEventSender sender;
  std::shared_ptr<IoRouter> router;
  std::shared_ptr<HandleCache> cache;
};
class RdpdrHandler : public StaticChannelBackend {
 public:
  virtual void set_handle(RdpdrHandle handle) = 0;
};

// ---- graphics pipeline ------------------------------------------------------------------

// One connection's graphics-pipeline server behind a thread-blocking mutex, shared by the
// channel bridge and the frame shipping thread.
struct GfxServerCell {
  std::mutex mutex;
  std::unique_ptr<dvc::DvcProcessor> server;
};
using GfxServerHandle = std::shared_ptr<GfxServerCell>;

struct GfxHandleTriple {
  GfxServerHandle bridge_handle;
  std::shared_ptr<std::atomic<bool>> discard;  // may be null
  GfxServerHandle server_handle;
};

// ---- USB --------------------------------------------------------------------------------

using usb::UsbHandle;

// ---- factories (one per feature; called on the engine thread only) -----------------------

class CliprdrServerFactory {
 public:
  virtual ~CliprdrServerFactory() = default;
  virtual std::unique_ptr<StaticChannelBackend> build_cliprdr_backend() = 0;
  virtual void set_sender(ServerEventSender sender) = 0;
};

class SoundServerFactory {
 public:
  virtual ~SoundServerFactory() = default;
  virtual void set_sender(ServerEventSender sender) = 0;
  virtual std::unique_ptr<StaticChannelBackend> build_backend() = 0;
  virtual void set_audio_sender(WaveSender sender) = 0;
};

class RdpdrServerFactory {
 public:
  virtual ~RdpdrServerFactory() = default;
  virtual std::unique_ptr<RdpdrHandler> build_backend() = 0;
  virtual std::string computer_name() = 0;
  virtual void set_sender(ServerEventSender sender) = 0;
};

class UrbdrcServerFactory {
 public:
  virtual ~UrbdrcServerFactory() = default;
  virtual void set_sender(ServerEventSender sender) = 0;
  // The URBDRC control endpoint ("URBDRC") of one connection.
  virtual std::unique_ptr<dvc::DvcProcessor> event_sender() = 0;
  // The presenting side's callback for one device channel.
  virtual UsbDeviceCallback build_backend() = 0;
};

class RdCameraServerFactory {
 public:
  virtual ~RdCameraServerFactory() = default;
  virtual void set_sender(ServerEventSender sender) = 0;
  // The camera device-enumerator endpoint ("RDCamera_Device_Enumerator").
  virtual std::unique_ptr<dvc::DvcProcessor> event_sender() = 0;
  // A new camera sink, for a camera device channel (owned by its device processor).
  virtual std::unique_ptr<rdcamera::CameraSink> build_backend() = 0;
};

class AudinServerFactory {
 public:
  virtual ~AudinServerFactory() = default;
  // The audio-input endpoint ("AUDIO_INPUT").
  virtual std::unique_ptr<dvc::DvcProcessor> build_backend() = 0;
};

class GfxServerFactory {
 public:
  virtual ~GfxServerFactory() = default;
  virtual void set_sender(ServerEventSender sender) = 0;
  // A graphics-pipeline server ("Microsoft::Windows::RDS::Graphics"), used only when
  // build_server_with_handle yields nothing.
  virtual std::unique_ptr<dvc::DvcProcessor> build_backend() = 0;
  virtual std::optional<GfxHandleTriple> build_server_with_handle() = 0;
  // The client of the connection whose graphics server is `connection` (the server handle
  // build_server_with_handle gave) joined no dynamic-channel channel, so its graphics channel
  // can never open.
  virtual void connection_without_dynamic_channels(const GfxServerHandle& /*connection*/) {}
};

}  // namespace tessel
