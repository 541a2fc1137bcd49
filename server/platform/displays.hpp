// Displays: the display list the server may share (identifier and size in points), the main
// display, display bounds and the current mode's pixel size; and the two privacy-permission
// probes (Screen Recording, Accessibility). `sim` serves a configurable primary display
// (1920×1080 by default); `x11` reads the screen of an X display.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/base/result.hpp"
#include "server/platform/virtual_displays.hpp"

namespace quorix::platform {

struct ShareableDisplay {
  DisplayId id = 0;
  std::uint32_t width = 0;  // points
  std::uint32_t height = 0;
  bool operator==(const ShareableDisplay&) const = default;
};

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class Displays {
 public:
  virtual ~Displays() = default;
  // The displays that can be captured; the error carries the capture framework's text.
  virtual base::Result<std::vector<ShareableDisplay>> shareable_displays() = 0;
  virtual DisplayId main_display() const = 0;
  // Bounds in points; all zero for an unknown display.
  virtual DisplayRect bounds(DisplayId id) const = 0;
  // The current mode's size in pixels, or nothing when the mode cannot be read.
  virtual std::optional<PixelSize> current_mode_pixels(DisplayId id) const = 0;
};

// One primary display at the origin, plus optional others to its right. Thread-safe.
class SimDisplays final : public Displays {
 public:
  struct Config {
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
    std::uint32_t scale = 1;  // backing pixels per point
    DisplayId id = 1;
    std::vector<ShareableDisplay> extra;  // listed after the primary
  };
  SimDisplays() : SimDisplays(Config{}) {}
  explicit SimDisplays(Config config) : config_(std::move(config)) {}

  base::Result<std::vector<ShareableDisplay>> shareable_displays() override;
  DisplayId main_display() const override;
  DisplayRect bounds(DisplayId id) const override;
  std::optional<PixelSize> current_mode_pixels(DisplayId id) const override;

  // Faults for tests.
  void fail_list(std::optional<std::string> error);
  void set_main(DisplayId id);
  void set_no_mode(bool on);

 private:
  mutable std::mutex mu_;
  Config config_;
  std::optional<std::string> list_error_;
  std::optional<DisplayId> main_override_;
  bool no_mode_ = false;
};

// The monitors of the X display `name` (empty: DISPLAY), read afresh at every query; nothing
// when it cannot be opened.
std::unique_ptr<Displays> open_x11_displays(const std::string& name);

// The two privacy permissions the server depends on.
class Permissions {
 public:
  virtual ~Permissions() = default;
  virtual bool screen_capture_granted() = 0;
  // Asks the system to list the program (and maybe the user); the answer is not used.
  virtual void request_screen_capture() = 0;
  // With `prompt`, the system asks the user when the program is not trusted.
  virtual bool accessibility_trusted(bool prompt) = 0;
};

// Answers fixed values (granted unless told otherwise) and counts the calls.
class SimPermissions final : public Permissions {
 public:
  bool screen_capture_granted() override { return screen_capture; }
  void request_screen_capture() override { ++screen_capture_requests; }
  bool accessibility_trusted(bool prompt) override {
    last_prompt = prompt;
    return accessibility;
  }
  bool screen_capture = true;
  bool accessibility = true;
  int screen_capture_requests = 0;
  bool last_prompt = false;
};

enum class PlatformKind { Sim, X11 };
// QUORIX_PLATFORM=sim|x11; without it x11 when DISPLAY names a reachable display, else sim.
PlatformKind selected_platform();
const char* platform_name(PlatformKind kind);

// QUORIX_SIM_DISPLAY for the sim platform: "WxH" or "WxH@S" (points and backing scale);
// nothing for any other text.
std::optional<SimDisplays::Config> parse_sim_display(std::string_view text);

// The process's displays and permissions for the selected platform (sim when the x11 display
// cannot be opened). Linux grants both permissions on either platform.
Displays& displays();
Permissions& permissions();

}  // namespace quorix::platform
