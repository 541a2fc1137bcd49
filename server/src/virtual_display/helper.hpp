// The `virtual-display` helper mode: attaches one virtual display for a parent process, prints
// its geometry as one JSON line and keeps it attached until standard input closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>

#include "common/base/result.hpp"
#include "server/platform/virtual_displays.hpp"

namespace quorix::virtual_display {

struct VirtualDisplayRequest {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string name = "Velmora";
  bool corner = false;
};

// The usage text printed after the helper's argument errors (no final line feed).
extern const std::string_view kHelperUsage;

// Parses the arguments after "virtual-display".
base::Result<VirtualDisplayRequest> parse_helper_args(std::span<const std::string> args);

// {"id":N,"x":X,"y":Y,"width":W,"height":H} and a line feed; numbers in shortest form.
std::string format_geometry_line(platform::DisplayId id, const platform::DisplayRect& bounds);

struct HelperIo {
  std::FILE* out = stdout;
  int in_fd = 0;
  std::function<void(std::chrono::milliseconds)> sleep;  // the pause before re-reading bounds
};

// Attaches the display, parks it when asked, prints the line and waits for end of input.
base::Status run_helper(const VirtualDisplayRequest& request, platform::VirtualDisplays& platform,
                        const HelperIo& io);

// The whole mode on the process's platform and standard streams.
base::Status helper_main(std::span<const std::string> args);

}  // namespace quorix::virtual_display
