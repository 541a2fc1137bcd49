#include "server/src/virtual_display/helper.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "server/src/args.hpp"
#include "server/src/virtual_display/virtual_display.hpp"

namespace quorix::virtual_display {

const std::string_view kHelperUsage =
    "usage: quorix virtual-display --width <px> --height <px> [--name <text>] [--corner]\n"
    "\n"
    "  --corner  park it diagonally off the main display's bottom-right corner, so\n"
    "            the pointer and dragged windows practically never cross into it\n"
    "\n"
    "Attaches a virtual display, prints {\"id\",\"x\",\"y\",\"width\",\"height\"} as one JSON "
    "line,\n"
    "and keeps it attached until stdin is closed.";

namespace {

base::Error usage_error(std::string first_line) {
  return base::Error(first_line + "\n\n" + std::string(kHelperUsage));
}

// Shortest text that reads back as the same double; integral values have no decimal point.
std::string shortest(double v) {
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "0";
  return std::string(buf, ptr);
}

// Truncation toward zero into a signed 32-bit value, saturating at the ends.
std::int32_t to_i32(double v) {
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  return static_cast<std::int32_t>(v);
}

base::Status park_at_corner(platform::VirtualDisplays& platform, VirtualDisplay& display,
                            const HelperIo& io) {
  auto main_bounds = platform.bounds(platform.main_display());
  std::int32_t x = to_i32(main_bounds.x + main_bounds.width);
  std::int32_t y = to_i32(main_bounds.y + main_bounds.height);
  platform::DisplayConfigRef config = 0;
  if (platform::CgError e = platform.begin_configuration(config); e != 0) {
    return base::Error::msg("CGBeginDisplayConfiguration failed: CGError {}", e);
  }
  if (platform::CgError e = platform.configure_display_origin(config, display.id(), x, y); e != 0) {
    return base::Error::msg("CGConfigureDisplayOrigin(vd, {}, {}): CGError {}", x, y, e);
  }
  if (platform::CgError e = platform.complete_configuration(config, platform::kConfigureForSession);
      e != 0) {
    return base::Error::msg("CGCompleteDisplayConfiguration: CGError {}", e);
  }
  if (io.sleep) io.sleep(std::chrono::milliseconds(200));
  auto moved = platform.bounds(display.id());
  auto b = display.bounds();
  b.x = moved.x;
  b.y = moved.y;
  display.set_bounds(b);
  return {};
}

}  // namespace

base::Result<VirtualDisplayRequest> parse_helper_args(std::span<const std::string> args) {
  VirtualDisplayRequest req;
  bool have_width = false;
  bool have_height = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--corner") {
      req.corner = true;
      continue;
    }
    if (i + 1 >= args.size()) return usage_error(fmt::format("`{}` needs a value", arg));
    const std::string& value = args[++i];
    if (arg == "--width") {
      req.width = KX_TRY(parse_pixel_count(value));
      have_width = true;
    } else if (arg == "--height") {
      req.height = KX_TRY(parse_pixel_count(value));
      have_height = true;
    } else if (arg == "--name") {
      req.name = value;
    } else {
      return usage_error(fmt::format("unexpected argument `{}`", arg));
    }
  }
  if (!have_width || !have_height) return usage_error("--width and --height are required");
  return req;
}

std::string format_geometry_line(platform::DisplayId id, const platform::DisplayRect& b) {
  return fmt::format("{{\"id\":{},\"x\":{},\"y\":{},\"width\":{},\"height\":{}}}\n", id,
                     shortest(b.x), shortest(b.y), shortest(b.width), shortest(b.height));
}

base::Status run_helper(const VirtualDisplayRequest& request, platform::VirtualDisplays& platform,
                        const HelperIo& io) {
  auto display =
      KX_TRY(create_virtual_display(platform, request.width, request.height, request.name));
  if (request.corner) {
    if (auto st = park_at_corner(platform, display, io); !st) {
      return std::move(st).take_error().context("parking the virtual display at the corner");
    }
  }
  std::string line = format_geometry_line(display.id(), display.bounds());
  if (std::fwrite(line.data(), 1, line.size(), io.out) != line.size() || std::fflush(io.out) != 0) {
    return base::Error(std::string("failed printing to stdout: ") + std::strerror(errno));
  }
  // Hold the display until the parent closes our standard input; the data itself is ignored.
  char buf[256];
  while (true) {
    ssize_t n = ::read(io.in_fd, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  display.release();
  return {};
}

base::Status helper_main(std::span<const std::string> args) {
  auto request = KX_TRY(parse_helper_args(args));
  HelperIo io;
  io.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return run_helper(request, platform::virtual_displays(), io);
}

}  // namespace quorix::virtual_display
