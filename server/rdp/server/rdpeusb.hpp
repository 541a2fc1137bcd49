// The URBDRC dynamic channels: UrbdrcServer is a connection's control channel (capability
// exchange, channel notification, one OpenDeviceChannel request per ADD_VIRTUAL_CHANNEL, at most
// 32); UrbdrcDeviceProcessor is one redirected device's channel (the same handshake, then
// ADD_DEVICE hands a UsbHandle to the presenting side and URB completions go to the router).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "server/rdp/dvc/server.hpp"
#include "server/rdp/server/server_event.hpp"
#include "server/rdp/server/usb_router.hpp"

namespace tessel {

using UsbDeviceCallback = std::shared_ptr<std::function<void(usb::UsbHandle)>>;

inline constexpr std::uint32_t kMaxUsbDeviceChannels = 32;

class UrbdrcServer final : public dvc::DvcProcessor {
 public:
  explicit UrbdrcServer(std::optional<ServerEventSender> sender) : sender_(std::move(sender)) {}
  std::string_view channel_name() const override { return "URBDRC"; }
  base::Result<dvc::DvcMessages> start(std::uint32_t channel_id) override;
  base::Result<dvc::DvcMessages> process(std::uint32_t channel_id, base::ByteView payload) override;
  std::uint32_t device_channels_requested() const { return requested_; }

 private:
  std::optional<ServerEventSender> sender_;
  std::uint32_t next_message_id_ = 1;
  std::uint32_t requested_ = 0;
};

class UrbdrcDeviceProcessor final : public dvc::DvcProcessor {
 public:
  UrbdrcDeviceProcessor(ServerEventSender sender, UsbDeviceCallback callback);
  // The publisher of the closed flag goes: every waiter and handle sees the channel closed.
  ~UrbdrcDeviceProcessor() override;
  std::string_view channel_name() const override { return "URBDRC"; }
  base::Result<dvc::DvcMessages> start(std::uint32_t channel_id) override;
  base::Result<dvc::DvcMessages> process(std::uint32_t channel_id, base::ByteView payload) override;
  void close(std::uint32_t channel_id) override;
  const std::shared_ptr<usb::UsbRouter>& router() const { return router_; }
  bool announced() const { return announced_; }

 private:
  void mark_closed();
  ServerEventSender sender_;
  std::shared_ptr<usb::UsbRouter> router_ = std::make_shared<usb::UsbRouter>();
  std::shared_ptr<usb::ClosedFlag> closed_ = std::make_shared<usb::ClosedFlag>();
  UsbDeviceCallback callback_;
  std::uint32_t next_message_id_ = 1;
  bool announced_ = false;
};

}  // namespace tessel
