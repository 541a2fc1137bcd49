// The device-redirection channel of a connection that shares a folder: checks the drive of
// the connection line and builds the channel with the shared-folder backend and the one drive
// it announces (device id 1).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/src/drive.hpp"
#include "client/src/drive_backend.hpp"
#include "common/base/result.hpp"
#include "common/rdp/rdpdr/client.hpp"

namespace kx_rdp::drive {

// The computer name the channel reports (independent of the RDP client name).
inline constexpr std::string_view kComputerName = "Velmora";
inline constexpr std::uint32_t kDriveDeviceId = 1;

// The drive name rule: 1 to 32 characters, each a letter or digit (Unicode), a space, "_" or "-".
bool is_valid_drive_name(std::string_view name);

// Builds the backend for `folder` and checks the drive list: device id 0 is reserved, names
// must be non-empty without NUL, ids unique. Texts: "RDPDR device ID 0 is reserved",
// "duplicate RDPDR device ID {}", "RDPDR drive {} has an empty name or one with an embedded NUL".
struct NixRdpdrBackendFactory {
  std::string folder;
  std::vector<std::pair<std::uint32_t, std::string>> drives;
  base::Result<std::unique_ptr<NixRdpdrBackend>> build() const;
};

// The channel for the drive of the connection line, or the failure text that ends the
// connection attempt.
base::Result<std::unique_ptr<rdp::rdpdr::ClientChannel>> channel(const Drive& drive);

}  // namespace kx_rdp::drive
