#include "server/src/virtual_display/virtual_display.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cmath>

#include "common/base/log.hpp"

namespace quorix::virtual_display {
namespace {

constexpr double kRefreshRate = 60.0;
// Four-character code 'quor', used as vendor and product id.
constexpr std::uint32_t kQuorCode = 0x71756F72;

base::Error missing_class(std::string_view name) {
  return base::Error::msg(
      "private Obj-C class `{}` not registered in the runtime — virtual-display support is "
      "unavailable on this macOS",
      name);
}

}  // namespace

VirtualDisplay::VirtualDisplay(platform::VirtualDisplays& platform,
                               platform::VirtualDisplayObject object, platform::DisplayId id,
                               platform::DisplayRect bounds)
    : platform_(&platform), object_(object), id_(id), bounds_(bounds) {}

VirtualDisplay::VirtualDisplay(VirtualDisplay&& other) noexcept
    : platform_(other.platform_), object_(other.object_), id_(other.id_), bounds_(other.bounds_) {
  other.object_ = 0;
}

VirtualDisplay& VirtualDisplay::operator=(VirtualDisplay&& other) noexcept {
  if (this != &other) {
    release();
    platform_ = other.platform_;
    object_ = other.object_;
    id_ = other.id_;
    bounds_ = other.bounds_;
    other.object_ = 0;
  }
  return *this;
}

VirtualDisplay::~VirtualDisplay() { release(); }

void VirtualDisplay::release() {
  if (object_ != 0) {
    platform_->release(object_);
    object_ = 0;
  }
}

base::Status apply_mode(platform::VirtualDisplays& platform, platform::VirtualDisplayObject object,
                        std::uint32_t width, std::uint32_t height) {
  for (std::string_view cls : {"CGVirtualDisplaySettings", "CGVirtualDisplayMode", "NSArray"}) {
    if (!platform.has_class(cls)) return missing_class(cls);
  }
  platform::VirtualDisplaySettings settings;
  settings.hidpi = false;
  settings.modes.push_back({width, height, kRefreshRate});
  switch (platform.apply_settings(object, settings)) {
    case platform::ApplyFailure::None:
      return {};
    case platform::ApplyFailure::ModeInitNil:
      return base::Error("[CGVirtualDisplayMode init...] returned nil");
    case platform::ApplyFailure::SettingsInitNil:
      return base::Error("[CGVirtualDisplaySettings init] returned nil");
    case platform::ApplyFailure::Rejected:
      break;
  }
  return base::Error::msg(
      "[CGVirtualDisplay applySettings:] returned false — mode {}x{}@{} is likely unsupported",
      width, height, kRefreshRate);
}

base::Result<VirtualDisplay> create_virtual_display(platform::VirtualDisplays& platform,
                                                    std::uint32_t width, std::uint32_t height,
                                                    std::string_view name) {
  constexpr std::string_view ctx = "creating virtual display";
  for (std::string_view cls : {"CGVirtualDisplayDescriptor", "CGVirtualDisplay"}) {
    if (!platform.has_class(cls)) return missing_class(cls).context(std::string(ctx));
  }
  platform::VirtualDisplayDescriptor desc;
  desc.name = std::string(name);
  desc.max_pixels_wide = 8192;
  desc.max_pixels_high = 8192;
  desc.width_mm = 600;
  desc.height_mm = 338;
  desc.product_id = kQuorCode;
  desc.vendor_id = kQuorCode;
  desc.serial_num = static_cast<std::uint32_t>(::getpid());
  auto created = platform.create(desc);
  if (created.failure == platform::CreateFailure::DescriptorInitNil) {
    return base::Error("CGVirtualDisplayDescriptor init returned nil").context(std::string(ctx));
  }
  if (created.failure != platform::CreateFailure::None || created.object == 0) {
    return base::Error(
               "[CGVirtualDisplay initWithDescriptor:] returned nil — the descriptor was rejected "
               "(try different "
               "dimensions)")
        .context(std::string(ctx));
  }
  // From here the object is owned: every failure below releases it.
  VirtualDisplay display(platform, created.object, 0, {});
  if (auto st = apply_mode(platform, created.object, width, height); !st) {
    return std::move(st).take_error().context(std::string(ctx));
  }
  platform::DisplayId id = platform.display_id(created.object);
  if (id == 0) {
    return base::Error(
               "[CGVirtualDisplay displayID] returned 0 — display registered but the system hasn't "
               "assigned a "
               "directDisplayID")
        .context(std::string(ctx));
  }
  platform::DisplayRect bounds = platform.bounds(id);
  if (bounds.width <= 0 || bounds.height <= 0) {
    return base::Error::msg(
        "virtual display registered (id={}) but CGDisplayBounds returned a zero-size rect — the "
        "system hasn't "
        "finished activating it yet",
        id);
  }
  display.id_ = id;
  display.bounds_ = bounds;
  return display;
}

base::Result<std::vector<platform::DisplayId>> online_display_list(
    const platform::VirtualDisplays& platform) {
  std::uint32_t count = 0;
  if (platform::CgError e = platform.online_display_list({}, count); e != 0) {
    return base::Error(fmt::format("CGGetOnlineDisplayList: CGError {}", e), e);
  }
  std::vector<platform::DisplayId> ids(count);
  std::uint32_t got = 0;
  if (count > 0) {
    if (platform::CgError e = platform.online_display_list(ids, got); e != 0) {
      return base::Error(fmt::format("CGGetOnlineDisplayList: CGError {}", e), e);
    }
  }
  ids.resize(std::min(got, count));
  return ids;
}

namespace {
constexpr const char* kLog = "quorix::virtual_display::macos";

std::int32_t rounded(double v) { return static_cast<std::int32_t>(std::lround(v)); }
}  // namespace

PromotedPrimary::~PromotedPrimary() {
  if (!platform_) return;
  platform::DisplayConfigRef config = 0;
  if (platform::CgError e = platform_->begin_configuration(config); e != 0) {
    KX_WARN(kLog, fmt::format("could not begin display reconfig during restore (CGError {}); "
                              "layout will revert on logout",
                              e));
    return;
  }
  (void)platform_->configure_display_origin(config, saved_.primary, saved_.primary_x,
                                            saved_.primary_y);
  (void)platform_->configure_display_origin(config, saved_.vd, saved_.vd_x, saved_.vd_y);
  if (platform::CgError e =
          platform_->complete_configuration(config, platform::kConfigureForSession);
      e != 0) {
    KX_WARN(kLog, fmt::format("could not complete display reconfig during restore (CGError {}); "
                              "layout will revert on logout",
                              e));
    return;
  }
  KX_INFO(kLog, "restored original display arrangement");
}

base::Result<std::optional<PromotedPrimary>> make_primary(platform::VirtualDisplays& platform,
                                                          platform::DisplayId vd) {
  platform::DisplayId primary = platform.main_display();
  if (primary == vd) return std::optional<PromotedPrimary>();
  auto main_bounds = platform.bounds(primary);
  auto vd_bounds = platform.bounds(vd);
  std::int32_t w = rounded(vd_bounds.width);
  platform::DisplayConfigRef config = 0;
  if (platform::CgError e = platform.begin_configuration(config); e != 0) {
    return base::Error::msg("CGBeginDisplayConfiguration failed: CGError {}", e);
  }
  if (platform::CgError e = platform.configure_display_origin(config, vd, 0, 0); e != 0) {
    return base::Error::msg("CGConfigureDisplayOrigin(vd, 0, 0): CGError {}", e);
  }
  if (platform::CgError e = platform.configure_display_origin(config, primary, w, 0); e != 0) {
    return base::Error::msg("CGConfigureDisplayOrigin(primary, {}, 0): CGError {}", w, e);
  }
  if (platform::CgError e = platform.complete_configuration(config, platform::kConfigureForSession);
      e != 0) {
    return base::Error::msg("CGCompleteDisplayConfiguration: CGError {}", e);
  }
  PromotedPrimary::Saved saved{rounded(main_bounds.x),
                               rounded(main_bounds.y),
                               rounded(vd_bounds.x),
                               rounded(vd_bounds.y),
                               primary,
                               vd};
  return std::optional<PromotedPrimary>(std::in_place, platform, saved);
}

}  // namespace quorix::virtual_display
