#include "server/src/rdpdr/factory.hpp"

#include <unistd.h>

#include <cstring>
#include <map>
#include <set>

#include "common/base/log.hpp"
#include "common/base/utf16.hpp"
#include "server/src/rdpdr/channel.hpp"

namespace quorix::rdpdr {
namespace {
constexpr std::string_view kTarget = "quorix::rdpdr";
using base::log::Level;
}  // namespace

void ServedDrives::on_devices(const DriveIo& io,
                              const std::vector<rdp::rdpdr::AnnouncedDevice>& devices,
                              const StartingFn& starting) {
  for (const auto& d : devices) {
    if (d.device_type != rdp::rdpdr::RDPDR_DTYP_FILESYSTEM) continue;
    if (drives_.contains(d.device_id)) continue;
    if (drives_.size() >= kMaxServedDrives) {
      KX_LOG(Level::Warn, kTarget, "rdpdr: drive not served: too many drives in this session",
             kv("device_id", static_cast<std::int64_t>(d.device_id)),
             kv("max", static_cast<std::int64_t>(kMaxServedDrives)));
      continue;
    }
    if (starting) starting(d);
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

namespace {

struct HostState {
  HostRdpdrOptions options;
  std::unique_ptr<ServedDrives> drives;
  std::unique_ptr<smartcard::IfdBridge> bridge;
  bool bridge_started = false;
  ~HostState() {
    // The bridge first: its connections hold clones of the handle, not the drives.
    bridge.reset();
    drives.reset();
  }
};

void on_host_devices(HostState& st, const DriveIo& io,
                     const std::vector<rdp::rdpdr::AnnouncedDevice>& devices) {
  for (const auto& d : devices)
    KX_INFO(kTarget, "drive redirection: client redirected a device",
            kv("device_id", static_cast<std::int64_t>(d.device_id)),
            kv("device_type", static_cast<std::int64_t>(d.device_type)), kv("name", d.name));
  if (st.options.enable_drive) {
    std::vector<rdp::rdpdr::AnnouncedDevice> drives;
    std::map<std::uint32_t, std::string> names;  // as the client announced them
    for (const auto& d : devices) {
      if (d.device_type != rdp::rdpdr::RDPDR_DTYP_FILESYSTEM) continue;
      if (st.drives->drives().contains(d.device_id) || !names.emplace(d.device_id, d.name).second)
        continue;
      auto labelled = d;
      labelled.name = mount_label(d.name);
      drives.push_back(std::move(labelled));
    }
    // Logged as each serving starts: a drive refused at the cap is never said to be mounted.
    st.drives->on_devices(io, drives, [&names](const rdp::rdpdr::AnnouncedDevice& d) {
      KX_INFO(kTarget, "drive redirection: mounting client drive as NFS volume",
              kv("device_id", static_cast<std::int64_t>(d.device_id)),
              kv("name", names[d.device_id]));
    });
  }
  if (st.options.enable_smartcard && !st.bridge_started) {
    for (const auto& d : devices) {
      if (d.device_type != rdp::rdpdr::RDPDR_DTYP_SMARTCARD) continue;
      KX_INFO(kTarget, "smart card: starting IFD bridge for redirected reader",
              kv("device_id", static_cast<std::int64_t>(d.device_id)), kv("name", d.name));
      st.bridge_started = true;
      auto bridge = smartcard::IfdBridge::start(io, d.device_id, st.options.scard_port);
      if (bridge) st.bridge = std::move(*bridge);  // a failure is logged by the bridge
      break;
    }
  }
}

bool is_control(char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string mount_label(std::string_view name) {
  // Invalid UTF-8 becomes U+FFFD first, so the rest works on well-formed text.
  const std::string valid = base::utf16_to_utf8_lossy(base::utf8_to_utf16(name));
  std::string_view t = base::trim_unicode_space(valid);
  while (!t.empty() && t.back() == ':') t.remove_suffix(1);
  std::u16string units = base::utf8_to_utf16(t);
  for (auto& c : units)
    if (c == u'/' || c == u':' || c == u'\\' || is_control(c)) c = u'_';
  std::string out = base::utf16_to_utf8_lossy(units);
  if (out.empty() || out == "." || out == "..") return "drive";
  return out;
}

std::string HostRdpdrFactory::computer_name() {
  char buf[257] = {};
  if (::gethostname(buf, 256) != 0 || buf[0] == 0) return "quorix";
  return base::utf16_to_utf8_lossy(base::utf8_to_utf16(std::string_view(buf, ::strnlen(buf, 256))));
}

std::unique_ptr<tessel::RdpdrHandler> HostRdpdrFactory::build_backend() {
  auto st = std::make_shared<HostState>();
  st->options = options_;
  st->drives = std::make_unique<ServedDrives>(options_.mount);
  return std::make_unique<RdpdrChannelBackend>(
      [st](const DriveIo& io, const std::vector<rdp::rdpdr::AnnouncedDevice>& devices) {
        on_host_devices(*st, io, devices);
      },
      options_.request_limit);
}

}  // namespace quorix::rdpdr
