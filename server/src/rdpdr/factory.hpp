// The device-redirection feature as the session engine plugs it: per connection, the "rdpdr"
// channel backend whose drives are served as mounted NFS volumes. A drive announced again is
// not served twice; smart cards and other devices are only logged. When the connection's
// backend goes, its drives are unmounted and their servers stopped on a background thread
// (unmount_all and the end of the process wait for it).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "common/rdp/rdpdr/server.hpp"
#include "server/rdp/server/plugins.hpp"
#include "server/src/rdpdr/mount.hpp"

namespace quorix::rdpdr {

class DriveRedirectionFactory final : public tessel::RdpdrServerFactory {
 public:
  DriveRedirectionFactory(std::string computer_name, surface::MountConfig config)
      : computer_name_(std::move(computer_name)), config_(std::move(config)) {}
  std::unique_ptr<tessel::RdpdrHandler> build_backend() override;
  std::string computer_name() override { return computer_name_; }
  void set_sender(tessel::ServerEventSender) override {}

 private:
  std::string computer_name_;
  surface::MountConfig config_;
};

// The drives one connection serves, by device id.
class ServedDrives {
 public:
  explicit ServedDrives(surface::MountConfig config) : config_(std::move(config)) {}
  ~ServedDrives();
  void on_devices(const DriveIo& io, const std::vector<rdp::rdpdr::AnnouncedDevice>& devices);
  size_t size() const { return drives_.size(); }
  const std::map<std::uint32_t, std::unique_ptr<surface::ServedDrive>>& drives() const {
    return drives_;
  }

 private:
  surface::MountConfig config_;
  std::map<std::uint32_t, std::unique_ptr<surface::ServedDrive>> drives_;
};

}  // namespace quorix::rdpdr
