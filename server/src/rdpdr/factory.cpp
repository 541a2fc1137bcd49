#include "server/src/rdpdr/factory.hpp"

#include "common/base/log.hpp"
#include "server/src/rdpdr/channel.hpp"

namespace quorix::rdpdr {
namespace {
constexpr std::string_view kTarget = "quorix::rdpdr";
using base::log::Level;
}  // namespace

void ServedDrives::on_devices(const DriveIo& io,
                              const std::vector<rdp::rdpdr::AnnouncedDevice>& devices) {
  for (const auto& d : devices) {
    if (d.device_type != rdp::rdpdr::RDPDR_DTYP_FILESYSTEM) continue;
    if (drives_.contains(d.device_id)) continue;
    auto served = surface::ServedDrive::start(io, d.device_id, d.name, config_);
    if (!served) {
      KX_LOG(Level::Warn, kTarget, "rdpdr: drive not served",
             kv("device_id", static_cast<std::int64_t>(d.device_id)),
             kv("error", served.error().to_string()));
      continue;
    }
    drives_.emplace(d.device_id, std::move(*served));
  }
}

ServedDrives::~ServedDrives() {
  // Unmounting waits for the tool; the engine thread must not.
  std::vector<std::unique_ptr<surface::ServedDrive>> drives;
  for (auto& [id, d] : drives_) drives.push_back(std::move(d));
  surface::tear_down_in_background(std::move(drives));
}

std::unique_ptr<tessel::RdpdrHandler> DriveRedirectionFactory::build_backend() {
  auto drives = std::make_shared<ServedDrives>(config_);
  return std::make_unique<RdpdrChannelBackend>(
      [drives](const DriveIo& io, const std::vector<rdp::rdpdr::AnnouncedDevice>& devices) {
        drives->on_devices(io, devices);
      });
}

}  // namespace quorix::rdpdr
