// The headless mechanisms while a client is connected: detach (physical displays switched
// off), capture (captured and gamma-blanked) and shield (covered by the helper's black
// windows), each an engage operation returning a guard whose destruction restores the
// displays and their arrangement. All changes go through display-configuration transactions.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/base/result.hpp"
#include "server/platform/display_config.hpp"

namespace quorix::virtual_display {

using platform::DisplayId;

// A physical display and its origin before the engage.
struct SavedOrigin {
  DisplayId display = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const SavedOrigin&) const = default;
};

// Raised by a detach restore that gave up switching the displays back on; the watcher takes it.
extern std::atomic<bool> DETACH_RESTORE_STUCK;

// What the mechanisms call; the guards keep a copy for their restore.
struct HeadlessPlatform {
  platform::DisplayConfiguration* config = nullptr;
  std::function<void(std::chrono::milliseconds)> sleep;
  // One shield-helper request (default: shield_helper_request).
  std::function<base::Result<std::uint16_t>(std::span<const std::uint8_t>)> shield_request;
  // Starts a detached thread (default: std::thread(...).detach()).
  std::function<void(std::function<void()>)> spawn;
  // Moves the windows lying mostly off a display onto it; how many moved.
  std::function<std::size_t(DisplayId)> gather_windows;
  // QUORIX_SHIELD_KEEP_PHYSICAL_MAIN (default: keep_physical_main()).
  std::function<bool()> keep_physical_main;
};

// The process's: the platform display configuration, real sleeps, the helper link, detached
// threads and the input layer's window gathering.
HeadlessPlatform process_headless_platform();

// Rounds half away from zero.
std::int32_t round_coord(double v);

class DetachedPrimary {
 public:
  DetachedPrimary(HeadlessPlatform p, std::vector<SavedOrigin> displays, SavedOrigin vd);
  DetachedPrimary(DetachedPrimary&& o) noexcept;
  DetachedPrimary& operator=(DetachedPrimary&&) = delete;
  ~DetachedPrimary();
  const std::vector<SavedOrigin>& displays() const { return displays_; }

 private:
  HeadlessPlatform p_;
  std::vector<SavedOrigin> displays_;
  SavedOrigin vd_;  // the virtual display and its origin before the engage
  bool live_ = true;
};

class CapturedPrimary {
 public:
  CapturedPrimary(HeadlessPlatform p, std::vector<SavedOrigin> captured, SavedOrigin vd);
  CapturedPrimary(CapturedPrimary&& o) noexcept;
  CapturedPrimary& operator=(CapturedPrimary&&) = delete;
  ~CapturedPrimary();
  const std::vector<SavedOrigin>& captured() const { return captured_; }
  const HeadlessPlatform& platform() const { return p_; }

 private:
  HeadlessPlatform p_;
  std::vector<SavedOrigin> captured_;
  SavedOrigin vd_;
  bool live_ = true;
};

class ShieldedPrimary {
 public:
  ShieldedPrimary(HeadlessPlatform p, std::vector<SavedOrigin> displays,
                  std::vector<DisplayId> unmirrored, SavedOrigin vd, bool arrangement_moved);
  ShieldedPrimary(ShieldedPrimary&& o) noexcept;
  ShieldedPrimary& operator=(ShieldedPrimary&&) = delete;
  ~ShieldedPrimary();
  DisplayId vd() const { return vd_.display; }
  bool arrangement_moved() const { return arrangement_moved_; }
  const std::vector<DisplayId>& unmirrored() const { return unmirrored_; }
  const HeadlessPlatform& platform() const { return p_; }

 private:
  HeadlessPlatform p_;
  std::vector<SavedOrigin> displays_;
  std::vector<DisplayId> unmirrored_;
  SavedOrigin vd_;
  bool arrangement_moved_ = false;
  bool live_ = true;
};

base::Result<DetachedPrimary> detach_physical_displays(const HeadlessPlatform& p, DisplayId vd);
base::Result<CapturedPrimary> capture_physical_displays(const HeadlessPlatform& p, DisplayId vd);
base::Result<ShieldedPrimary> shield_physical_displays(const HeadlessPlatform& p, DisplayId vd);

// Blanks every listed display again (after a re-mode reset the gamma tables); the number of
// displays whose blanking failed.
std::size_t reassert_blanking(const HeadlessPlatform& p, std::span<const SavedOrigin> captured);
// Makes every listed display mirror the virtual display again.
void restore_mirroring(const HeadlessPlatform& p, DisplayId vd, std::span<const DisplayId> ids);
// QUORIX_SHIELD_KEEP_PHYSICAL_MAIN: unset → true; "", "0", "false" (any case) → false.
bool keep_physical_main();
bool keep_physical_main_from(const std::optional<std::string>& value);
// Thread bodies.
void refit_shields(const HeadlessPlatform& p, DisplayId vd);
void gather_after_displace(const HeadlessPlatform& p, DisplayId vd);

}  // namespace quorix::virtual_display
