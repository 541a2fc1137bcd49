// The device-redirection feature as the session engine plugs it: per connection, the "rdpdr"
// channel backend whose drives are served as mounted NFS volumes. A drive announced again is
// not served twice; smart cards and other devices are only logged. When the connection's
// backend goes, its drives are unmounted and their servers stopped on a background thread
// (unmount_all and the end of the process wait for it).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/rdp/rdpdr/server.hpp"
#include "server/rdp/server/plugins.hpp"
#include "server/src/rdpdr/mount.hpp"
#include "server/src/rdpdr/smartcard.hpp"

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

// What the host backend serves; the start-up body builds the factory only when at least one of
// the two switches is on.
struct HostRdpdrOptions {
  bool enable_drive = false;
  bool enable_smartcard = false;
  surface::MountConfig mount;
  std::uint16_t scard_port = smartcard::kDefaultBridgePort;
  std::chrono::milliseconds request_limit = kDefaultRequestLimit;
};

// The host's device-redirection feature: per connection, every announced drive served as a
// mounted NFS volume (when drives are enabled) and the smart-card bridge for the first announced
// reader (when smart cards are enabled). Every device is logged.
class HostRdpdrFactory final : public tessel::RdpdrServerFactory {
 public:
  explicit HostRdpdrFactory(HostRdpdrOptions options) : options_(std::move(options)) {}
  std::unique_ptr<tessel::RdpdrHandler> build_backend() override;
  // The host name ("quorix" when it cannot be read).
  std::string computer_name() override;
  void set_sender(tessel::ServerEventSender) override {}

 private:
  HostRdpdrOptions options_;
};

// The mount label of a drive name: trimmed, trailing colons removed, "/", ":", "\\" and control
// characters replaced by "_"; an empty result, "." or ".." is "drive".
std::string mount_label(std::string_view name);

// The drives one connection serves, by device id.
// The most drives one session serves (each has its NFS server and mount); further ones the
// client announces are not served.
inline constexpr std::size_t kMaxServedDrives = 16;

class ServedDrives {
 public:
  explicit ServedDrives(surface::MountConfig config) : config_(std::move(config)) {}
  ~ServedDrives();
  // Serves every new drive of the list while there is room; `starting` (when given) hears of
  // each one just before its serving starts, so a drive refused at the cap never does.
  using StartingFn = std::function<void(const rdp::rdpdr::AnnouncedDevice&)>;
  void on_devices(const DriveIo& io, const std::vector<rdp::rdpdr::AnnouncedDevice>& devices,
                  const StartingFn& starting = {});
  size_t size() const { return drives_.size(); }
  const std::map<std::uint32_t, std::unique_ptr<surface::ServedDrive>>& drives() const {
    return drives_;
  }

 private:
  surface::MountConfig config_;
  std::map<std::uint32_t, std::unique_ptr<surface::ServedDrive>> drives_;
};

}  // namespace quorix::rdpdr
