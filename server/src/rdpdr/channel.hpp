// The server's "rdpdr" channel backend: runs the set-up exchange (announce, capabilities, client
// id, user logged on), answers every announced device, passes the device list on, and hands
// each device I/O completion to the waiter of its completion id. The engine's channel object
// forwards start and process here; requests go out through DriveIo as server events.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/rdp/rdpdr/server.hpp"
#include "server/rdp/server/plugins.hpp"
#include "server/src/rdpdr/io_handle.hpp"

namespace quorix::rdpdr {

using rdp::rdpdr::AnnouncedDevice;

// Called on the engine thread for every device list the client announces, in arrival order
// (also an empty one). It must not block: serving a drive starts its own threads.
using DeviceListCallback =
    std::function<void(const DriveIo& io, const std::vector<AnnouncedDevice>& devices)>;

class RdpdrChannelBackend final : public tessel::RdpdrHandler {
 public:
  explicit RdpdrChannelBackend(DeviceListCallback on_devices,
                               std::chrono::milliseconds request_limit = kDefaultRequestLimit)
      : on_devices_(std::move(on_devices)), limit_(request_limit) {}

  void set_handle(tessel::RdpdrHandle handle) override;
  base::Result<std::vector<rdp::SvcMessage>> start() override;
  base::Result<std::vector<rdp::SvcMessage>> process(base::ByteView payload) override;

  // The connection's drive requests (after set_handle).
  const std::optional<DriveIo>& io() const { return io_; }
  std::uint32_t client_id() const { return sequence_.client_id(); }

 private:
  void complete(rdp::rdpdr::Completion c);

  DeviceListCallback on_devices_;
  std::chrono::milliseconds limit_;
  rdp::rdpdr::ServerSequence sequence_;
  std::shared_ptr<tessel::IoRouter> router_;
  std::optional<DriveIo> io_;
};

}  // namespace quorix::rdpdr
