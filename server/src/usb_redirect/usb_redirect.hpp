// USB redirection's presenting side: MacUsbFactory plugs the URBDRC channels into the session
// engine; for each device the client announces, a device thread fetches its descriptors,
// creates a user-space host controller with the device attached, has the client select the
// configuration, and forwards every transfer the host stack issues to the client.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "server/rdp/server/plugins.hpp"

namespace quorix::usb_redirect {

class MacUsbFactory final : public tessel::UrbdrcServerFactory {
 public:
  void set_sender(tessel::ServerEventSender sender) override { sender_ = std::move(sender); }
  std::unique_ptr<tessel::dvc::DvcProcessor> event_sender() override;
  tessel::UsbDeviceCallback build_backend() override;

 private:
  std::optional<tessel::ServerEventSender> sender_;
};

// Runs the whole presentation of one device on the calling thread, until its channel closes.
void announce_device(tessel::usb::UsbHandle handle);
// The identities being presented now (tests).
std::set<std::string> presented_devices();

}  // namespace quorix::usb_redirect
