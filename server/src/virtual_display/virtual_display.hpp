// The virtual display: a software display made to a requested size through the platform's
// VirtualDisplays, given a single 60 Hz mode, and removed when its owner drops it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/base/result.hpp"
#include "server/platform/virtual_displays.hpp"

namespace quorix::virtual_display {

// An attached virtual display. Destroying it releases the display object once, which
// detaches the display. Move-only.
class VirtualDisplay {
 public:
  VirtualDisplay(platform::VirtualDisplays& platform, platform::VirtualDisplayObject object,
                 platform::DisplayId id, platform::DisplayRect bounds);
  VirtualDisplay(VirtualDisplay&& other) noexcept;
  VirtualDisplay& operator=(VirtualDisplay&& other) noexcept;
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  ~VirtualDisplay();

  platform::VirtualDisplayObject object() const { return object_; }
  platform::DisplayId id() const { return id_; }
  // Bounds read right after creation (points); the display source replaces them later.
  const platform::DisplayRect& bounds() const { return bounds_; }
  void set_bounds(platform::DisplayRect b) { bounds_ = b; }

  // Releases the display now (idempotent).
  void release();

 private:
  friend base::Result<VirtualDisplay> create_virtual_display(platform::VirtualDisplays&,
                                                             std::uint32_t, std::uint32_t,
                                                             std::string_view);
  platform::VirtualDisplays* platform_;
  platform::VirtualDisplayObject object_;
  platform::DisplayId id_;
  platform::DisplayRect bounds_;
};

// Creates a virtual display of width × height pixels with the given name.
base::Result<VirtualDisplay> create_virtual_display(platform::VirtualDisplays& platform,
                                                    std::uint32_t width, std::uint32_t height,
                                                    std::string_view name);

// Gives the display exactly one mode: width × height at 60 Hz, HiDPI off.
base::Status apply_mode(platform::VirtualDisplays& platform, platform::VirtualDisplayObject object,
                        std::uint32_t width, std::uint32_t height);

// The online display ids; the error's code() holds the platform's error code.
base::Result<std::vector<platform::DisplayId>> online_display_list(
    const platform::VirtualDisplays& platform);

// The guard of a promotion to main display: dropping it puts both displays back where they
// were (for the login session). Move-only.
class PromotedPrimary {
 public:
  struct Saved {
    std::int32_t primary_x = 0, primary_y = 0;  // the previous main display's origin
    std::int32_t vd_x = 0, vd_y = 0;            // the virtual display's origin
    platform::DisplayId primary = 0;
    platform::DisplayId vd = 0;
  };
  PromotedPrimary(platform::VirtualDisplays& platform, Saved saved)
      : platform_(&platform), saved_(saved) {}
  PromotedPrimary(PromotedPrimary&& other) noexcept
      : platform_(other.platform_), saved_(other.saved_) {
    other.platform_ = nullptr;
  }
  PromotedPrimary& operator=(PromotedPrimary&&) = delete;
  PromotedPrimary(const PromotedPrimary&) = delete;
  PromotedPrimary& operator=(const PromotedPrimary&) = delete;
  ~PromotedPrimary();

  const Saved& saved() const { return saved_; }

 private:
  platform::VirtualDisplays* platform_;
  Saved saved_;
};

// Makes the virtual display the main display (origin 0, 0) with the previous main display
// placed to its right. Absent when it already is the main display.
base::Result<std::optional<PromotedPrimary>> make_primary(platform::VirtualDisplays& platform,
                                                          platform::DisplayId vd);

}  // namespace quorix::virtual_display
