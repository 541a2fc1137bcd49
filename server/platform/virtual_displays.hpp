// VirtualDisplays: the software displays the server attaches (the private virtual-display
// classes of the window server) plus the display queries and origin transactions they need.
// `sim` is a deterministic in-process registry of displays; this machine has no other.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorix::platform {

using DisplayId = std::uint32_t;
using CgError = std::int32_t;  // 0 is success
// An attached display object; 0 is nil. The display exists while the object is retained.
using VirtualDisplayObject = std::uint64_t;
using DisplayConfigRef = std::uint64_t;

// Bounds in global display coordinates (points).
struct DisplayRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const DisplayRect&) const = default;
};

struct VirtualDisplayDescriptor {
  std::string name;
  std::uint32_t max_pixels_wide = 0;
  std::uint32_t max_pixels_high = 0;
  float width_mm = 0;
  float height_mm = 0;
  std::uint32_t product_id = 0;
  std::uint32_t vendor_id = 0;
  std::uint32_t serial_num = 0;
};

struct VirtualDisplayMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double refresh_rate = 0;
};

struct VirtualDisplaySettings {
  bool hidpi = false;
  std::vector<VirtualDisplayMode> modes;
};

enum class CreateFailure : std::uint8_t { None, DescriptorInitNil, DisplayInitNil };
struct CreateOutcome {
  VirtualDisplayObject object = 0;
  CreateFailure failure = CreateFailure::None;
};

enum class ApplyFailure : std::uint8_t { None, ModeInitNil, SettingsInitNil, Rejected };

// Option of complete_configuration: the change lasts for the login session.
inline constexpr std::uint32_t kConfigureForSession = 1;

class VirtualDisplays {
 public:
  virtual ~VirtualDisplays() = default;

  // Whether a class of the virtual-display family ("CGVirtualDisplay", "CGVirtualDisplayMode",
  // "NSArray" …) is registered in the object runtime.
  virtual bool has_class(std::string_view name) const = 0;
  // Creates a descriptor with these properties and a display from it.
  virtual CreateOutcome create(const VirtualDisplayDescriptor& descriptor) = 0;
  // Gives the display its modes; the new size takes effect as soon as the call succeeds.
  virtual ApplyFailure apply_settings(VirtualDisplayObject display,
                                      const VirtualDisplaySettings& settings) = 0;
  // The system's display id for the object (0 when none was assigned).
  virtual DisplayId display_id(VirtualDisplayObject display) const = 0;
  // Releases the object; the system removes the display.
  virtual void release(VirtualDisplayObject display) = 0;

  virtual DisplayId main_display() const = 0;
  // Bounds of a display; an all-zero rectangle for an unknown id.
  virtual DisplayRect bounds(DisplayId id) const = 0;
  // Online display ids: with an empty `out` only `count` is set; otherwise at most out.size()
  // ids are written and `count` says how many.
  virtual CgError online_display_list(std::span<DisplayId> out, std::uint32_t& count) const = 0;

  // A display-configuration transaction: origins take effect on completion.
  virtual CgError begin_configuration(DisplayConfigRef& config) = 0;
  virtual CgError configure_display_origin(DisplayConfigRef config, DisplayId id, std::int32_t x,
                                           std::int32_t y) = 0;
  virtual CgError complete_configuration(DisplayConfigRef config, std::uint32_t option) = 0;
};

// The in-process registry. Physical displays are given at construction (the first is the main
// display); virtual displays are placed to the right of every display already online, top
// edges aligned. The main display is the one at the origin (0, 0). Thread-safe.
class SimVirtualDisplays final : public VirtualDisplays {
 public:
  enum class Call : std::uint8_t { Begin, ConfigureOrigin, Complete };

  struct Display {
    DisplayId id = 0;
    DisplayRect rect;
    bool is_virtual = false;
    VirtualDisplayObject object = 0;
    std::string name;
  };

  explicit SimVirtualDisplays(std::vector<DisplayRect> physical = {{0, 0, 1512, 982}});

  bool has_class(std::string_view name) const override;
  CreateOutcome create(const VirtualDisplayDescriptor& descriptor) override;
  ApplyFailure apply_settings(VirtualDisplayObject display,
                              const VirtualDisplaySettings& settings) override;
  DisplayId display_id(VirtualDisplayObject display) const override;
  void release(VirtualDisplayObject display) override;
  DisplayId main_display() const override;
  DisplayRect bounds(DisplayId id) const override;
  CgError online_display_list(std::span<DisplayId> out, std::uint32_t& count) const override;
  CgError begin_configuration(DisplayConfigRef& config) override;
  CgError configure_display_origin(DisplayConfigRef config, DisplayId id, std::int32_t x,
                                   std::int32_t y) override;
  CgError complete_configuration(DisplayConfigRef config, std::uint32_t option) override;

  // Faults for tests.
  void remove_class(std::string name);
  void fail_create(CreateFailure failure);
  void fail_apply(ApplyFailure failure);
  void assign_no_id(bool on);        // display_id answers 0
  void report_zero_bounds(bool on);  // a new display's bounds stay zero-sized
  void fail_call(Call call, CgError error);
  // Places the next virtual display at this origin instead of right of the others.
  void place_next_at(double x, double y);

  // Inspection.
  std::vector<Display> displays() const;
  size_t virtual_count() const;
  std::optional<VirtualDisplayDescriptor> last_descriptor() const;
  std::optional<VirtualDisplaySettings> last_settings() const;

 private:
  struct Pending {
    DisplayConfigRef ref = 0;
    std::vector<std::pair<DisplayId, std::pair<std::int32_t, std::int32_t>>> origins;
  };
  Display* find_object(VirtualDisplayObject object);
  const Display* find_object(VirtualDisplayObject object) const;
  const Display* find_id(DisplayId id) const;
  CgError injected(Call call) const;

  mutable std::mutex mu_;
  std::vector<Display> displays_;
  DisplayId main_ = 0;
  DisplayId next_id_ = 1;
  VirtualDisplayObject next_object_ = 0x1000;
  DisplayConfigRef next_config_ = 1;
  std::optional<Pending> pending_;
  std::set<std::string, std::less<>> missing_classes_;
  CreateFailure create_failure_ = CreateFailure::None;
  ApplyFailure apply_failure_ = ApplyFailure::None;
  bool no_id_ = false;
  bool zero_bounds_ = false;
  std::optional<std::pair<double, double>> next_origin_;
  std::vector<std::pair<Call, CgError>> call_errors_;
  std::optional<VirtualDisplayDescriptor> last_descriptor_;
  std::optional<VirtualDisplaySettings> last_settings_;
};

// RandR monitors of the X display `name` (empty: DISPLAY) standing in for virtual displays;
// nothing without RandR 1.5.
std::unique_ptr<VirtualDisplays> open_x11_virtual_displays(const std::string& name);

// The process's implementation: RandR monitors on the x11 platform, else the sim registry.
VirtualDisplays& virtual_displays();

}  // namespace quorix::platform
