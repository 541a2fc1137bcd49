#include "server/src/virtual_display/headless.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <thread>

#include "common/base/env.hpp"
#include "common/base/log.hpp"
#include "server/src/input/context.hpp"
#include "server/src/input/window_focus.hpp"
#include "server/src/virtual_display/shield_link.hpp"

namespace quorix::virtual_display {
namespace {

using base::log::kv;
using platform::CgError;
using platform::DisplayConfigRef;
using platform::kConfigureForAppOnly;
using platform::kConfigureForSession;

constexpr std::string_view kTarget = "quorix::virtual_display::macos";
constexpr std::chrono::milliseconds kSettle{200};

base::Error cg(std::string what, CgError e) {
  return base::Error(fmt::format("{}: CGError {}", what, e), e);
}

// The displays' gathering: the virtual display's origin and width, and every other active
// display with its origin.
struct Gathered {
  SavedOrigin vd;
  std::int32_t vd_width = 0;
  std::vector<SavedOrigin> physical;
  std::vector<DisplayId> active;
};

base::Result<Gathered> gather_physical(const HeadlessPlatform& p, DisplayId vd) {
  auto& c = *p.config;
  Gathered g;
  auto b = c.bounds(vd);
  g.vd = {vd, round_coord(b.x), round_coord(b.y)};
  g.vd_width = round_coord(b.width);
  std::uint32_t n = 0;
  if (CgError e = c.active_display_list({}, n)) return cg("CGGetActiveDisplayList", e);
  std::vector<DisplayId> ids(n);
  std::uint32_t m = 0;
  if (n > 0) {
    if (CgError e = c.active_display_list(ids, m)) return cg("CGGetActiveDisplayList", e);
  }
  ids.resize(std::min(n, m));
  g.active = ids;
  for (DisplayId id : ids) {
    if (id == vd) continue;
    auto r = c.bounds(id);
    g.physical.push_back({id, round_coord(r.x), round_coord(r.y)});
  }
  return g;
}

// Online displays that are neither the virtual display nor active.
base::Result<std::vector<DisplayId>> online_inactive(const HeadlessPlatform& p, DisplayId vd,
                                                     const std::vector<DisplayId>& active) {
  auto& c = *p.config;
  std::uint32_t n = 0;
  if (CgError e = c.online_display_list({}, n)) return cg("CGGetOnlineDisplayList", e);
  std::vector<DisplayId> ids(n);
  std::uint32_t m = 0;
  if (n > 0) {
    if (CgError e = c.online_display_list(ids, m)) return cg("CGGetOnlineDisplayList", e);
  }
  ids.resize(std::min(n, m));
  std::vector<DisplayId> out;
  for (DisplayId id : ids)
    if (id != vd && std::find(active.begin(), active.end(), id) == active.end()) out.push_back(id);
  return out;
}

// "move-tx": the virtual display at (0, 0), the active saved displays in one row to its right.
base::Status move_tx(const HeadlessPlatform& p, const Gathered& g,
                     const std::vector<SavedOrigin>& saved, std::uint32_t scope) {
  auto& c = *p.config;
  DisplayConfigRef ref = 0;
  if (CgError e = c.begin(ref)) return cg("CGBeginDisplayConfiguration (move-tx)", e);
  if (CgError e = c.configure_origin(ref, g.vd.display, 0, 0))
    return cg("CGConfigureDisplayOrigin(vd, 0, 0)", e);
  std::int32_t cursor = g.vd_width;
  for (const auto& s : saved) {
    if (!c.is_active(s.display)) continue;
    if (CgError e = c.configure_origin(ref, s.display, cursor, 0))
      return cg(fmt::format("CGConfigureDisplayOrigin(physical {}, {}, 0)", s.display, cursor), e);
    cursor += round_coord(c.bounds(s.display).width);
  }
  if (CgError e = c.complete(ref, scope)) return cg("CGCompleteDisplayConfiguration (move-tx)", e);
  return {};
}

enum class TxFail { None, Begin, Complete };
struct TxResult {
  TxFail fail = TxFail::None;
  CgError error = 0;
};

// "reposition-tx": every saved display and then the virtual display back to their origins;
// only begin and complete are checked.
TxResult reposition_tx(const HeadlessPlatform& p, const std::vector<SavedOrigin>& saved,
                       const SavedOrigin& vd, std::uint32_t scope) {
  auto& c = *p.config;
  DisplayConfigRef ref = 0;
  if (CgError e = c.begin(ref)) return {TxFail::Begin, e};
  for (const auto& s : saved) (void)c.configure_origin(ref, s.display, s.x, s.y);
  (void)c.configure_origin(ref, vd.display, vd.x, vd.y);
  if (CgError e = c.complete(ref, scope)) return {TxFail::Complete, e};
  return {};
}

std::string enabled_error(DisplayId id, bool on, CgError e) {
  return fmt::format("CGSConfigureDisplayEnabled(display={}, enabled={}) returned CGError {}", id,
                     on, e);
}

// An engage that fails after it moved the displays puts them back before it returns the error,
// so a half-done engage never leaves the arrangement changed.
void undo_move(const HeadlessPlatform& p, const std::vector<SavedOrigin>& saved,
               const SavedOrigin& vd, std::uint32_t scope, std::string_view mode) {
  auto r = reposition_tx(p, saved, vd, scope);
  if (r.fail == TxFail::None)
    KX_INFO(kTarget, "engage failed after the arrangement changed — displays put back",
            kv("mode", mode));
  else
    KX_WARN(kTarget,
            fmt::format("engage failed after the arrangement changed and the displays could not "
                        "be put back (CGError {})",
                        r.error),
            kv("mode", mode));
}

base::Result<std::uint16_t> request(const HeadlessPlatform& p, std::vector<std::uint8_t> bytes) {
  return p.shield_request(std::span<const std::uint8_t>(bytes));
}

}  // namespace

std::atomic<bool> DETACH_RESTORE_STUCK{false};

std::int32_t round_coord(double v) {
  if (!std::isfinite(v)) return 0;
  double r = std::round(v);  // half away from zero
  if (r > 2147483647.0) return 2147483647;
  if (r < -2147483648.0) return -2147483647 - 1;
  return static_cast<std::int32_t>(r);
}

HeadlessPlatform process_headless_platform() {
  HeadlessPlatform p;
  p.config = &platform::display_configuration();
  p.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  p.shield_request = [](std::span<const std::uint8_t> r) { return shield_helper_request(r); };
  p.spawn = [](std::function<void()> f) { std::thread(std::move(f)).detach(); };
  p.gather_windows = [](DisplayId id) {
    return input::ax_app_windows(*input::process_context(), id);
  };
  p.keep_physical_main = [] { return keep_physical_main(); };
  return p;
}

// ---- detach ----

DetachedPrimary::DetachedPrimary(HeadlessPlatform p, std::vector<SavedOrigin> displays,
                                 SavedOrigin vd)
    : p_(std::move(p)), displays_(std::move(displays)), vd_(vd) {}

DetachedPrimary::DetachedPrimary(DetachedPrimary&& o) noexcept
    : p_(std::move(o.p_)), displays_(std::move(o.displays_)), vd_(o.vd_), live_(o.live_) {
  o.live_ = false;
}

base::Result<DetachedPrimary> detach_physical_displays(const HeadlessPlatform& p, DisplayId vd) {
  auto& c = *p.config;
  if (!c.has_configure_enabled())
    return base::Error(
               "private CoreGraphics symbol `CGSConfigureDisplayEnabled` not found — display "
               "detach is unavailable on this macOS")
        .context("loading CGSConfigureDisplayEnabled private symbol");
  auto g = gather_physical(p, vd);
  if (!g) return std::move(g).take_error();
  std::vector<SavedOrigin> saved = g->physical;
  if (saved.empty()) {
    auto stuck = online_inactive(p, vd, g->active);
    if (!stuck) return std::move(stuck).take_error();
    if (stuck->empty())
      return base::Error(
          "no physical display to detach — the virtual display is the only active one already");
    KX_WARN(kTarget,
            "found online-but-inactive physical displays — a previous restore left them "
            "disabled; treating as already-detached",
            kv("stuck_count", stuck->size()));
    for (DisplayId id : *stuck) saved.push_back({id, 0, 0});
  }
  if (auto st = move_tx(p, *g, saved, kConfigureForAppOnly); !st) return std::move(st).take_error();
  p.sleep(kSettle);
  auto disable = [&]() -> base::Status {
    DisplayConfigRef ref = 0;
    if (CgError e = c.begin(ref)) return cg("CGBeginDisplayConfiguration (disable-tx)", e);
    for (const auto& s : saved) {
      if (!c.is_active(s.display)) continue;
      if (CgError e = c.configure_enabled(ref, s.display, false))
        return base::Error(enabled_error(s.display, false, e), e);
    }
    if (CgError e = c.complete(ref, kConfigureForAppOnly))
      return cg("CGCompleteDisplayConfiguration (disable-tx)", e);
    return {};
  };
  if (auto st = disable(); !st) {
    undo_move(p, saved, g->vd, kConfigureForAppOnly, "detach");
    return std::move(st).take_error();
  }
  KX_INFO(kTarget, "physical displays detached", kv("detached_count", saved.size()));
  return DetachedPrimary(p, std::move(saved), g->vd);
}

DetachedPrimary::~DetachedPrimary() {
  if (!live_) return;
  auto& c = *p_.config;
  KX_INFO(kTarget, "DetachedPrimary::drop running — re-enabling physical displays",
          kv("detached_count", displays_.size()));
  bool ok = false;
  int attempt = 1;
  for (; attempt <= 3; ++attempt) {
    DisplayConfigRef ref = 0;
    if (CgError e = c.begin(ref)) {
      KX_WARN(kTarget,
              fmt::format("could not begin enable-tx during detach restore (CGError {})", e),
              kv("attempt", attempt));
    } else {
      for (const auto& s : displays_) {
        if (CgError q = c.configure_enabled(ref, s.display, true))
          KX_WARN(kTarget,
                  fmt::format("could not queue enable for display {} ({})", s.display,
                              enabled_error(s.display, true, q)),
                  kv("attempt", attempt));
      }
      if (CgError e2 = c.complete(ref, kConfigureForAppOnly)) {
        KX_WARN(kTarget, fmt::format("enable-tx complete failed (CGError {})", e2),
                kv("attempt", attempt));
      } else {
        ok = true;
        break;
      }
    }
    if (attempt < 3) p_.sleep(std::chrono::seconds(2));
  }
  if (!ok) {
    DETACH_RESTORE_STUCK.store(true, std::memory_order_release);
    KX_WARN(kTarget,
            "exhausted enable-tx retries; the built-in display is left disabled — it re-enables "
            "only when this process exits (ForAppOnly scope). Under launchd quorix will restart "
            "to restore it (#168).");
    return;
  }
  if (attempt > 1) KX_INFO(kTarget, "enable-tx succeeded on retry", kv("attempt", attempt));
  p_.sleep(kSettle);
  auto r = reposition_tx(p_, displays_, vd_, kConfigureForAppOnly);
  if (r.fail == TxFail::Begin)
    KX_WARN(kTarget, fmt::format("displays re-enabled but could not begin reposition-tx (CGError "
                                 "{}); layout will be wrong until logout",
                                 r.error));
  else if (r.fail == TxFail::Complete)
    KX_WARN(kTarget, fmt::format("displays re-enabled but reposition-tx failed (CGError {}); "
                                 "layout will revert to original on process exit",
                                 r.error));
  else
    KX_INFO(kTarget, "re-enabled detached displays and restored layout",
            kv("detached_count", displays_.size()));
}

// ---- capture ----

CapturedPrimary::CapturedPrimary(HeadlessPlatform p, std::vector<SavedOrigin> captured,
                                 SavedOrigin vd)
    : p_(std::move(p)), captured_(std::move(captured)), vd_(vd) {}

CapturedPrimary::CapturedPrimary(CapturedPrimary&& o) noexcept
    : p_(std::move(o.p_)), captured_(std::move(o.captured_)), vd_(o.vd_), live_(o.live_) {
  o.live_ = false;
}

base::Result<CapturedPrimary> capture_physical_displays(const HeadlessPlatform& p, DisplayId vd) {
  auto& c = *p.config;
  auto g = gather_physical(p, vd);
  if (!g) return std::move(g).take_error();
  if (g->physical.empty())
    return base::Error(
        "no physical display to capture — the virtual display is the only active one already");
  if (auto st = move_tx(p, *g, g->physical, kConfigureForSession); !st)
    return std::move(st).take_error();
  p.sleep(kSettle);
  std::vector<SavedOrigin> captured;
  for (const auto& s : g->physical) {
    if (CgError e = c.capture(s.display)) {
      for (const auto& done : captured) (void)c.release(done.display);
      undo_move(p, g->physical, g->vd, kConfigureForSession, "capture");
      return base::Error(fmt::format("CGDisplayCapture(display={}) returned CGError {} — another "
                                     "process may already hold this display",
                                     s.display, e),
                         e);
    }
    captured.push_back(s);
  }
  for (const auto& s : captured) {
    if (CgError e = c.blank_transfer(s.display))
      KX_WARN(kTarget, fmt::format("CGSetDisplayTransferByFormula(display={}) returned CGError {} "
                                   "— that panel will keep showing the desktop, but capture is in "
                                   "effect",
                                   s.display, e));
  }
  KX_INFO(kTarget, "physical displays captured + gamma-blanked",
          kv("captured_count", captured.size()));
  KX_WARN(kTarget,
          "SECURITY: while --capture-primary is engaged this Mac CANNOT be locked — Lock Screen "
          "silently does nothing, and the black panel is gamma trickery (a crash or kill restores "
          "a live, unlocked desktop). Treat the machine as physically unsecured until the last "
          "client disconnects. See docs/known-quirks.md.");
  return CapturedPrimary(p, std::move(captured), g->vd);
}

std::size_t reassert_blanking(const HeadlessPlatform& p, std::span<const SavedOrigin> captured) {
  std::size_t failed = 0;
  for (const auto& s : captured) {
    if (CgError e = p.config->blank_transfer(s.display)) {
      ++failed;
      KX_WARN(kTarget, fmt::format("reassert_blanking: CGSetDisplayTransferByFormula(display={}) "
                                   "returned CGError {}",
                                   s.display, e));
    }
  }
  return failed;
}

CapturedPrimary::~CapturedPrimary() {
  if (!live_) return;
  auto& c = *p_.config;
  KX_INFO(kTarget, "CapturedPrimary::drop running — restoring gamma + releasing displays",
          kv("captured_count", captured_.size()));
  c.restore_color_sync();
  for (const auto& s : captured_) {
    if (CgError e = c.release(s.display))
      KX_WARN(kTarget, fmt::format("CGDisplayRelease(display={}) returned CGError {} — display may "
                                   "already be released",
                                   s.display, e));
  }
  p_.sleep(kSettle);
  auto r = reposition_tx(p_, captured_, vd_, kConfigureForSession);
  if (r.fail == TxFail::Begin)
    KX_WARN(kTarget, fmt::format("displays released but could not begin reposition-tx (CGError "
                                 "{}); layout will revert on process exit",
                                 r.error));
  else if (r.fail == TxFail::Complete)
    KX_WARN(kTarget, fmt::format("displays released but reposition-tx failed (CGError {}); layout "
                                 "will revert on process exit",
                                 r.error));
  else
    KX_INFO(kTarget, "released captured displays and restored layout",
            kv("captured_count", captured_.size()));
}

// ---- shield ----

bool keep_physical_main_from(const std::optional<std::string>& value) {
  if (!value) return true;
  std::string v;
  for (char ch : *value)
    v.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  return !(v.empty() || v == "0" || v == "false");
}

bool keep_physical_main() {
  return keep_physical_main_from(base::env::get("QUORIX_SHIELD_KEEP_PHYSICAL_MAIN"));
}

void restore_mirroring(const HeadlessPlatform& p, DisplayId vd, std::span<const DisplayId> ids) {
  if (ids.empty()) return;
  auto& c = *p.config;
  DisplayConfigRef ref = 0;
  if (CgError e = c.begin(ref)) {
    KX_WARN(kTarget, fmt::format("could not begin re-mirror tx (CGError {})", e));
    return;
  }
  for (DisplayId id : ids) (void)c.configure_mirror(ref, id, vd);
  if (CgError e = c.complete(ref, kConfigureForAppOnly)) {
    KX_WARN(kTarget, fmt::format("re-mirror tx failed (CGError {}); the built-in panel stays a "
                                 "separate display until the next connect or process exit",
                                 e));
    return;
  }
  KX_INFO(kTarget, "restored the vd→physical mirror", kv("remirrored_count", ids.size()));
}

void refit_shields(const HeadlessPlatform& p, DisplayId vd) {
  auto r = request(p, shield_show_request(vd));
  if (!r)
    KX_WARN(kTarget, fmt::format("could not re-fit shields after a display change: {}", r.error()));
}

void gather_after_displace(const HeadlessPlatform& p, DisplayId vd) {
  p.sleep(std::chrono::milliseconds(900));
  std::size_t first = p.gather_windows ? p.gather_windows(vd) : 0;
  p.sleep(std::chrono::seconds(1));
  std::size_t second = p.gather_windows ? p.gather_windows(vd) : 0;
  if (first != 0 || second != 0)
    KX_INFO(kTarget, "gathered windows onto the vd after displacing the shielded panel",
            kv("first", first), kv("second", second), kv("display_id", vd));
}

ShieldedPrimary::ShieldedPrimary(HeadlessPlatform p, std::vector<SavedOrigin> displays,
                                 std::vector<DisplayId> unmirrored, SavedOrigin vd,
                                 bool arrangement_moved)
    : p_(std::move(p)),
      displays_(std::move(displays)),
      unmirrored_(std::move(unmirrored)),
      vd_(vd),
      arrangement_moved_(arrangement_moved) {}

ShieldedPrimary::ShieldedPrimary(ShieldedPrimary&& o) noexcept
    : p_(std::move(o.p_)),
      displays_(std::move(o.displays_)),
      unmirrored_(std::move(o.unmirrored_)),
      vd_(o.vd_),
      arrangement_moved_(o.arrangement_moved_),
      live_(o.live_) {
  o.live_ = false;
}

base::Result<ShieldedPrimary> shield_physical_displays(const HeadlessPlatform& p, DisplayId vd) {
  auto& c = *p.config;
  auto g = gather_physical(p, vd);
  if (!g) return std::move(g).take_error();
  std::vector<SavedOrigin> saved = g->physical;
  if (saved.empty()) {
    auto inactive = online_inactive(p, vd, g->active);
    if (!inactive) return std::move(inactive).take_error();
    if (!inactive->empty()) {
      KX_WARN(kTarget,
              "no ACTIVE physical display to shield, but found online-but-inactive panel(s) "
              "(mirrored into the virtual display, or left disabled by a prior session) — "
              "shielding those so the desktop is covered",
              kv("mirrored_count", inactive->size()));
      for (DisplayId id : *inactive) saved.push_back({id, 0, 0});
    } else {
      KX_INFO(kTarget,
              "no physical display found in any state (not even online-but- inactive) — likely "
              "the lid is closed. Nothing is showing the desktop, so there's nothing to shield; "
              "proceeding with an empty shield.");
    }
  }
  std::vector<DisplayId> mirrored;
  for (const auto& s : saved)
    if (c.mirrors_display(s.display) == vd) mirrored.push_back(s.display);
  std::vector<DisplayId> unmirrored;
  bool displaced = false;
  if (!mirrored.empty()) {
    constexpr const char* kCtx =
        "could not break the vd↔physical mirror — refusing to engage --shield-primary rather than "
        "shield a display that shares the client's framebuffer";
    DisplayConfigRef ref = 0;
    if (CgError e = c.begin(ref))
      return cg("CGBeginDisplayConfiguration (unmirror-tx)", e).context(kCtx);
    for (DisplayId id : mirrored) {
      if (CgError e = c.configure_mirror(ref, id, platform::kNullDisplay))
        return cg(fmt::format("CGConfigureDisplayMirrorOfDisplay(break {})", id), e).context(kCtx);
    }
    if (CgError e = c.complete(ref, kConfigureForAppOnly))
      return cg("CGCompleteDisplayConfiguration (unmirror-tx)", e).context(kCtx);
    KX_INFO(kTarget,
            "broke the vd→physical mirror so the built-in panel is a separate, shieldable display "
            "(reverts on disconnect / exit)",
            kv("unmirrored_count", mirrored.size()));
    unmirrored = mirrored;
    // "displace-tx"
    auto displace = [&]() -> base::Status {
      DisplayConfigRef d = 0;
      if (CgError e = c.begin(d)) return cg("CGBeginDisplayConfiguration (displace-tx)", e);
      if (CgError e = c.configure_origin(d, vd, 0, 0))
        return cg("CGConfigureDisplayOrigin(vd, 0, 0)", e);
      std::int32_t cursor = g->vd_width;
      for (DisplayId id : unmirrored) {
        if (CgError e = c.configure_origin(d, id, cursor, 0))
          return cg(fmt::format("CGConfigureDisplayOrigin(physical {}, {}, 0)", id, cursor), e);
        cursor += std::max(round_coord(c.bounds(id).width), 1);
      }
      if (CgError e = c.complete(d, kConfigureForSession))
        return cg("CGCompleteDisplayConfiguration (displace-tx)", e);
      return {};
    };
    if (auto st = displace(); !st) {
      KX_WARN(kTarget,
              "could not displace the shielded physical off the vd origin — the remote may see an "
              "empty desktop until Ctrl+Alt+G gathers windows",
              kv("error", st.error().to_string()));
    } else {
      displaced = true;
      KX_INFO(kTarget,
              "moved the shielded physical panel(s) off the vd origin so app windows gather onto "
              "the display the client sees",
              kv("displaced_count", unmirrored.size()));
    }
    p.sleep(std::chrono::milliseconds(600));
  }
  static constexpr int kPauses[] = {300, 500, 800, 1200, 1600, 2000};
  std::optional<base::Error> last;
  bool up = false;
  for (int attempt = 0; attempt < 7; ++attempt) {
    auto r = request(p, shield_show_request(vd));
    if (r && *r >= saved.size()) {
      up = true;
      break;
    }
    last = r ? base::Error(
                   fmt::format("shield helper covered only {} of {} display(s)", *r, saved.size()))
             : r.error();
    KX_DEBUG(kTarget, "shield SHOW not acknowledged yet — retrying", kv("attempt", attempt + 1),
             kv("error", last->to_string()));
    if (attempt < 6) p.sleep(std::chrono::milliseconds(kPauses[attempt]));
  }
  if (!up && !saved.empty()) {
    (void)request(p, shield_lower_request());
    restore_mirroring(p, vd, unmirrored);
    if (displaced) undo_move(p, saved, g->vd, kConfigureForSession, "shield");
    return std::move(*last).context(
        "could not raise the shield windows over every physical display — refusing to engage "
        "--shield-primary rather than leave one visible");
  }
  bool moved = false;
  if (p.keep_physical_main()) {
    KX_INFO(kTarget,
            "--shield-primary: keeping the PHYSICAL panel as system main so a lock screen stays "
            "visible locally (the vd is NOT moved to (0,0)). Trade-off: the remote desktop's menu "
            "bar + Dock stay on the shielded physical panel. Set "
            "QUORIX_SHIELD_KEEP_PHYSICAL_MAIN=0 for the old vd-as-main behaviour.");
  } else {
    moved = true;
    if (auto st = move_tx(p, *g, saved, kConfigureForSession); !st) {
      KX_WARN(kTarget,
              "arrangement transaction failed after the shields were raised — lowering them so "
              "the desktop is not left blacked out");
      if (auto l = request(p, shield_lower_request()); !l)
        KX_ERROR(kTarget,
                 fmt::format("could not lower the shields after a failed install: {}", l.error()));
      restore_mirroring(p, vd, unmirrored);
      undo_move(p, saved, g->vd, kConfigureForSession, "shield");
      return std::move(st).take_error();
    }
    p.sleep(kSettle);
    if (auto r = request(p, shield_show_request(vd)); !r)
      KX_WARN(kTarget,
              fmt::format("could not re-fit shields after the arrangement tx: {}", r.error()));
  }
  KX_INFO(kTarget, "physical displays shielded with black windows",
          kv("shielded_count", saved.size()));
  KX_INFO(kTarget,
          "NOTE: --shield-primary does NOT capture the displays, so this Mac CAN still be locked "
          "normally (unlike --capture-primary). The trade-off is that a person at the machine can "
          "move the pointer, which disturbs the remote cursor; their clicks are swallowed.");
  if (displaced && p.spawn) {
    HeadlessPlatform copy = p;
    p.spawn([copy, vd] { gather_after_displace(copy, vd); });
  }
  return ShieldedPrimary(p, std::move(saved), std::move(unmirrored), g->vd, moved);
}

ShieldedPrimary::~ShieldedPrimary() {
  if (!live_) return;
  KX_INFO(kTarget, "ShieldedPrimary::drop running — lowering shields + restoring layout",
          kv("shielded_count", displays_.size()));
  if (auto l = request(p_, shield_lower_request()); !l)
    KX_WARN(kTarget, fmt::format("could not lower the shield windows: {}", l.error()));
  restore_mirroring(p_, vd_.display, unmirrored_);
  if (!arrangement_moved_) {
    KX_INFO(kTarget, "lowered shields (no arrangement was moved)");
    return;
  }
  auto r = reposition_tx(p_, displays_, vd_, kConfigureForSession);
  if (r.fail == TxFail::Begin)
    KX_WARN(kTarget, fmt::format("shields lowered but could not begin reposition-tx (CGError {}); "
                                 "layout will revert on logout",
                                 r.error));
  else if (r.fail == TxFail::Complete)
    KX_WARN(kTarget, fmt::format("shields lowered but reposition-tx failed (CGError {}); layout "
                                 "will revert on logout",
                                 r.error));
  else
    KX_INFO(kTarget, "lowered shields and restored layout", kv("shielded_count", displays_.size()));
}

}  // namespace quorix::virtual_display
