// The shared local folder of the connection line ("drive"): the name the server shows and the
// local path. Validation and the device-redirection channel come with the drive module.
#pragma once

#include <string>

namespace kx_rdp::drive {

struct Drive {
  std::string name;
  std::string path;
  bool operator==(const Drive&) const = default;
};

}  // namespace kx_rdp::drive
