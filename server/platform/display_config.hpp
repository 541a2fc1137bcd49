// DisplayConfiguration: what the headless modes need of the window server's display
// configuration beyond origins — the active list, the mirror relation, switching a display off
// and on inside a configuration transaction, exclusive capture and gamma blanking. `sim` keeps
// the state over the sim display registry, records every call and can be made to fail.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "server/platform/virtual_displays.hpp"

namespace quorix::platform {

// Options of complete(): the change lasts while this process runs, or for the login session.
inline constexpr std::uint32_t kConfigureForAppOnly = 0;
// (kConfigureForSession = 1 is declared with VirtualDisplays.)
inline constexpr DisplayId kNullDisplay = 0;
inline constexpr CgError kCgFailure = 1000;

class DisplayConfiguration {
 public:
  virtual ~DisplayConfiguration() = default;

  virtual DisplayRect bounds(DisplayId id) const = 0;
  // Same contract as online_display_list, for the displays that are drawable now.
  virtual CgError active_display_list(std::span<DisplayId> out, std::uint32_t& count) const = 0;
  virtual CgError online_display_list(std::span<DisplayId> out, std::uint32_t& count) const = 0;
  virtual bool is_active(DisplayId id) const = 0;
  // The display this one mirrors, or kNullDisplay.
  virtual DisplayId mirrors_display(DisplayId id) const = 0;

  virtual CgError begin(DisplayConfigRef& config) = 0;
  virtual CgError configure_origin(DisplayConfigRef config, DisplayId id, std::int32_t x,
                                   std::int32_t y) = 0;
  // master kNullDisplay ends mirroring.
  virtual CgError configure_mirror(DisplayConfigRef config, DisplayId id, DisplayId master) = 0;
  // Whether switching displays on and off exists on this system (a private call).
  virtual bool has_configure_enabled() const = 0;
  virtual CgError configure_enabled(DisplayConfigRef config, DisplayId id, bool enabled) = 0;
  virtual CgError complete(DisplayConfigRef config, std::uint32_t option) = 0;

  virtual CgError capture(DisplayId id) = 0;
  virtual CgError release(DisplayId id) = 0;
  // Every level maps to black (minimum 0, maximum 0, gamma 1 for each channel).
  virtual CgError blank_transfer(DisplayId id) = 0;
  virtual void restore_color_sync() = 0;
};

// State over a VirtualDisplays registry (bounds, online list and origins come from it).
// Active = online, not switched off, not mirroring another display. Thread-safe.
class SimDisplayConfiguration final : public DisplayConfiguration {
 public:
  enum class Op : std::uint8_t {
    Begin,
    Origin,
    Mirror,
    Enabled,
    Complete,
    Capture,
    Release,
    Blank,
    ActiveList,
    OnlineList
  };

  explicit SimDisplayConfiguration(VirtualDisplays& displays) : d_(&displays) {}

  DisplayRect bounds(DisplayId id) const override;
  CgError active_display_list(std::span<DisplayId> out, std::uint32_t& count) const override;
  CgError online_display_list(std::span<DisplayId> out, std::uint32_t& count) const override;
  bool is_active(DisplayId id) const override;
  DisplayId mirrors_display(DisplayId id) const override;
  CgError begin(DisplayConfigRef& config) override;
  CgError configure_origin(DisplayConfigRef config, DisplayId id, std::int32_t x,
                           std::int32_t y) override;
  CgError configure_mirror(DisplayConfigRef config, DisplayId id, DisplayId master) override;
  bool has_configure_enabled() const override;
  CgError configure_enabled(DisplayConfigRef config, DisplayId id, bool enabled) override;
  CgError complete(DisplayConfigRef config, std::uint32_t option) override;
  CgError capture(DisplayId id) override;
  CgError release(DisplayId id) override;
  CgError blank_transfer(DisplayId id) override;
  void restore_color_sync() override;

  // Faults: the next `times` calls of `op` (for Enabled/Capture/Blank/Release: on display `id`
  // only, 0 = any) return `error`.
  void fail(Op op, CgError error, int times = 1, DisplayId id = 0);
  // A display that will not come back: a transaction that switches it on fails to complete.
  void stick(DisplayId id, bool on = true);
  void remove_configure_enabled();
  // Preset state: a display switched off (or on), mirroring `master`.
  void set_disabled(DisplayId id, bool off);
  void set_mirror(DisplayId id, DisplayId master);
  // Anything the caller wants in the record (tests put their sleeps here).
  void note(std::string line);

  std::vector<std::string> take_log();
  std::set<DisplayId> disabled() const;
  std::set<DisplayId> captured() const;
  std::set<DisplayId> blanked() const;

 private:
  struct Fault {
    Op op;
    CgError error;
    int times;
    DisplayId id;
  };
  CgError fault(Op op, DisplayId id) const;
  bool active_locked(DisplayId id) const;
  void log(std::string line) const;

  VirtualDisplays* d_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> log_;
  mutable std::vector<Fault> faults_;
  std::set<DisplayId> disabled_;
  std::set<DisplayId> stuck_;
  std::map<DisplayId, DisplayId> mirrors_;
  std::set<DisplayId> captured_;
  std::set<DisplayId> blanked_;
  bool has_enabled_ = true;
  struct Pending {
    DisplayConfigRef ref = 0;
    DisplayConfigRef inner = 0;
    bool any_origin = false;
    std::vector<std::pair<DisplayId, DisplayId>> mirrors;
    std::vector<std::pair<DisplayId, bool>> enabled;
  };
  std::optional<Pending> pending_;
  DisplayConfigRef next_ = 1;
};

// The process's display configuration: over the process's VirtualDisplays (sim state on every
// platform of this machine; on x11 the virtual display's origin moves are real RandR monitor
// moves). QUORIX_SIM_STUCK_DISPLAY=<id> makes that display refuse to come back (tests).
DisplayConfiguration& display_configuration();

}  // namespace quorix::platform
