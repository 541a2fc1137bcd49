#include "server/platform/virtual_displays.hpp"

#include <algorithm>

#include "common/base/env.hpp"
#include "server/platform/displays.hpp"

namespace quorix::platform {

namespace {
// A CoreGraphics-style "illegal argument" code for unknown displays and configurations.
constexpr CgError kIllegalArgument = 1001;
}  // namespace

SimVirtualDisplays::SimVirtualDisplays(std::vector<DisplayRect> physical) {
  for (const auto& r : physical) {
    Display d;
    d.id = next_id_++;
    d.rect = r;
    d.name = "Built-in Display";
    displays_.push_back(d);
  }
  main_ = displays_.empty() ? 0 : displays_.front().id;
}

bool SimVirtualDisplays::has_class(std::string_view name) const {
  std::lock_guard lock(mu_);
  return missing_classes_.find(name) == missing_classes_.end();
}

CreateOutcome SimVirtualDisplays::create(const VirtualDisplayDescriptor& descriptor) {
  std::lock_guard lock(mu_);
  last_descriptor_ = descriptor;
  if (create_failure_ != CreateFailure::None) return {0, create_failure_};
  Display d;
  d.id = next_id_++;
  d.is_virtual = true;
  d.object = next_object_++;
  d.name = descriptor.name;
  displays_.push_back(d);
  return {d.object, CreateFailure::None};
}

ApplyFailure SimVirtualDisplays::apply_settings(VirtualDisplayObject display,
                                                const VirtualDisplaySettings& settings) {
  std::lock_guard lock(mu_);
  last_settings_ = settings;
  if (apply_failure_ != ApplyFailure::None) return apply_failure_;
  Display* d = find_object(display);
  if (!d || settings.modes.empty()) return ApplyFailure::Rejected;
  const auto& mode = settings.modes.front();
  if (mode.width == 0 || mode.height == 0 || mode.width > 8192 || mode.height > 8192)
    return ApplyFailure::Rejected;
  if (zero_bounds_) return ApplyFailure::None;
  bool first_mode = d->rect.width == 0 || d->rect.height == 0;
  if (first_mode) {
    if (next_origin_) {
      d->rect.x = next_origin_->first;
      d->rect.y = next_origin_->second;
      next_origin_.reset();
    } else {
      double right = 0;
      for (const auto& other : displays_) {
        if (&other == d || other.rect.width <= 0) continue;
        right = std::max(right, other.rect.x + other.rect.width);
      }
      d->rect.x = right;
      d->rect.y = 0;
    }
  }
  d->rect.width = mode.width;
  d->rect.height = mode.height;
  return ApplyFailure::None;
}

DisplayId SimVirtualDisplays::display_id(VirtualDisplayObject display) const {
  std::lock_guard lock(mu_);
  if (no_id_) return 0;
  const Display* d = find_object(display);
  return d ? d->id : 0;
}

void SimVirtualDisplays::release(VirtualDisplayObject display) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(displays_.begin(), displays_.end(),
                         [&](const Display& d) { return d.object != 0 && d.object == display; });
  if (it == displays_.end()) return;
  bool was_main = it->id == main_;
  displays_.erase(it);
  if (was_main) main_ = displays_.empty() ? 0 : displays_.front().id;
}

DisplayId SimVirtualDisplays::main_display() const {
  std::lock_guard lock(mu_);
  return main_;
}

DisplayRect SimVirtualDisplays::bounds(DisplayId id) const {
  std::lock_guard lock(mu_);
  const Display* d = find_id(id);
  return d ? d->rect : DisplayRect{};
}

CgError SimVirtualDisplays::online_display_list(std::span<DisplayId> out,
                                                std::uint32_t& count) const {
  std::lock_guard lock(mu_);
  std::uint32_t n = 0;
  for (const auto& d : displays_) {
    if (d.rect.width <= 0 || d.rect.height <= 0) continue;
    if (!out.empty()) {
      if (n >= out.size()) break;
      out[n] = d.id;
    }
    ++n;
  }
  count = n;
  return 0;
}

CgError SimVirtualDisplays::begin_configuration(DisplayConfigRef& config) {
  std::lock_guard lock(mu_);
  if (CgError e = injected(Call::Begin)) return e;
  pending_ = Pending{next_config_++, {}};
  config = pending_->ref;
  return 0;
}

CgError SimVirtualDisplays::configure_display_origin(DisplayConfigRef config, DisplayId id,
                                                     std::int32_t x, std::int32_t y) {
  std::lock_guard lock(mu_);
  if (CgError e = injected(Call::ConfigureOrigin)) return e;
  if (!pending_ || pending_->ref != config || !find_id(id)) return kIllegalArgument;
  pending_->origins.push_back({id, {x, y}});
  return 0;
}

CgError SimVirtualDisplays::complete_configuration(DisplayConfigRef config,
                                                   std::uint32_t /*option*/) {
  std::lock_guard lock(mu_);
  if (CgError e = injected(Call::Complete)) return e;
  if (!pending_ || pending_->ref != config) return kIllegalArgument;
  for (const auto& [id, origin] : pending_->origins) {
    for (auto& d : displays_) {
      if (d.id == id) {
        d.rect.x = origin.first;
        d.rect.y = origin.second;
      }
    }
  }
  pending_.reset();
  for (const auto& d : displays_) {
    if (d.rect.x == 0 && d.rect.y == 0 && d.rect.width > 0) {
      main_ = d.id;
      break;
    }
  }
  return 0;
}

void SimVirtualDisplays::remove_class(std::string name) {
  std::lock_guard lock(mu_);
  missing_classes_.insert(std::move(name));
}

void SimVirtualDisplays::fail_create(CreateFailure failure) {
  std::lock_guard lock(mu_);
  create_failure_ = failure;
}

void SimVirtualDisplays::fail_apply(ApplyFailure failure) {
  std::lock_guard lock(mu_);
  apply_failure_ = failure;
}

void SimVirtualDisplays::assign_no_id(bool on) {
  std::lock_guard lock(mu_);
  no_id_ = on;
}

void SimVirtualDisplays::report_zero_bounds(bool on) {
  std::lock_guard lock(mu_);
  zero_bounds_ = on;
}

void SimVirtualDisplays::fail_call(Call call, CgError error) {
  std::lock_guard lock(mu_);
  call_errors_.push_back({call, error});
}

void SimVirtualDisplays::place_next_at(double x, double y) {
  std::lock_guard lock(mu_);
  next_origin_ = {x, y};
}

std::vector<SimVirtualDisplays::Display> SimVirtualDisplays::displays() const {
  std::lock_guard lock(mu_);
  return displays_;
}

size_t SimVirtualDisplays::virtual_count() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(displays_.begin(), displays_.end(),
                                           [](const Display& d) { return d.is_virtual; }));
}

std::optional<VirtualDisplayDescriptor> SimVirtualDisplays::last_descriptor() const {
  std::lock_guard lock(mu_);
  return last_descriptor_;
}

std::optional<VirtualDisplaySettings> SimVirtualDisplays::last_settings() const {
  std::lock_guard lock(mu_);
  return last_settings_;
}

SimVirtualDisplays::Display* SimVirtualDisplays::find_object(VirtualDisplayObject object) {
  for (auto& d : displays_) {
    if (d.object != 0 && d.object == object) return &d;
  }
  return nullptr;
}

const SimVirtualDisplays::Display* SimVirtualDisplays::find_object(
    VirtualDisplayObject object) const {
  for (const auto& d : displays_) {
    if (d.object != 0 && d.object == object) return &d;
  }
  return nullptr;
}

const SimVirtualDisplays::Display* SimVirtualDisplays::find_id(DisplayId id) const {
  for (const auto& d : displays_) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

CgError SimVirtualDisplays::injected(Call call) const {
  for (const auto& [c, e] : call_errors_) {
    if (c == call) return e;
  }
  return 0;
}

VirtualDisplays& virtual_displays() {
  static std::unique_ptr<VirtualDisplays> v = []() -> std::unique_ptr<VirtualDisplays> {
    if (selected_platform() == PlatformKind::X11) {
      if (auto x = open_x11_virtual_displays(base::env::get("DISPLAY").value_or(""))) return x;
    }
    return std::make_unique<SimVirtualDisplays>();
  }();
  return *v;
}

}  // namespace quorix::platform
